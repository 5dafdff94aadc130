// What finishes a cut pass is never taken from bytes that records can hold:
// the program's own leftover tails stored as whole records, a trailer
// without its head, numbers that would overflow, records another program
// appended after a leftover tail, a head at a place it does not name; and
// a reader who may only read is shown what the finished pass will give, or
// the old records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "faults.hpp"
#include "killed.hpp"
#include "powercut.hpp"
#include "records_fixture.hpp"
#include "tail.hpp"

namespace {

using namespace records_fixture;
constexpr std::size_t rec = records::recsize;

class Forged : public Records {
protected:
    void TearDown() override {
        killed::off();
        Records::TearDown();
    }
};

std::vector<employee> listed(std::string* why = nullptr) {
    records::error err;
    auto f = records::datafile::open(err);
    std::vector<employee> v;
    if (!f) {
        if (why) *why = err.text();
        return v;
    }
    employee e;
    f->rewind();
    while (f->next(e)) v.push_back(e);
    if (why) *why = f->scanerror() ? f->scanerror().text() : "";
    return v;
}

// A pass over a file of `old`, hard-linked so that a delete or an import
// rewrites it in place.
struct cutpass {
    const char* label;
    std::function<void(records::datafile&)> run;
};

const std::vector<cutpass>& passes() {
    static const std::vector<cutpass> v = {
        {"a delete in place",
         [](records::datafile& f) {
             std::size_t n = 0;
             bool done = false;
             records::erase(f, "r1", n, done);
         }},
        {"an import in place",
         [](records::datafile& f) {
             std::vector<employee> recs;
             for (int i = 0; i < 4; ++i) recs.push_back(record("new" + std::to_string(i), i, 1));
             bool done = false;
             records::appendall(f, recs, done);
         }},
        {"a modify",
         [](records::datafile& f) {
             bool found = false;
             records::change(f, "r2", record("Zed", 9, 9), found);
         }},
    };
    return v;
}

// EMP.DAT as each pass leaves it when killed at each of its calls.
std::vector<std::string> cuts(const std::vector<employee>& old, const cutpass& p) {
    std::vector<std::string> v;
    for (long n = 1; n < 200; ++n) {
        fs::remove("twin");
        spit(records::dataname, bytes(old));
        fs::create_hard_link(records::dataname, "twin");
        {
            records::error err;
            auto f = records::datafile::open(err);
            EXPECT_TRUE(f) << err.text();
            killed::from(n);
            p.run(*f);
        }
        bool spent = killed::count < n;
        killed::off();
        v.push_back(slurp(records::dataname));
        if (spent) break;
    }
    fs::remove("twin");
    return v;
}

// The bytes the program leaves past the records when killed, stored as whole
// records at the same place (all of them, padded, and each run of whole
// blocks from their start): a file of whole records is its records, every
// one listed, and an add goes after them all.
TEST_F(Forged, LeftoverTailsStoredAsRecordsAreRecords) {
    const auto old = many(6);
    const std::string front = bytes(old);
    std::set<std::string> files;
    for (const cutpass& p : passes())
        for (const std::string& cut : cuts(old, p)) {
            if (cut.size() <= front.size()) continue;
            std::string past = cut.substr(front.size());
            std::string padded = past + std::string((rec - past.size() % rec) % rec, '\0');
            for (std::size_t n = rec; n <= padded.size(); n += rec) files.insert(front + padded.substr(0, n));
        }
    ASSERT_GT(files.size(), 20u) << "too few leftovers";
    const employee added = record("Added", 1, 1);
    for (const std::string& file : files) {
        SCOPED_TRACE(std::to_string(file.size() / rec) + " records");
        spit(records::dataname, file);
        std::string why;
        EXPECT_EQ(hex(bytes(listed(&why))), hex(file));
        EXPECT_EQ(why, "");
        auto f = open();
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->append(added));
        EXPECT_FALSE(f->close());
        EXPECT_EQ(hex(slurp(records::dataname)), hex(file + bytes(std::vector<employee>{added})));
    }
}

