// The records layer between passes, on every platform: the handle going over
// to a new file that another process put at EMP.DAT, a scan that goes on in
// the file it began in once its lock (and, where an open file cannot be
// replaced, its handle) was let go, overwrites that find their record moved
// or changed, and the failure points of the check and the reopen. Other
// processes are played by renaming files by hand, which on Windows works
// only while this process holds no handle on EMP.DAT.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// Every record of a scan from the start, letting go of the lock (as the
// console's waits do) after each `every` of them.
std::vector<employee> scan(records::datafile& f, std::size_t every) {
    std::vector<employee> seen;
    employee e;
    f.rewind();
    while (f.next(e)) {
        seen.push_back(e);
        if (seen.size() % every == 0) f.release();
    }
    return seen;
}

// Puts a new file at EMP.DAT, as another process's delete pass does.
void replacewith(const std::vector<employee>& v) {
    spit("other.dat", bytes(v));
    fs::rename("other.dat", records::dataname);
}

// More records than three of a scan's reads take.
std::vector<employee> many() {
    std::vector<employee> v;
    for (int i = 0; i < 27000; ++i) v.push_back(record("r" + std::to_string(i), i, 0.5f));
    return v;
}

class Passes : public ::testing::Test {
protected:
    void TearDown() override {
        records::faults::arm(0);
        records::faults::layer(nullptr);
    }

    // EMP.DAT holding v, opened, and let go of as the menu's first wait does.
    std::unique_ptr<records::datafile> open(const std::vector<employee>& v) {
        spit(records::dataname, bytes(v));
        records::error err;
        auto f = records::datafile::open(err);
        EXPECT_TRUE(f) << err.text();
        if (f) f->release();
        return f;
    }

    testing_support::tempdir dir;
};

// What a pass leaves between passes: another process can put a new file at
// the name, and the next pass works on that one.
struct kind {
    const char* label;
    void (*run)(records::datafile& f);
};

void PrintTo(const kind& k, std::ostream* os) { *os << k.label; }

const kind kinds[] = {
    {"a scan stopped part-way",
     [](records::datafile& f) {
         employee e;
         f.rewind();
         EXPECT_TRUE(f.next(e));
     }},
    {"an append", [](records::datafile& f) { EXPECT_FALSE(f.append(zed)); }},
    {"an overwrite",
     [](records::datafile& f) {
         employee e;
         f.rewind();
         EXPECT_TRUE(f.next(e));
         f.release();
         bool changed = true;
         EXPECT_FALSE(f.overwrite(zed, changed));
         EXPECT_FALSE(changed);
     }},
    {"a delete pass",
     [](records::datafile& f) {
         records::pass p(f);
         records::replacement r;
         EXPECT_FALSE(r.begin(f));
         EXPECT_FALSE(r.put(bob));
         bool done = false;
         EXPECT_FALSE(r.commit(f, done));
     }},
};

class After : public Passes, public ::testing::WithParamInterface<kind> {};

TEST_P(After, AnotherProcessesReplaceGoesThrough) {
    auto f = open({ann, bob});
    GetParam().run(*f);
    f->release();
    ASSERT_NO_THROW(replacewith({cy}));
    ASSERT_FALSE(f->append(ann));
    f->release();
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes({cy, ann})));
    EXPECT_FALSE(f->sync());
    EXPECT_FALSE(f->close());
}

INSTANTIATE_TEST_SUITE_P(Passes, After, ::testing::ValuesIn(kinds), testing_support::bylabel{});

// A listing lets go before each block of lines it writes; its next read goes
// on where the last one ended, in the same file.
TEST_F(Passes, ScanLetGoOfGoesOnWhereItWas) {
    const auto all = many();
    auto f = open(all);
    std::vector<employee> seen = scan(*f, 1000);
    EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
    ASSERT_EQ(seen.size(), all.size());
    EXPECT_EQ(bytes(seen), bytes(all));
}

