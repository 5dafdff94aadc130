// The records layer among other processes: which lock each pass holds and
// when it lets go, the handle going over to a new file at EMP.DAT, overwrites
// that find their record moved or changed, file systems without locks, and
// stops held back while a lock is held. Other processes are played by a
// second open file description in this process (flock locks belong to those)
// or by renaming files by hand. Built on POSIX only: the other processes
// are flock() locks, forks and stops.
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
#include "labels.hpp"
#include "records.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using records::employee;
using testing_support::hex;
using testing_support::slurp;
using testing_support::spit;
using testing_support::typed::bytes;
using testing_support::typed::record;

const employee ann = record("Ann", 30, 1200.0f);
const employee bob = record("Bob", 41, 950.5f);
const employee cy = record("Cy", 50, 10.0f);
const employee zed = record("Zed", 1, 1.0f);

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

// Puts a new file at EMP.DAT, as another process's delete pass does.
void replacewith(const std::vector<employee>& v) {
    spit("other.dat", bytes(v));
    fs::rename("other.dat", records::dataname);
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

struct elsewhere {
    const char* label;
    bool removed;  // nothing at the name, rather than a new file
};

class Moved : public Locks, public ::testing::WithParamInterface<elsewhere> {
protected:
    void change() {
        if (GetParam().removed)
            fs::remove(records::dataname);
        else
            replacewith({cy, zed});
    }
    std::vector<employee> there() const {
        return GetParam().removed ? std::vector<employee>{} : std::vector<employee>{cy, zed};
    }
};

// Each pass works on the file at the name, which is created when missing.
TEST_P(Moved, PassesGoOverToTheFileAtTheName) {
    auto f = open({ann, bob});
    change();
    ASSERT_FALSE(f->append(ann));
    auto want = there();
    want.push_back(ann);
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(want)));
    f->release();

    change();
    std::vector<employee> seen;
    employee e;
    f->rewind();
    while (f->next(e)) seen.push_back(e);
    EXPECT_EQ(hex(bytes(seen)), hex(bytes(there())));
}

// Every call of the check and of the reopen fails in turn: each is told, and
// the file at the name is left as it was.
TEST_P(Moved, FailedReopenIsToldAndChangesNothing) {
    auto f = open({ann, bob});
    change();
    const std::string before = slurp(records::dataname);
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 20);
        SCOPED_TRACE(n);
        records::faults::arm(n);
        records::error e = f->append(ann);
        records::faults::arm(0);
        if (!e) break;
        EXPECT_EQ(e.code, files::ioerror) << e.text();
        EXPECT_EQ(hex(slurp(records::dataname)), hex(before));
        f->release();
    }
    EXPECT_GT(n, 4);  // lock, stat, open, lock, stat
    EXPECT_EQ(slurp(records::dataname), before + bytes(ann));
}

INSTANTIATE_TEST_SUITE_P(Elsewhere, Moved,
                         ::testing::Values(elsewhere{"replaced", false}, elsewhere{"removed", true}),
                         testing_support::bylabel{});

// Modify's write after the search's lock has been let go: the record found is
// written over where it is now, or, when it is gone or changed, nothing is.
struct between {
    const char* label;
    std::vector<employee> now;   // EMP.DAT when the write comes
    bool newfile;                // put there as a delete pass does, or changed in place
    std::vector<employee> want;  // afterwards
    bool changed;
};

const employee rob = record("Rob", 1, 2.0f);
const employee bob2 = record("Bob", 42, 950.5f);

const between cases[] = {
    {"unchanged", {ann, bob, cy}, false, {ann, rob, cy}, false},
    {"another record changed", {ann, bob, zed}, false, {ann, rob, zed}, false},
    {"changed in place", {ann, bob2, cy}, false, {ann, bob2, cy}, true},
    {"cut off", {ann}, false, {ann}, true},
    {"an earlier record deleted", {bob, cy}, true, {rob, cy}, false},
    {"a later record deleted", {ann, bob}, true, {ann, rob}, false},
    {"itself deleted", {ann, cy}, true, {ann, cy}, true},
    {"a twin after it, itself deleted", {ann, cy, bob}, true, {ann, cy, bob}, true},
    {"deleted and changed", {bob2, cy}, true, {bob2, cy}, true},
    {"a new file of the same records", {ann, bob, cy}, true, {ann, rob, cy}, false},
};

class Between : public Locks, public ::testing::WithParamInterface<between> {
protected:
    // f's search has found Bob, its second record, and let go.
    std::unique_ptr<records::datafile> searched() {
        auto f = open({ann, bob, cy});
        employee e;
        f->rewind();
        EXPECT_TRUE(f->next(e));
        EXPECT_TRUE(f->next(e));
        f->release();
        const between& c = GetParam();
        if (c.newfile)
            replacewith(c.now);
        else
            spit(records::dataname, bytes(c.now));  // in place: the same file
        return f;
    }
};

void PrintTo(const between& b, std::ostream* os) { *os << b.label; }

TEST_P(Between, OverwriteWritesTheRecordFoundOrNothing) {
    const between& c = GetParam();
    auto f = searched();
    bool changed = !c.changed;
    ASSERT_FALSE(f->overwrite(rob, changed));
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(c.want)));
}

// A failing call in the check or the search for the record's new place is
// told as what it is, and nothing is written.
TEST_P(Between, FailedCheckIsToldAndWritesNothing) {
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 20);
        SCOPED_TRACE(n);
        auto f = searched();
        const std::string before = slurp(records::dataname);
        bool changed = false;
        records::faults::arm(n);
        records::error e = f->overwrite(rob, changed);
        records::faults::arm(0);
        if (!e) break;
        EXPECT_EQ(e.code, files::ioerror) << e.text();
        EXPECT_FALSE(changed);
        EXPECT_EQ(hex(slurp(records::dataname)), hex(before));
    }
    EXPECT_GT(n, 3);
}

INSTANTIATE_TEST_SUITE_P(Modify, Between, ::testing::ValuesIn(cases), testing_support::bylabel{});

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
    EXPECT_EQ(std::string(e.what), "lock EMP.DAT");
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