// A partial block another program left after whole records, of any length
// (8 and 40 past them among them, where a tail would leave the size) and
// whatever it holds, is no tail: every record before it is listed, and an add
// goes after them, over the partial block.
TEST_F(Forged, PartialBlockAfterRecordsKeepsEveryRecord) {
    const auto old = many(4);
    const employee added = record("Added", 1, 1);
    for (std::size_t k = 1; k < rec; ++k)
        for (char fill : {'\0', 'K', '\xff'}) {
            SCOPED_TRACE(std::to_string(k) + " bytes of " + std::to_string(static_cast<int>(fill)));
            spit(records::dataname, bytes(old) + std::string(k, fill));
            std::string why;
            EXPECT_EQ(hex(bytes(listed(&why))), hex(bytes(old)));
            EXPECT_EQ(why, "");
            auto f = open();
            ASSERT_TRUE(f);
            EXPECT_FALSE(f->append(added));
            EXPECT_FALSE(f->close());
            EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(old) + bytes(std::vector<employee>{added})));
        }
}

// A sealed trailer is taken only with its head: trailers another program put
// after records, one saying new records are ready and one that they are being
// built, both naming a place that holds no head, are never applied; the one
// that ends the file is told, once, as a tail that cannot be right.
TEST_F(Forged, TrailerWithoutItsHeadIsNeverApplied) {
    const auto old = many(10);
    std::string file = bytes(old);
    const std::int64_t head = static_cast<std::int64_t>(file.size());
    file += std::string(40, 'x');                                   // no head
    file += bytes(std::vector<employee>{record("Evil", 6, 6)});    // at 520
    file.resize(952 - 352, '\0');
    records::trailer b{}, a{};
    b.salt = a.salt = 77;
    b.recend = a.recend = head;
    b.kind = records::building;
    a.kind = records::ready;
    a.from = 0;
    a.length = static_cast<std::int64_t>(rec);
    a.payload = head + 40;
    records::seal(a);
    records::seal(b);
    file.append(reinterpret_cast<const char*>(&b), sizeof b);
    file.resize(952 - 160, '\0');
    file.append(reinterpret_cast<const char*>(&a), sizeof a);
    ASSERT_EQ(file.size() % rec, 40u);
    spit(records::dataname, file);
    auto got = listed();
    ASSERT_GE(got.size(), old.size());
    EXPECT_EQ(hex(bytes(std::vector<employee>(got.begin(), got.begin() + 10))), hex(bytes(old)));
    EXPECT_EQ(hex(slurp(records::dataname)), hex(file)) << "changed";
    badtails = 1;
    ASSERT_EQ(badtold.size(), 1u);
    EXPECT_EQ(badtold[0], "EMP.DAT ends in a recovery tail that cannot be right; it is passed over, and the "
                          "file is read as it stands");
}

// Modify's sealed trailer after records, its head not there: no tail, and
// the file is its whole records as it stands. It is told once for the
// handle however often the tail is looked at (the open, a listing, an add
// over the partial block, a listing again), and stops none of them.
TEST_F(Forged, ModifyTrailerWithoutItsHeadIsToldOnceAndStopsNoPass) {
    const auto old = many(5);
    std::string file = bytes(old) + std::string(40, 'x');
    records::trailer t{};
    t.salt = 9;
    t.recend = static_cast<std::int64_t>(bytes(old).size());
    t.kind = records::modifying;
    t.from = 0;
    t.was = old[0];
    t.now = record("Evil", 6, 6);
    records::seal(t);
    file.append(reinterpret_cast<const char*>(&t), sizeof t);
    ASSERT_EQ(file.size() % rec, 8u);
    spit(records::dataname, file);
    const std::string whole = file.substr(0, file.size() / rec * rec);
    auto f = open();
    ASSERT_TRUE(f);
    EXPECT_EQ(hex(bytes(scan(*f))), hex(whole));
    const employee added = record("Added", 1, 1);
    EXPECT_FALSE(f->append(added));
    EXPECT_EQ(hex(bytes(scan(*f))), hex(whole + bytes(std::vector<employee>{added})));
    EXPECT_FALSE(f->close());
    badtails = 1;
    EXPECT_EQ(badtold.size(), 1u);
}

