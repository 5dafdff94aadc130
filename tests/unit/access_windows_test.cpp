// A denied access is waited out only where another handle can end it (a
// file whose deletion waits for another handle to close, which Wine does not
// deny: it opens that file). A directory at the name is refused at once,
// and said to be one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "files.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class access : public ::testing::Test {
protected:
    testing_support::tempdir dir;
};

// Long before the 1.5 s that a wait for another handle may last.
TEST_F(access, ADirectoryIsRefusedAtOnce) {
    fs::create_directories("adir");
    for (auto open : {files::native.openold, files::native.openrw, files::native.openread}) {
        files::handle h = files::none;
        auto start = std::chrono::steady_clock::now();
        int e = open("adir", h);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(files::text(e), "a directory, not a file");
        EXPECT_TRUE(files::inway(e));
        EXPECT_LT(took, 1000ms);
    }
}

}  // namespace
