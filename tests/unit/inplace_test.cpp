// Modify's write in place and its tail past the records: which lock the
// writes hold, what a failed write or put-back leaves and says, what the next
// pass or start finishes, and that nothing beside EMP.DAT takes part.
// Power cuts in the middle are played in powercut_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console.hpp"
#include "empdat.hpp"
#include "faults.hpp"
#include "labels.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "records_fixture.hpp"
#include "scripted.hpp"
#include "tempdir.hpp"

namespace {

using namespace records_fixture;

// Where earlier builds kept Modify's redo file: nothing there is used now.
const std::string redo = std::string(records::dataname) + ".redo";

// ---- the lock each write holds --------------------------------------------
//
// A table of file calls that knows which handles are on the data file (opened
// at EMP.DAT, or renamed there) and which lock each holds, and notes every
// write or cut of the data file made without its exclusive lock.
namespace watch {

enum class lock { none, shared, exclusive };
struct open {
    std::string path;
    lock held = lock::none;
};
inline std::map<files::handle, open> handles;
inline std::vector<std::string> wrong;

bool data(const open& o) { return o.path == records::dataname; }

void check(files::handle h, const char* call) {
    auto i = handles.find(h);
    if (i == handles.end()) return;
    const open& o = i->second;
    if (data(o) ? o.held != lock::exclusive : o.path == redo)
        wrong.push_back(std::string(call) + " " + o.path + " without the exclusive lock");
}

int opened(const char* p, files::handle& h, int r) {
    if (r == 0) handles[h] = {p};
    return r;
}

int renamed(const char* from, const char* to, int e) {
    if (e == 0)
        for (auto& [h, o] : handles)
            if (o.path == from) o.path = to;
    return e;
}

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.openrw = [](const char* p, files::handle& h) { return opened(p, h, files::native.openrw(p, h)); };
    o.openold = [](const char* p, files::handle& h) { return opened(p, h, files::native.openold(p, h)); };
    o.openread = [](const char* p, files::handle& h) { return opened(p, h, files::native.openread(p, h)); };
    o.create = [](const char* p, files::handle& h) { return opened(p, h, files::native.create(p, h)); };
    o.writeat = [](files::handle h, const void* b, std::size_t n, std::int64_t at, std::size_t& put) {
        check(h, "write");
        return files::native.writeat(h, b, n, at, put);
    };
    o.truncate = [](files::handle h, std::int64_t n) {
        check(h, "truncate");
        return files::native.truncate(h, n);
    };
    o.close = [](files::handle h) {
        handles.erase(h);
        return files::native.close(h);
    };
    o.replace = [](const char* from, const char* to) {
        return renamed(from, to, files::native.replace(from, to));
    };
    o.moveover = [](const char* from, const char* to) {
        return renamed(from, to, files::native.moveover(from, to));
    };
    o.lock = [](files::handle h, bool x) {
        int e = files::native.lock(h, x);
        if (e == 0 && handles.count(h)) handles[h].held = x ? lock::exclusive : lock::shared;
        return e;
    };
    o.unlock = [](files::handle h) {
        if (handles.count(h)) handles[h].held = lock::none;
        return files::native.unlock(h);
    };
    return o;
}();

}  // namespace watch

struct session {
    const char* label;
    std::string input;  // up to key 5
};

const session sessions[] = {
    {"adds", "1\nZoe 20 300\ny\nYan 1 2\nn\n5\n"},
    {"modifies", "3\nr1\nAmy 31 1300\ny\nr2\nBen 42 960\nn\n5\n"},
    {"a modify after a delete", "4\nr0\nn\n3\nr2\nCid 5 5\nn\n5\n"},
};

void PrintTo(const session& s, std::ostream* os) { *os << s.label; }

class Writes : public Records, public ::testing::WithParamInterface<session> {};

// Every write of EMP.DAT and of its redo file, Modify's in place included,
// is made under the data file's exclusive lock: a shared one would let two
// processes write at once, and a scan read a record half written.
TEST_P(Writes, EveryWriteHoldsTheExclusiveLock) {
    spit(records::dataname, bytes(many(4)));
    watch::handles.clear();
    watch::wrong.clear();
    records::faults::layer(&watch::table);
    testing_support::scripted io(GetParam().input);
    int status;
    {
        con::console con(io);
        status = emp::run(con);
    }
    records::faults::layer(nullptr);
    EXPECT_EQ(status, 0);
    for (const std::string& w : watch::wrong) ADD_FAILURE() << w;
    EXPECT_EQ(io.output.find("not changed"), std::string::npos) << io.output;
}

INSTANTIATE_TEST_SUITE_P(Sessions, Writes, ::testing::ValuesIn(sessions), testing_support::bylabel{});

// ---- a write in place cut short -------------------------------------------

// The first write to the record at `at` gets half its bytes out; every later
// write to it fails, the rest and the put-back included. (The redo file's
// entry, at offset 0, is no record past the first.)
namespace half {

inline std::int64_t at = -1;
inline int writes = 0;

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.writeat = [](files::handle h, const void* b, std::size_t n, std::int64_t off, std::size_t& put) {
        if (off < at || off >= at + static_cast<std::int64_t>(records::recsize))
            return files::native.writeat(h, b, n, off, put);
        if (writes++ > 0) return files::ioerror;
        return files::native.writeat(h, b, n / 2, off, put);
    };
    return o;
}();

}  // namespace half

struct after {
    const char* label;
    bool restart;  // the next start finishes it, or the next pass of this run
};

const after afters[] = {{"the next pass", false}, {"the next start", true}};