// A whole rewrite tail whose ready trailer is sealed but whose numbers are
// near 2^63: no overflow, never applied, and the records before it are used
// (the building trailer holds: the old records); told as a tail that cannot
// be right.
TEST_F(Forged, TrailerWithOverflowingNumbersIsNotTaken) {
    const auto old = many(3);
    std::string file = bytes(old);
    const std::int64_t r = static_cast<std::int64_t>(file.size());
    const std::int64_t end = r + records::spanfor(200, r);
    records::tailhead hd = records::headfor(r, 5, end);
    file.append(reinterpret_cast<const char*>(&hd), sizeof hd);
    records::trailer b{}, a{};
    b.salt = a.salt = 5;
    b.recend = a.recend = r;
    b.kind = records::building;
    a.kind = records::ready;
    for (std::int64_t big : {std::numeric_limits<std::int64_t>::max() - 7, std::int64_t{1} << 62}) {
        a.from = 0;
        a.length = big / 48 * 48;
        a.payload = big;
        records::seal(a);
        records::seal(b);
        std::string f = file;
        f.resize(static_cast<std::size_t>(end) - sizeof b, '\0');
        f.append(reinterpret_cast<const char*>(&b), sizeof b);
        f.resize(static_cast<std::size_t>(end) + records::readystep - sizeof a, '\0');
        f.append(reinterpret_cast<const char*>(&a), sizeof a);
        spit(records::dataname, f);
        std::string why;
        EXPECT_EQ(hex(bytes(listed(&why))), hex(bytes(old)));
        EXPECT_EQ(why, "");
        EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(old)));
        ++badtails;  // the ready trailer, on each file's open
        EXPECT_EQ(badtold.size(), badtails);
    }
}

// Records another program appended after a leftover tail: the pass says so
// in one line and changes nothing, never cuts them.
TEST_F(Forged, RecordsAppendedAfterALeftoverTailAreNeverCut) {
    const auto old = many(6);
    int tried = 0;
    for (const cutpass& p : passes())
        for (const std::string& cut : cuts(old, p)) {
            if (cut.size() % rec == 0) continue;  // no tail left
            ++tried;
            SCOPED_TRACE(std::string(p.label) + ", " + std::to_string(cut.size()) + " bytes");
            const std::string file = cut + bytes(std::vector<employee>{record("Appended", 1, 1)});
            spit(records::dataname, file);
            std::string why;
            listed(&why);
            EXPECT_NE(why.find("written after the tail of a pass cut short"), std::string::npos) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos);
            EXPECT_EQ(hex(slurp(records::dataname)), hex(file)) << "changed";
        }
    EXPECT_GT(tried, 3);
}

// A head whose own offset is not where it lies (a head of another pass, kept
// in a record) is passed over: the tail's own head further back is the one
// that says where the records end.
TEST_F(Forged, HeadAtAPlaceItDoesNotNameIsPassedOver) {
    const auto old = many(3);
    std::string file = bytes(old);
    const std::int64_t r = static_cast<std::int64_t>(file.size());
    const std::int64_t end = r + 40 + 5 * 48;  // a span the set holds
    ASSERT_EQ(records::spanfor(end - r, r), end - r);
    records::tailhead own = records::headfor(r, 1, end), other = records::headfor(0, 2, end);
    file.append(reinterpret_cast<const char*>(&own), sizeof own);
    file.resize(static_cast<std::size_t>(end - 40 - 2 * 48), '\0');
    file.append(reinterpret_cast<const char*>(&other), sizeof other);
    file.resize(static_cast<std::size_t>(end), '\0');  // its trailer never landed
    spit(records::dataname, file);
    EXPECT_EQ(hex(bytes(listed())), hex(bytes(old)));
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(old)));
}

