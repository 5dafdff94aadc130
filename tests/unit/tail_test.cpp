// A pass cut short, finished through whatever name the data file is opened
// by next: the tail it leaves past the records (see records.hpp) is the
// file's own, so another hard link in the same or another directory, or a
// file system that hands out another device number, finishes it just the
// same; and tails made by hand (another pass's trailer, a torn one, a record
// changed since, a backup put in the file's place) are never applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console.hpp"
#include "faults.hpp"
#include "killed.hpp"
#include "labels.hpp"
#include "menu.hpp"
#include "powercut.hpp"
#include "records_fixture.hpp"
#include "scripted.hpp"

namespace {

using namespace records_fixture;


std::vector<employee> listed(const std::string& path) {
    records::error err;
    auto f = records::datafile::open(path, err);
    EXPECT_TRUE(f) << path << ": " << err.text();
    std::vector<employee> v;
    if (!f) return v;
    employee e;
    f->rewind();
    while (f->next(e)) v.push_back(e);
    EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
    return v;
}

// r0, r1, r2, as the fixture's many(3).
std::vector<employee> three() { return {record("r0", 0, 0), record("r1", 1, 0.25f), record("r2", 2, 0.5f)}; }

bool equal(const std::vector<employee>& a, const std::vector<employee>& b) {
    return bytes(a) == bytes(b);
}

// ---- a pass cut short, then another name -----------------------------------

struct othername {
    const char* label;
    const char* dir;   // where the second hard link is ("" for beside EMP.DAT)
    bool redevice;     // the emp that comes next sees another device number
    bool import;       // the pass cut short is an import (all or none), not a delete
};

void PrintTo(const othername& o, std::ostream* os) { *os << o.label; }

const othername othernames[] = {
    {"a link beside it", "", false, false},
    {"a link in another directory", "other", false, false},
    {"a link beside it, on another device number", "", true, false},
    {"a link in another directory, on another device number", "other", true, false},
    {"an import, a link in another directory", "other", false, true},
};

class Othername : public Records, public ::testing::WithParamInterface<othername> {
protected:
    void TearDown() override {
        killed::off();
        Records::TearDown();
    }
};

// A delete (or an import) through EMP.DAT cut short at each of its calls,
// then an add through the other name and a listing through both: the old
// records or the new ones, and the add, every time; and nothing beside the
// two names is left in either directory.
TEST_P(Othername, AddAfterAPassCutShortIsKeptThroughEveryName) {
    const othername& c = GetParam();
    const std::string second = std::string(c.dir) + (*c.dir ? "/" : "") + "staff.dat";
    const auto old = many(6);
    auto changed = old;
    if (c.import)
        for (const auto& e : many(3, "new")) changed.push_back(e);
    else
        changed.erase(changed.begin() + 1);
    const employee added = record("Xsame", 7, 7.0f);

    auto pass = [&](records::datafile& f, std::size_t& count, bool& done) {
        if (c.import) {
            auto recs = many(3, "new");
            return records::appendall(f, recs, done);
        }
        return records::erase(f, "r1", count, done);
    };

    long calls = 0;
    {
        spit(records::dataname, bytes(old));
        if (*c.dir) fs::create_directory(c.dir);
        fs::create_hard_link(records::dataname, second);
        auto f = open();
        ASSERT_TRUE(f);
        records::faults::arm(0);
        std::size_t count = 0;
        bool done = false;
        records::error e = pass(*f, count, done);
        ASSERT_FALSE(e) << e.text();
        calls = records::faults::calls();
        ASSERT_TRUE(equal(listed(records::dataname), changed));
    }
    int midway = 0;
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("cut at call " + std::to_string(n) + " of " + std::to_string(calls));
        fs::remove(second);
        spit(records::dataname, bytes(old));
        fs::create_hard_link(records::dataname, second);
        {
            auto f = open();
            ASSERT_TRUE(f);
            killed::from(n);
            std::size_t count = 0;
            bool done = false;
            pass(*f, count, done);
        }
        killed::off();
        const std::string cut = slurp(records::dataname);
        if (cut != bytes(old) && cut != bytes(changed)) ++midway;

        killed::redevice = c.redevice;
        records::faults::layer(&killed::table);
        {
            records::error err;
            auto f = records::datafile::open(second, err);
            ASSERT_TRUE(f) << err.text();
            ASSERT_FALSE(f->append(added));
            ASSERT_FALSE(f->sync());
            ASSERT_FALSE(f->close());
        }
        auto viaother = listed(second);
        killed::off();
        auto viadata = listed(records::dataname);
        EXPECT_EQ(hex(bytes(viadata)), hex(bytes(viaother)));
        auto wantold = old, wantnew = changed;
        wantold.push_back(added);
        wantnew.push_back(added);
        EXPECT_TRUE(equal(viadata, wantold) || equal(viadata, wantnew))
            << "neither the old records nor the new, with the add: " << viadata.size() << " records";
        EXPECT_EQ(slurp(records::dataname).size(), viadata.size() * records::recsize)
            << "EMP.DAT is not its records alone";
        std::vector<std::string> names;
        for (const auto& d : {fs::path("."), fs::path(*c.dir ? c.dir : ".")})
            for (const auto& e : fs::directory_iterator(d))
                if (e.path().filename() != records::dataname && e.path().filename() != "staff.dat" &&
                    e.path().filename() != c.dir)
                    names.push_back(e.path().string());
        EXPECT_TRUE(names.empty()) << "left behind: " << names.front();
        if (HasFailure()) return;
    }
    EXPECT_GT(midway, 0) << "no cut left a pass for the next one to finish";
}

