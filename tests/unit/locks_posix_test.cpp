// The records layer among other processes: which lock each pass holds and
// when it lets go, file systems without locks, and stops held back while a
// lock is held. Other processes are played by a second open file description
// in this process (flock locks belong to those). Built on POSIX only: the
// other processes are flock() locks, forks and stops. What holds on every
// platform is in locks_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "empdat.hpp"
#include "faults.hpp"
#include "labels.hpp"
#include "records.hpp"
#include "samples.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using records::employee;
using testing_support::hex;
using testing_support::slurp;
using testing_support::spit;
using testing_support::typed::bytes;
using testing_support::typed::record;
using testing_support::typed::ann;
using testing_support::typed::bob;
using testing_support::typed::cy;
using testing_support::typed::zed;

// What another process could take on EMP.DAT now, without waiting.
struct probe {
    bool shared, exclusive;
};

probe others() {
    int fd = ::open(records::dataname, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    probe p{};
    p.exclusive = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (p.exclusive) ::flock(fd, LOCK_UN);
    p.shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return p;
}

bool stopsheld() {
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTSTP) == 1;
}

class Locks : public ::testing::Test {
protected:
    void TearDown() override {
        records::faults::arm(0);
        records::faults::layer(nullptr);
    }

    std::unique_ptr<records::datafile> open(const std::vector<employee>& v) {
        spit(records::dataname, bytes(v));
        records::error err;
        auto f = records::datafile::open(err);
        EXPECT_TRUE(f) << err.text();
        return f;
    }

    testing_support::tempdir dir;
};

TEST_F(Locks, EachPassHoldsItsLockUntilLetGo) {
    auto f = open({ann, bob});
    EXPECT_TRUE(others().exclusive);
    EXPECT_FALSE(stopsheld());

    employee e;
    {
        records::pass p(*f);
        f->rewind();
        ASSERT_TRUE(f->next(e));
        // A scan reads under a shared lock: others may read, not write.
        EXPECT_TRUE(others().shared);
        EXPECT_FALSE(others().exclusive);
        EXPECT_TRUE(stopsheld());
    }
    EXPECT_TRUE(others().exclusive);
    EXPECT_FALSE(stopsheld());

    ASSERT_FALSE(f->append(cy));
    EXPECT_FALSE(others().shared);
    ASSERT_FALSE(f->append(zed));  // a run of appends in one lock
    EXPECT_FALSE(others().shared);
    f->release();
    EXPECT_TRUE(others().exclusive);
    EXPECT_FALSE(stopsheld());
    EXPECT_EQ(slurp(records::dataname), bytes({ann, bob, cy, zed}));

    // A delete pass: exclusive from begin() on, and on the new file after the
    // rename, until the pass is over.
    {
        records::pass p(*f);
        records::replacement r;
        ASSERT_FALSE(r.begin(*f));
        EXPECT_FALSE(others().shared);
        ASSERT_FALSE(r.put(bob));
        bool done = false;
        ASSERT_FALSE(r.commit(*f, done));
        EXPECT_FALSE(others().shared);
        EXPECT_TRUE(stopsheld());
    }
    EXPECT_TRUE(others().exclusive);
    EXPECT_EQ(slurp(records::dataname), bytes({bob}));

    // Closing lets go as well.
    ASSERT_FALSE(f->append(ann));
    ASSERT_FALSE(f->close());
    EXPECT_TRUE(others().exclusive);
    EXPECT_FALSE(stopsheld());
}

// Another process's lock is waited for: the append comes after it is let go.
TEST_F(Locks, AppendWaitsForAnotherProcessesLock) {
    auto f = open({ann});
    int other = ::open(records::dataname, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::usleep(200 * 1000);
        ::_exit(::flock(other, LOCK_UN) == 0 ? 0 : 1);
    }
    ::close(other);  // the child's copy still holds the lock
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(f->append(bob));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    int st;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(slurp(records::dataname), bytes({ann, bob}));
}

// A file system that keeps no locks: every pass runs without them, and no
// error is told.
int nolock(files::handle, bool) { return ENOLCK; }
int nounlock(files::handle) { return EOPNOTSUPP; }

TEST_F(Locks, NoLocksOnTheFileSystemArePassedOver) {
    files::ops o = files::native;
    o.lock = nolock;
    o.unlock = nounlock;
    records::faults::layer(&o);
    auto f = open({ann, bob});
    ASSERT_FALSE(f->append(cy));
    employee e;
    f->rewind();
    ASSERT_TRUE(f->next(e));
    bool changed = true;
    ASSERT_FALSE(f->overwrite(zed, changed));
    EXPECT_FALSE(changed);
    f->release();
    {
        records::pass p(*f);
        records::replacement r;
        ASSERT_FALSE(r.begin(*f));
        ASSERT_FALSE(r.put(cy));
        bool done = false;
        ASSERT_FALSE(r.commit(*f, done));
    }
    EXPECT_FALSE(stopsheld());
    EXPECT_EQ(slurp(records::dataname), bytes({cy}));
}

// Any other lock failure is told, and the pass does not run.
int badlock(files::handle, bool) { return EACCES; }

TEST_F(Locks, OtherLockFailuresAreTold) {
    files::ops o = files::native;
    o.lock = badlock;
    records::faults::layer(&o);
    auto f = open({ann});
    records::error e = f->append(bob);
    EXPECT_EQ(e.code, EACCES);
    EXPECT_EQ(e.text(), "lock EMP.DAT: " + files::text(EACCES));
    employee x;
    f->rewind();
    EXPECT_FALSE(f->next(x));
    EXPECT_EQ(f->scanerror().code, EACCES);
    records::replacement r;
    EXPECT_EQ(r.begin(*f).code, EACCES);
    EXPECT_FALSE(fs::exists(records::tempname));
    EXPECT_FALSE(stopsheld());
    EXPECT_EQ(slurp(records::dataname), bytes({ann}));
}

}  // namespace