// A rewrite's room, from every place in a gridsector and at sizes from a
// few records to a million: there is one, little more than asked, its
// trailers cross no point where a sector's end is a record's; and a head
// whose growth to it never landed (zeros up to that end) is found again by
// the length alone, the file cut back to its records.
TEST_F(Forged, EveryRewriteRoomIsFoundAgainByItsHead) {
    const std::int64_t r = static_cast<std::int64_t>(rec);
    auto crosses = [](std::int64_t a, std::int64_t b) { return (b - 1) / 1536 > a / 1536; };
    for (std::int64_t k = 0; k < 32; ++k)
        for (std::int64_t need : {std::int64_t{200}, std::int64_t{1000}, 600 * r, 100003 * r, 1000000 * r}) {
            const std::int64_t records = (32 + k) * r;
            SCOPED_TRACE(std::to_string(records) + " bytes of records, room for " + std::to_string(need));
            const std::int64_t span = records::spanfor(need, records);
            ASSERT_GE(span, need);
            EXPECT_LE(span, need + need / 16 + 16 * r);
            const std::int64_t end = records + span;
            EXPECT_EQ(end % r, records::rewriteresidue);
            EXPECT_FALSE(crosses(end - 160, end));
            EXPECT_FALSE(crosses(end + records::readystep - 160, end + records::readystep));
            if (need > 1000) continue;  // the file below: its small sizes only
            std::string file = bytes(many(static_cast<int>(records / r)));
            records::tailhead hd = records::headfor(records, 3, end);
            file.append(reinterpret_cast<const char*>(&hd), sizeof hd);
            file.resize(static_cast<std::size_t>(end), '\0');
            spit(records::dataname, file);
            EXPECT_EQ(listed().size(), static_cast<std::size_t>(records / r));
            EXPECT_EQ(static_cast<std::int64_t>(slurp(records::dataname).size()), records);
        }
}

// ---- a reader who may only read ------------------------------------------------

// Opens for update are refused as a file system mounted read-only (or a
// permission) refuses them.
namespace readonly {
// A code the platform's backend gives for that, whatever its numbers are.
inline int codefor(bool (*is)(int)) {
    for (int c = 1; c < 100000; ++c)
        if (is(c)) return c;
    return 0;
}
inline int code = 0;
constexpr files::ops table = [] {
    files::ops o = files::native;
    o.openrw = [](const char*, files::handle&) { return code; };
    return o;
}();
}  // namespace readonly

// A delete in place (and an import) of a file of 6,000 records, killed at
// each call: a reader who may only read, on a read-only mount or by
// permission, lists what the next pass that may write leaves (the new
// records once the tail is ready, else the old), with the lock let go and
// taken again midway; never an error.
TEST_F(Forged, ReaderWhoMayOnlyReadSeesOldOrNew) {
    const auto old = many(6000);
    const int mount = readonly::codefor(files::readonlyfs), denied = readonly::codefor(files::denied);
    ASSERT_NE(mount, 0);
    ASSERT_NE(denied, 0);
    for (int code : {mount, denied})
        for (const cutpass& p : passes()) {
            int midway = 0;
            for (const std::string& cut : cuts(old, p)) {
                SCOPED_TRACE(std::string(p.label) + (code == mount ? ", read-only mount" : ", read only") +
                             ", " + std::to_string(cut.size()) + " bytes");
                spit(records::dataname, cut);
                readonly::code = code;
                records::faults::layer(&readonly::table);
                std::vector<employee> seen;
                std::string why;
                {
                    records::error err;
                    auto f = records::datafile::open(err);
                    ASSERT_TRUE(f) << err.text();
                    employee e;
                    f->rewind();
                    while (f->next(e)) {
                        seen.push_back(e);
                        if (seen.size() == 3000) f->release();
                    }
                    if (f->scanerror()) why = f->scanerror().text();
                }
                records::faults::layer(nullptr);
                EXPECT_EQ(why, "");
                EXPECT_EQ(slurp(records::dataname), cut) << "a reader changed the file";
                auto finished = listed();
                if (bytes(finished) != bytes(old)) ++midway;
                EXPECT_TRUE(bytes(seen) == bytes(finished))
                    << seen.size() << " records seen, " << finished.size() << " once finished";
            }
            EXPECT_GT(midway, 0) << p.label << ": no cut left the new records";
        }
}