INSTANTIATE_TEST_SUITE_P(Names, Othername, ::testing::ValuesIn(othernames), testing_support::bylabel{});

// ---- a stale Modify entry after a power cut --------------------------------

// Modify Ann to Zed, delete Zed, add Ann, delete Bob, then the power goes
// with everything unsynced lost: the next start writes nothing of the first
// modify over the Ann added later.
TEST_F(Records, ModifySpentBeforeAPowerCutIsNeverWrittenAgain) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "rewritten in place (a second name)" : "rewritten by a rename");
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e);
        const std::string start = bytes(std::vector<employee>{
            record("Ann", 30, 1200), record("Bob", 41, 950.5f), record("Cid", 5, 5)});
        std::map<std::string, std::string> after;
        {
            powercut::disk d({{records::dataname, start}});
            if (linked) fs::create_hard_link(records::dataname, "twin");
            d.at(0, powercut::mode::drop, 1);
            testing_support::scripted io("3\nAnn\nZed 30 1200\nn\n4\nZed\nn\n1\nAnn 30 1200\nn\n4\nBob\nn\n5\n");
            {
                con::console con(io);
                EXPECT_EQ(emp::run(con), 0);
            }
            after = d.settle();
        }
        auto got = listed(records::dataname);
        EXPECT_EQ(hex(bytes(got)), hex(bytes(std::vector<employee>{record("Cid", 5, 5), record("Ann", 30, 1200)})));
    }
}

// ---- tails made by hand ------------------------------------------------------

// The tail a Modify of r1 to `now` leaves when it is cut short just after
// the tail is on disk: EMP.DAT's bytes then.
std::string modifycut(const std::vector<employee>& recs, const employee& now) {
    spit(records::dataname, bytes(recs));
    std::string tail;
    for (long n = 1; n < 40; ++n) {
        spit(records::dataname, bytes(recs));
        {
            records::error err;
            auto f = records::datafile::open(err);
            EXPECT_TRUE(f);
            employee e;
            f->rewind();
            f->next(e);
            f->next(e);
            f->release();
            killed::from(n);
            bool changed = false;
            f->overwrite(now, changed);
            killed::off();
        }
        std::string s = slurp(records::dataname);
        // The tail whole past the records, the record not yet written.
        if (s.size() > bytes(recs).size() && s.compare(0, bytes(recs).size(), bytes(recs)) == 0)
            tail = s;
    }
    return tail;
}

struct crafted {
    const char* label;
    // Turns a whole Modify tail (EMP.DAT's bytes, its records `recs` first)
    // into the bad state.
    void (*make)(std::string& file, std::size_t records);
};

void PrintTo(const crafted& c, std::ostream* os) { *os << c.label; }

constexpr std::size_t headsize = records::recsize, trailersize = 160;
constexpr std::size_t nowat = 56 + records::recsize;  // the trailer's `now`, from its start

