// The real program under a limit on its user's processes: a listing that
// cannot have the threads it would spread its work over lists on the one
// it has, whole, in every format.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "reachable.hpp"
#include "run.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(limits, AListingWithNoThreadToSpareListsWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as a user with no processes";
    tempdir tmp;
    std::string data;
    for (int i = 0; i < 70000; ++i) data += record("N" + std::to_string(i % 1000), i, static_cast<float>(i) / 4);
    spit(tmp.path / "EMP.DAT", data);
    fs::permissions(tmp.path, fs::perms::all);
    fs::permissions(tmp.path / "EMP.DAT", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    for (const char* format : {"--format=text", "--format=csv", "--format=json"}) {
        SCOPED_TRACE(format);
        launch free;
        free.cwd = tmp.path;
        outcome want = run({EMP_BINARY, "list", format}, "", free);
        ASSERT_EQ(describe(want.status), "exit 0") << want.err;
        // A user of its own, so that the program is its one process and no
        // thread can be started.
        launch held = free;
        held.as = launch::user{64999, 64999, {}};
        held.nproc = 1;
        // The leak check of a sanitizer build needs a thread of its own at exit.
        const char* asan = std::getenv("ASAN_OPTIONS");
        held.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        outcome got = run({reachable(tmp.path), "list", format}, "", held);
        EXPECT_EQ(describe(got.status), "exit 0");
        EXPECT_EQ(got.err, "");
        EXPECT_TRUE(got.out == want.out) << got.out.size() << " bytes of " << want.out.size();
    }
}

}  // namespace