// The kill point at which a delete of `name` in place of the file `from`
// leaves its whole tail (the new records ready): 0 where none does.
long readyat(const std::string& from, const std::string& name) {
    for (long n = 1; n < 200; ++n) {
        fs::remove("twin");
        spit(records::dataname, from);
        fs::create_hard_link(records::dataname, "twin");
        {
            records::error err;
            auto f = records::datafile::open(err);
            killed::from(n);
            std::size_t count = 0;
            bool done = false;
            records::erase(*f, name, count, done);
        }
        bool spent = killed::count < n;
        killed::off();
        std::string cut = slurp(records::dataname);
        if (spent) break;
        // Ready: the next start finishes it rather than cut it off.
        if (cut.size() % rec != 0 && listed().size() * rec < from.size()) return n;
    }
    return 0;
}

// A reader who may only read, shown a rewrite's whole tail, lets its lock
// go; meanwhile another emp finishes that rewrite and leaves another one's
// whole tail. The records it read are where they were, but the tail is
// another's (its salt): the listing ends saying so, never goes on in the
// first tail's places.
TEST_F(Forged, ReaderToldWhenTheTailIsAnothers) {
    const auto old = many(6000);
    auto first = old, second = old;
    first.erase(first.begin() + 5000);
    second = first;
    second.erase(second.begin() + 5499);
    const long one = readyat(bytes(old), "r5000"), two = readyat(bytes(first), "r5500");
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    fs::remove("twin");
    spit(records::dataname, bytes(old));
    fs::create_hard_link(records::dataname, "twin");
    {
        records::error err;
        auto f = records::datafile::open(err);
        killed::from(one);
        std::size_t count = 0;
        bool done = false;
        records::erase(*f, "r5000", count, done);
    }
    killed::off();
    readonly::code = readonly::codefor(files::denied);
    records::faults::layer(&readonly::table);
    records::error err;
    auto reader = records::datafile::open(err);
    records::faults::layer(nullptr);
    ASSERT_TRUE(reader) << err.text();
    std::vector<employee> seen;
    employee e;
    reader->rewind();
    while (seen.size() < records::datafile::scanrecs() && reader->next(e)) seen.push_back(e);
    reader->release();
    {
        auto g = records::datafile::open(err);  // finishes the first
        ASSERT_TRUE(g);
        killed::from(two);
        std::size_t count = 0;
        bool done = false;
        records::erase(*g, "r5500", count, done);
    }
    killed::off();
    ASSERT_NE(slurp(records::dataname).size() % rec, 0u) << "the second tail is not there";
    while (reader->next(e)) seen.push_back(e);
    if (reader->scanerror()) {
        EXPECT_NE(reader->scanerror().text().find("rewritten by another program"), std::string::npos);
    } else {
        EXPECT_TRUE(bytes(seen) == bytes(first) || bytes(seen) == bytes(second))
            << seen.size() << " records, a mixture";
    }
}