const crafted crafteds[] = {
    // Another pass's trailer after this one's head: the salts differ.
    {"another pass's trailer",
     [](std::string& f, std::size_t) {
         std::string other = modifycut(three(),
                                       record("Other", 1, 1));
         f.replace(f.size() - trailersize, trailersize, other.substr(other.size() - trailersize));
     }},
    // A byte of the new record torn in the trailer.
    {"a torn trailer", [](std::string& f, std::size_t) { f[f.size() - trailersize + nowat + 1] ^= 0x20; }},
    // The record written over by another program since: neither the old nor
    // the new one.
    {"a record changed since",
     [](std::string& f, std::size_t) {
         std::string r = bytes(record("Third", 3, 3));
         f.replace(records::recsize, r.size(), r);
     }},
};

class Crafted : public Records, public ::testing::WithParamInterface<crafted> {
protected:
    void TearDown() override {
        killed::off();
        Records::TearDown();
    }
};

// Each is cut off and never applied: the records are as they were before
// the bad state was made, and EMP.DAT is its records alone.
TEST_P(Crafted, IsCutOffAndNeverApplied) {
    const auto recs = three();
    std::string file = modifycut(recs, record("Zed", 9, 9));
    ASSERT_FALSE(file.empty()) << "no cut left a whole tail";
    const std::size_t end = bytes(recs).size();
    GetParam().make(file, end);
    const std::string before = file.substr(0, end);
    spit(records::dataname, file);
    auto got = listed(records::dataname);
    EXPECT_EQ(hex(bytes(got)), hex(before));
    EXPECT_EQ(hex(slurp(records::dataname)), hex(before));
}

INSTANTIATE_TEST_SUITE_P(States, Crafted, ::testing::ValuesIn(crafteds), testing_support::bylabel{});

// The same tail left whole is finished: the bad states above fail only for
// what was done to them.
TEST_F(Records, WholeModifyTailIsFinished) {
    const auto recs = three();
    std::string file = modifycut(recs, record("Zed", 9, 9));
    ASSERT_FALSE(file.empty());
    spit(records::dataname, file);
    auto want = recs;
    want[1] = record("Zed", 9, 9);
    EXPECT_EQ(hex(bytes(listed(records::dataname))), hex(bytes(want)));
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(want)));
}

// An import rewriting in place keeps room for as many records as its input
// gave when counted; input that gives more when read again (a file written
// to meanwhile) would write over the pass's own trailer: the pass fails and
// the file is as it was.
TEST_F(Records, ImportInPlaceWhoseInputGrewFails) {
    struct growing final : records::source {
        std::size_t at = 0, n = 3;
        bool next(employee& e) override {
            if (at == n) return false;
            e = record("g" + std::to_string(at), static_cast<int>(at), 0);
            ++at;
            return true;
        }
        bool stopped() const override { return false; }
        bool again() override {
            at = 0;
            ++n;  // one more each time it is read
            return true;
        }
    } input;
    const auto old = three();
    spit(records::dataname, bytes(old));
    fs::create_hard_link(records::dataname, "staff.dat");
    auto f = open();
    ASSERT_TRUE(f);
    bool done = false;
    records::error e = records::appendfrom(*f, input, done);
    EXPECT_TRUE(e);
    EXPECT_NE(e.text().find("the input changed"), std::string::npos) << e.text();
    EXPECT_FALSE(done);
    f.reset();
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(old)));
}

// A delete rewriting in place cut short once its new records are whole, then
// a backup of the old records put in EMP.DAT's place (a new file at the
// name): the backup is used as it is, nothing of the cut pass is applied to
// it, and the pass's own file, kept by its other name, is finished.
TEST_F(Records, BackupPutInPlaceAfterACutIsUsedAsItIs) {
    const auto old = many(6);
    auto changed = old;
    changed.erase(changed.begin() + 1);
    long cutat = 0;
    for (long n = 1; n < 80 && !cutat; ++n) {
        fs::remove("twin");
        spit(records::dataname, bytes(old));
        fs::create_hard_link(records::dataname, "twin");
        {
            auto f = open();
            killed::from(n);
            std::size_t count;
            bool done = false;
            records::erase(*f, "r1", count, done);
            killed::off();
            if (done) cutat = n;
        }
    }
    ASSERT_GT(cutat, 0) << "no cut came after the new records were whole";
    const std::string cut = slurp(records::dataname);
    ASSERT_NE(cut, bytes(changed));
    const auto backup = many(4, "b");
    spit("backup", bytes(backup));
    fs::rename("backup", records::dataname);
    EXPECT_EQ(hex(bytes(listed(records::dataname))), hex(bytes(backup)));
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(backup)));
    EXPECT_EQ(hex(bytes(listed("twin"))), hex(bytes(changed)));
}