// seen: the records a scan of f shows when the file at the name is replaced by
// {cy, zed} after its first record, with the lock let go of there.
void acrossareplace(records::datafile& f, std::vector<employee>& seen) {
    employee e;
    f.rewind();
    ASSERT_TRUE(f.next(e));
    seen.push_back(e);
    f.release();
    replacewith({cy, zed});
    while (f.next(e)) seen.push_back(e);
}

// Replaced while the scan was let go of: with the handle kept, the scan goes
// on in the file it began in; with the handle closed that file is gone, and
// the scan ends with a line that says why, having shown nothing twice and
// nothing of the new file.
TEST_F(Passes, ScanOfAReplacedFileGoesOnOrSaysWhyItStops) {
    const auto all = many();
    auto f = open(all);
    std::vector<employee> seen;
    ASSERT_NO_FATAL_FAILURE(acrossareplace(*f, seen));
    if (files::replaceheld) {
        EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
        EXPECT_EQ(bytes(seen), bytes(all));
    } else {
        ASSERT_TRUE(f->scanerror());
        EXPECT_EQ(f->scanerror().text(), "EMP.DAT was replaced by another program");
        ASSERT_LT(seen.size(), all.size());
        EXPECT_EQ(bytes(seen), bytes(std::vector<employee>(all.begin(), all.begin() + seen.size())));
    }
    // The next scan reads the file at the name.
    std::vector<employee> now;
    employee e;
    f->rewind();
    while (f->next(e)) now.push_back(e);
    EXPECT_FALSE(f->scanerror());
    EXPECT_EQ(bytes(now), bytes({cy, zed}));
}

// Where letting go of the lock fails, the handle goes instead, on every
// platform, and the next read opens the file at the name: a new one there
// ends the scan, saying so, with nothing of it shown.
int failedunlock(files::handle) { return files::ioerror; }

TEST_F(Passes, ScanWhoseHandleWentWithItsLockStopsAtANewFile) {
    files::ops o = files::native;
    o.unlock = failedunlock;
    records::faults::layer(&o);
    const auto all = many();
    auto f = open(all);
    std::vector<employee> seen;
    ASSERT_NO_FATAL_FAILURE(acrossareplace(*f, seen));
    ASSERT_TRUE(f->scanerror());
    EXPECT_EQ(f->scanerror().text(), "EMP.DAT was replaced by another program");
    ASSERT_LT(seen.size(), all.size());
    EXPECT_EQ(bytes(seen), bytes(std::vector<employee>(all.begin(), all.begin() + seen.size())));
    records::faults::layer(nullptr);
}

// The sync that letting go of a written handle makes fails: told once, by
// the sync that follows, as a failure of the sync itself is.
TEST_F(Passes, FailedSyncWhenLetGoOfIsToldOnce) {
    auto f = open({ann});
    ASSERT_FALSE(f->append(bob));
    records::faults::arm(1);
    f->release();
    records::error e = f->sync();
    records::faults::arm(0);
    EXPECT_EQ(e.code, files::ioerror);
    EXPECT_EQ(e.text(), "sync EMP.DAT: " + files::text(e.code));
    EXPECT_FALSE(f->sync());
    EXPECT_FALSE(f->close());
    EXPECT_EQ(slurp(records::dataname), bytes({ann, bob}));
}

// A file whose identity cannot be told is not let go of: its handle is kept,
// as where an open file can be replaced, and the scan goes on.
int noidentity(files::handle, files::fileid&) { return files::ioerror; }

TEST_F(Passes, FileOfUnknownIdentityIsKeptOpen) {
    files::ops o = files::native;
    o.identity = noidentity;
    records::faults::layer(&o);
    const auto all = many();
    auto f = open(all);
    std::vector<employee> seen = scan(*f, 5000);
    EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
    EXPECT_EQ(bytes(seen), bytes(all));
    if (!files::replaceheld) {
        // Held open: another process's delete would fail, and say so.
        EXPECT_ANY_THROW(replacewith({cy}));
    }
    records::faults::layer(nullptr);
}

// Where locks bar other handles' reads (LockFileEx), a read made without
// one would wait for another process's lock and fail: every read of the
// data file, the look at its tail at start too, is made under a lock.
namespace unlocked {
std::map<files::handle, bool> locked;
int reads = 0;  // reads made on a handle that held no lock
}  // namespace unlocked