// A modify of files whose records end where its 200 bytes would cross a
// point every 1,536 bytes (its head then goes first, synced, and its
// trailer past that point), killed at each call and cut by the power at
// each call, torn and with sectors lost: the next start leaves the old
// record or the new one, and whole records.
TEST_F(Forged, ModifyWhoseTailWouldCrossAGridsector) {
    const employee now = record("Zed", 9, 9);
    for (int n : {28, 29, 30, 31}) {
        const auto old = many(n);
        auto changed = old;
        changed[2] = now;
        cutpass modify{"a modify", [&](records::datafile& f) {
                           bool found = false;
                           records::change(f, "r2", now, found);
                       }};
        int tails = 0;
        for (const std::string& cut : cuts(old, modify)) {
            SCOPED_TRACE(std::to_string(n) + " records, killed at " + std::to_string(cut.size()) + " bytes");
            if (cut.size() % rec != 0) ++tails;
            spit(records::dataname, cut);
            auto got = bytes(listed());
            EXPECT_TRUE(got == bytes(old) || got == bytes(changed));
            EXPECT_EQ(slurp(records::dataname), got);
        }
        EXPECT_GT(tails, 0);
        for (long at = 1; at < 30; ++at)
            for (std::uint64_t seed = 0; seed < 32; ++seed) {
                SCOPED_TRACE(std::to_string(n) + " records, power cut at call " + std::to_string(at) +
                             ", seed " + std::to_string(seed));
                bool down = false;
                {
                    powercut::disk d({{records::dataname, bytes(old)}});
                    d.at(at, seed % 2 ? powercut::mode::torn : powercut::mode::sectors, seed);
                    {
                        records::error err;
                        auto f = records::datafile::open(err);
                        if (f) modify.run(*f);
                    }
                    down = d.down();
                    d.settle();
                }
                auto got = bytes(listed());
                EXPECT_TRUE(got == bytes(old) || got == bytes(changed)) << got.size() << " bytes";
                if (!down || HasFailure()) break;
            }
    }
}

// ---- Modify's replay ------------------------------------------------------------

// A Modify tail left whole with its record half written: the next start
// writes the record whole, then cuts the tail off. A power cut anywhere in
// that, on a disk that loses any unsynced sector and may keep the cut
// without the write, leaves the record old or new, never the mix.
TEST_F(Forged, ReplayedModifyIsOnDiskBeforeTheTailIsCut) {
    const auto old = many(12);
    const employee now = record("Zed", 9, 9);
    std::string whole;
    {
        cutpass modify{"a modify", [&](records::datafile& f) {
                           bool found = false;
                           records::change(f, "r10", now, found);
                       }};
        for (const std::string& c : cuts(old, modify))
            if (c.size() % rec == records::modifyresidue && c.compare(0, bytes(old).size(), bytes(old)) == 0)
                whole = c;
    }
    ASSERT_FALSE(whole.empty()) << "no cut left a whole tail";
    std::string mixed = whole;
    const std::size_t at = 10 * rec;
    std::memcpy(mixed.data() + at, &now, rec / 2);
    auto fine = [&](const std::string& f) {
        std::string r = f.substr(at, rec);
        return r == bytes(std::vector<employee>{old[10]}) || r == bytes(std::vector<employee>{now});
    };
    int cuts = 0;
    for (long n = 1; n < 40; ++n)
        for (std::uint64_t seed = 0; seed < 8; ++seed) {
            SCOPED_TRACE("power cut at call " + std::to_string(n) + ", seed " + std::to_string(seed));
            std::map<std::string, std::string> after;
            bool down = false;
            {
                powercut::disk d({{records::dataname, mixed}});
                d.at(n, powercut::mode::sectors, seed);
                {
                    records::error err;
                    auto f = records::datafile::open(err);
                    if (f) f->close();
                }
                down = d.down();
                after = d.settle();
            }
            if (!down) break;
            ++cuts;
            listed();  // the start after, which finishes what is left
            std::string f = slurp(records::dataname);
            ASSERT_GE(f.size(), at + rec);
            EXPECT_TRUE(fine(f)) << hex(f.substr(at, rec));
            if (HasFailure()) return;
        }
    EXPECT_GT(cuts, 8);
}

}  // namespace
