// The open for reading only, which a data file that may not be written is
// given: it reads, it never writes or creates, and a missing file is told as
// missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files.hpp"
#include "tempdir.hpp"

namespace {

class openread : public ::testing::Test {
protected:
    testing_support::tempdir dir;
};

TEST_F(openread, ReadsButNeverWritesNorCreates) {
    testing_support::spit("EMP.DAT", "abc");
    files::handle h = files::none;
    ASSERT_EQ(files::native.openread("EMP.DAT", h), 0);
    char b[3] = {};
    std::size_t got = 0;
    EXPECT_EQ(files::native.readat(h, b, 3, 0, got), 0);
    EXPECT_EQ(std::string(b, got), "abc");
    std::size_t put = 0;
    EXPECT_NE(files::native.writeat(h, "x", 1, 0, put), 0);
    EXPECT_EQ(put, 0u);
    files::native.close(h);
    EXPECT_EQ(testing_support::slurp("EMP.DAT"), "abc");

    int e = files::native.openread("none.dat", h);
    EXPECT_TRUE(files::missing(e)) << files::text(e);
    EXPECT_FALSE(std::filesystem::exists("none.dat"));
}

}  // namespace
