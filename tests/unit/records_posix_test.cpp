// The records layer where only POSIX has what a test needs: permission bits,
// symbolic links that anyone may plant, and a file-size limit (ulimit -f)
// that cuts a write short. Built on POSIX only: Windows files have no
// permission bits, a symbolic link takes a privilege to make (and the C++
// runtime there makes none), and there is no such limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include "records_fixture.hpp"

namespace {

using namespace records_fixture;

// A link planted at Temp.dat is removed, never written through.
TEST_F(Replacement, PlantedTempLinkIsNotFollowed) {
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        fs::create_directory("elsewhere");
        if (target_exists) spit("elsewhere/victim", "precious");
        fs::create_symlink("elsewhere/victim", records::tempname);
        spit(records::dataname, bytes(many(3)));
        auto f = open();
        ASSERT_TRUE(f);
        rewriteok(*f, many(1));
        EXPECT_EQ(slurp(records::dataname), bytes(many(1)));
        EXPECT_FALSE(fs::is_symlink(records::dataname));
        EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
        if (target_exists)
            EXPECT_EQ(slurp("elsewhere/victim"), "precious");
        else
            EXPECT_FALSE(fs::exists("elsewhere/victim"));
        f.reset();
        fs::remove_all("elsewhere");
    }
}

TEST_F(Replacement, KeepsThePermissionBits) {
    for (mode_t mode : {0600, 0640, 0604, 0751, 0444}) {
        SCOPED_TRACE(mode);
        spit(records::dataname, bytes(many(2)));
        ASSERT_EQ(::chmod(records::dataname, mode), 0);
        auto f = open();
        ASSERT_TRUE(f);
        rewriteok(*f, many(1));
        struct stat st;
        ASSERT_EQ(::stat(records::dataname, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        ASSERT_EQ(::chmod(records::dataname, 0644), 0);
    }
}

// A write that gets only part of a record out, here under a file-size limit,
// is cut back, so the file still holds whole records.
class SizeLimit {
public:
    explicit SizeLimit(rlim_t bytes) {
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit r = old;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~SizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
    SizeLimit(const SizeLimit&) = delete;
    SizeLimit& operator=(const SizeLimit&) = delete;

private:
    struct rlimit old;
    void (*old_handler)(int);
};

TEST_F(Records, ShortAppendIsCutBackToWholeRecords) {
    std::string old = bytes(many(2));
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    records::error e;
    {
        SizeLimit limit(old.size() + 20);
        e = f->append(record("Added", 1, 1.0f));
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, EFBIG) << e.text();
    EXPECT_EQ(hex(slurp(records::dataname)), hex(old));
}

TEST_F(Replacement, ShortTempFileLeavesTheFileAsItWas) {
    std::string old = bytes(many(3));
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    bool done = true;
    records::error e;
    {
        SizeLimit limit(100);
        e = rewrite(*f, many(3), done);
    }
    ASSERT_TRUE(e);
    EXPECT_FALSE(done);
    EXPECT_EQ(e.code, EFBIG) << e.text();
    EXPECT_FALSE(fs::exists(records::tempname));
    EXPECT_EQ(slurp(records::dataname), old);
    EXPECT_EQ(hex(bytes(scan(*f))), hex(old));
}

}  // namespace
