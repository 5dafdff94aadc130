// What an import reads from: a file's size and the bytes read of it so far,
// which the meter of a long import tells as a share of the whole.
#include "streams.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tempdir.hpp"

namespace {

TEST(input, AFileHasItsSizeAndCountsTheBytesReadFromTheStart) {
    testing_support::tempdir dir;
    const std::int64_t size = 200000;  // several reads of a block
    testing_support::spit("rows.csv", std::string(static_cast<std::size_t>(size), 'x'));
    streams::input in;
    ASSERT_EQ(in.open("rows.csv"), 0);
    EXPECT_EQ(in.size(), size);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(in.sofar(), 0);
        std::vector<char> b(65536);
        std::int64_t all = 0;
        for (std::size_t got = 1; got > 0;) {
            ASSERT_EQ(in.read(b.data(), b.size(), got), 0);
            all += static_cast<std::int64_t>(got);
            EXPECT_EQ(in.sofar(), all);
        }
        EXPECT_EQ(all, size);
        ASSERT_TRUE(in.rewind());  // and from the start again
    }
    // An input that could not be opened has no size to tell.
    streams::input none;
    EXPECT_NE(none.open("missing.csv"), 0);
    EXPECT_EQ(none.size(), -1);
}

}  // namespace