TEST_F(Passes, EveryReadIsMadeUnderALock) {
    files::ops o = files::native;
    o.lock = [](files::handle h, bool x) {
        int e = files::native.lock(h, x);
        if (e == 0) unlocked::locked[h] = true;
        return e;
    };
    o.unlock = [](files::handle h) {
        unlocked::locked[h] = false;
        return files::native.unlock(h);
    };
    o.close = [](files::handle h) {
        unlocked::locked.erase(h);
        return files::native.close(h);
    };
    o.readat = [](files::handle h, void* b, std::size_t n, std::int64_t at, std::size_t& got) {
        if (!unlocked::locked[h]) ++unlocked::reads;
        return files::native.readat(h, b, n, at, got);
    };
    unlocked::locked.clear();
    unlocked::reads = 0;
    records::faults::layer(&o);
    auto f = open({ann, bob});
    std::vector<employee> seen = scan(*f, 1);
    EXPECT_EQ(bytes(seen), bytes({ann, bob}));
    EXPECT_FALSE(f->append(cy));
    f->release();
    bool found = false;
    EXPECT_FALSE(records::change(*f, "Bob", zed, found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(f->close());
    records::faults::layer(nullptr);
    EXPECT_EQ(unlocked::reads, 0);
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes({ann, zed, cy})));
}

struct elsewhere {
    const char* label;
    bool removed;  // nothing at the name, rather than a new file
};

void PrintTo(const elsewhere& e, std::ostream* os) { *os << e.label; }

class Moved : public Passes, public ::testing::WithParamInterface<elsewhere> {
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
// written over where it is now (moved by a new file, or by a rewrite in
// place), or, when it is gone or changed, nothing is.
struct between {
    const char* label;
    std::vector<employee> now;   // EMP.DAT when the write comes
    bool newfile;                // put there as a delete pass does, or changed in place
    std::vector<employee> want;  // afterwards
    bool changed;
    std::vector<employee> was = {ann, bob, cy};  // EMP.DAT when Bob, the second, was found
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
    // A rewrite in place keeps the file: the record that only moved is
    // still found.
    {"an earlier record deleted in place", {bob, cy}, false, {rob, cy}, false},
    {"itself deleted in place", {ann, cy}, false, {ann, cy}, true},
    {"a twin after it, itself deleted in place", {ann, cy, bob}, false, {ann, cy, bob}, true},
    {"a new file of the same records", {ann, bob, cy}, true, {ann, rob, cy}, false},
    // Its twin moved to its place, the file as long as before: the first
    // match is the one written.
    {"a twin moved to its place in place", {bob, bob, zed}, false, {rob, bob, zed}, false, {ann, bob, bob}},
};

class Between : public Passes, public ::testing::WithParamInterface<between> {
protected:
    // f's search has found Bob, its second record, and let go.
    std::unique_ptr<records::datafile> searched() {
        const between& c = GetParam();
        auto f = open(c.was);
        employee e;
        f->rewind();
        EXPECT_TRUE(f->next(e));
        EXPECT_TRUE(f->next(e));
        f->release();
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
        ASSERT_LT(n, 40);
        SCOPED_TRACE(n);
        auto f = searched();
        const std::string before = slurp(records::dataname);
        bool changed = false;
        records::datafile::stage got;
        records::faults::arm(n);
        records::error e = f->overwrite(rob, changed, got);
        records::faults::arm(0);
        if (!e) break;
        EXPECT_EQ(e.code, files::ioerror) << e.text();
        EXPECT_FALSE(changed);
        // The write made, only its sync failed: the record is written, and
        // that is what is said.
        if (got == records::datafile::stage::unsynced) {
            EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(GetParam().want)));
            continue;
        }
        EXPECT_EQ(got, records::datafile::stage::none);
        EXPECT_EQ(hex(slurp(records::dataname)), hex(before));
    }
    EXPECT_GT(n, 3);
}

INSTANTIATE_TEST_SUITE_P(Modify, Between, ::testing::ValuesIn(cases), testing_support::bylabel{});

}  // namespace