void PrintTo(const after& a, std::ostream* os) { *os << a.label; }

class Halfway : public Records, public ::testing::WithParamInterface<after> {};

// Half the new record is in place and the old one cannot be put back: that
// is not "not changed". The tail is whole on disk, and the next pass (or
// start) writes the record whole and cuts it off.
TEST_P(Halfway, RecordThatCannotBePutBackIsToldAndFinishedLater) {
    auto recs = many(3);
    auto f = readto(recs, 1);
    ASSERT_TRUE(f);
    f->release();
    half::at = static_cast<std::int64_t>(records::recsize);
    half::writes = 0;
    records::faults::layer(&half::table);
    const employee now = record("Replaced", 9, 9.0f);
    bool changed = false;
    records::datafile::stage got;
    records::error err = f->overwrite(now, changed, got);
    records::faults::layer(nullptr);
    f->release();
    ASSERT_TRUE(err);
    EXPECT_EQ(got, records::datafile::stage::pending) << err.text();
    EXPECT_NE(slurp(records::dataname), bytes(recs)) << "the half write did not happen";

    if (GetParam().restart) {
        EXPECT_FALSE(f->close());
        f.reset();
        f = open();
        ASSERT_TRUE(f);
    } else {
        EXPECT_FALSE(f->append(record("Later", 1, 1.0f)));
        recs.push_back(record("Later", 1, 1.0f));
    }
    recs[1] = now;
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(recs))) << "not finished, or the tail not cut off";
}

INSTANTIATE_TEST_SUITE_P(Finished, Halfway, ::testing::ValuesIn(afters), testing_support::bylabel{});

// The menu says so in those words.
TEST_F(Records, HalfWrittenRecordIsNotToldAsNotChanged) {
    spit(records::dataname, bytes(many(3)));
    half::at = static_cast<std::int64_t>(records::recsize);
    half::writes = 0;
    records::faults::layer(&half::table);
    testing_support::scripted io("3\nr1\nAmy 31 1300\nn\n5\n");
    {
        con::console con(io);
        EXPECT_EQ(emp::run(con), 0);
    }
    records::faults::layer(nullptr);
    EXPECT_EQ(io.output.find("Record not changed"), std::string::npos) << io.output;
    EXPECT_NE(io.output.find("Record not wholly changed; the next operation finishes it: write EMP.DAT: " +
                             files::text(files::ioerror)),
              std::string::npos)
        << io.output;
}

// Whatever stands at the name where earlier builds kept a redo file (a file
// of another program's, a link to a file of the user's) is neither used nor
// written over, nor is what the link leads to: Modify needs nothing beside
// EMP.DAT, and every pass goes on.
struct foreign {
    const char* label;
    bool link;
};

void PrintTo(const foreign& f, std::ostream* os) { *os << f.label; }

const foreign foreigns[] = {
    {"a file of another program's", false},
    {"a link to a file of the user's", true},
};

class Foreign : public Records, public ::testing::WithParamInterface<foreign> {};

TEST_P(Foreign, IsLeftAloneAndModifyIsMade) {
    const foreign& c = GetParam();
    const std::string theirs = c.link ? std::string("notes") : std::string(1000, 'x');
    const std::string at = c.link ? "mine.txt" : redo;
    spit(at, theirs);
    if (c.link) {
        std::error_code ec;
        fs::create_symlink("mine.txt", redo, ec);
        if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    spit(records::dataname, bytes(many(2)));
    testing_support::scripted io("3\nr1\nAmy 31 1300\nn\n1\nZoe 1 1\nn\n5\n");
    {
        con::console con(io);
        EXPECT_EQ(emp::run(con), 0);
    }
    EXPECT_EQ(io.output.find("Record not changed"), std::string::npos) << io.output;
    EXPECT_EQ(slurp(at), theirs);
    auto want = many(2);
    want[1] = record("Amy", 31, 1300.0f);
    want.push_back(record("Zoe", 1, 1.0f));
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(want)));
}

INSTANTIATE_TEST_SUITE_P(AtTheName, Foreign, ::testing::ValuesIn(foreigns), testing_support::bylabel{});

// ---- sync -----------------------------------------------------------------

namespace failing {

inline int syncs = 0, unlocks = 0;

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.sync = [](files::handle h) { return syncs++ == 0 ? files::ioerror : files::native.sync(h); };
    o.unlock = [](files::handle h) {
        return unlocks++ == 0 ? files::ioerror : files::native.unlock(h);
    };
    return o;
}();

}  // namespace failing

// A sync that failed when the handle was let go of is told by the next
// sync(), and that sync still puts on disk what was written since.
TEST_F(Records, SyncAfterAFailedOneSyncsWhatCameSince) {
    spit(records::dataname, bytes(many(1)));
    auto f = open();
    ASSERT_TRUE(f);
    failing::syncs = failing::unlocks = 0;
    records::faults::layer(&failing::table);
    ASSERT_FALSE(f->append(record("Bob", 1, 1.0f)));
    f->release();  // the unlock fails: the handle goes, synced first, which fails
    ASSERT_EQ(failing::syncs, 1);
    ASSERT_FALSE(f->append(record("Cy", 2, 2.0f)));
    f->release();
    int before = failing::syncs;
    records::error e = f->sync();
    records::faults::layer(nullptr);
    EXPECT_EQ(e.code, files::ioerror);
    EXPECT_EQ(e.text(), "sync EMP.DAT: " + files::text(e.code));
    if (files::replaceheld) {
        EXPECT_GT(failing::syncs, before) << "what was written after the failure was not synced";
    }
    EXPECT_FALSE(f->sync());
}

}  // namespace