// ---- a scan whose lock was let go, and a rewrite in place meanwhile -------

struct rewrite {
    const char* label;
    const char* gone;  // the record deleted while the scan waits
    bool goeson;       // the scan goes on, and lists the new file; else it ends, saying why
};

void PrintTo(const rewrite& r, std::ostream* os) { *os << r.label; }

constexpr int scanned = 2560;  // one read-ahead block of a scan

const rewrite rewrites[] = {
    {"a record already listed", "r5", false},
    {"the last record read ahead", "r2559", false},
    {"a record not yet read", "r2600", true},
};

// A listing that reads its first block, lets go of its lock, and reads on
// once `meanwhile` (another handle's pass, for the locks another process's)
// is over: every record it listed, and how its scan ended.
std::vector<employee> listedacross(const std::function<void()>& meanwhile, records::error& ended) {
    records::error err;
    auto f = records::datafile::open(records::dataname, err);
    EXPECT_TRUE(f) << err.text();
    std::vector<employee> got;
    if (!f) return got;
    employee e;
    f->rewind();
    for (int i = 0; i < scanned && f->next(e); ++i) got.push_back(e);
    f->release();
    meanwhile();
    while (f->next(e)) got.push_back(e);
    ended = f->scanerror();
    return got;
}

class Rewritten : public Records, public ::testing::WithParamInterface<rewrite> {};

// A listing that has read its first block and let go of its lock; another
// handle (another process, for the locks) deletes a record in place. The
// listing then lists every record once, as in the old file or the new one,
// or ends saying the file was rewritten; never a mixture without a word.
TEST_P(Rewritten, ListingGoesOnRightOrSaysItWasCutShort) {
    const rewrite& c = GetParam();
    const auto old = many(scanned + 200);
    spit(records::dataname, bytes(old));
    fs::create_hard_link(records::dataname, "twin");  // so that the delete rewrites in place
    records::error ended;
    auto got = listedacross(
        [&] {
            auto g = open();
            std::size_t count = 0;
            bool done = false;
            ASSERT_FALSE(records::erase(*g, c.gone, count, done));
            ASSERT_EQ(count, 1u);
        },
        ended);
    auto changed = old;
    changed.erase(std::find_if(changed.begin(), changed.end(),
                               [&](const employee& r) { return records::named(r, c.gone); }));
    if (c.goeson) {
        EXPECT_FALSE(ended) << ended.text();
        EXPECT_TRUE(equal(got, changed)) << got.size() << " records listed";
    } else {
        EXPECT_EQ(ended.text(), "EMP.DAT was rewritten by another program");
        EXPECT_EQ(got.size(), static_cast<std::size_t>(scanned));
    }
}

INSTANTIATE_TEST_SUITE_P(Deleted, Rewritten, ::testing::ValuesIn(rewrites), testing_support::bylabel{});

// Records changed where they lie while the listing waits (another process's
// modify, of the first and of the last record read ahead) move nothing: it
// goes on to the end.
TEST_F(Records, ListingGoesOnOverRecordsModifiedMeanwhile) {
    const auto old = many(scanned + 200);
    spit(records::dataname, bytes(old));
    records::error ended;
    auto got = listedacross(
        [&] {
            auto g = open();
            for (const char* name : {"r0", "r2559"}) {
                bool found = false;
                ASSERT_FALSE(records::change(*g, name, record("Mod", 1, 1), found));
                ASSERT_TRUE(found);
            }
        },
        ended);
    EXPECT_FALSE(ended) << ended.text();
    EXPECT_EQ(got.size(), old.size());
}

}  // namespace
