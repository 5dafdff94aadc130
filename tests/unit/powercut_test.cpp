// Power cuts at every file call of add, modify and delete, played by the
// simulated disk of powercut.hpp while the real menu runs on scripted input,
// in both of its modes. After each cut the program runs again on what the
// disk holds. Each time:
//
// - once the next start has finished what a tail past the records holds, EMP.DAT
//   holds whole records, each one a record the file had or was given, never
//   a mix: not even a record that Modify's write in place tore across a
//   sector boundary;
// - a delete leaves exactly the old content or exactly the new (one that
//   rewrites a hard-linked EMP.DAT in place: once a start has finished what
//   a whole tail was left for);
// - what the user was shown as done is there: the records of every pass
//   after which the menu was drawn again, and a delete whose prompt for
//   another came back;
// - the next run lists exactly EMP.DAT's records, and its next delete removes
//   a Temp.dat left behind and leaves EMP.DAT's records as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console.hpp"
#include "digest.hpp"
#include "empdat.hpp"
#include "labels.hpp"
#include "menu.hpp"
#include "powercut.hpp"
#include "records.hpp"
#include "samples.hpp"
#include "scripted.hpp"
#include "tempdir.hpp"

namespace {

using powercut::mode;
using testing_support::abc;
using testing_support::record;
constexpr std::size_t rec = records::recsize;
const std::string data = records::dataname;
const std::string temp = records::tempname;

// Scripted input a byte at a time, so that it is asked for exactly when the
// program needs it. At each ask it notes what the user has been shown as done
// and what EMP.DAT holds then.
class session final : public testing_support::piped {
public:
    struct mark {
        long calls;         // file calls made before this point
        std::string file;   // EMP.DAT as the program sees it
        bool told;          // the user has been shown it as done
    };

    session(std::string in, powercut::disk& d) : input(std::move(in)), d(d) {}

    std::size_t read(char* buf, std::size_t n) override {
        note(false);
        if (at == input.size() || n == 0) return 0;
        buf[0] = input[at++];
        return 1;
    }

    // The menu drawn again, or a delete's prompt for another: what came
    // before is done.
    void note(bool end) {
        std::size_t menus = count("Your Choice: "), deletes = count("Delete another record(y/n)");
        bool told = end || menus > seenmenus || deletes > seendeletes;
        seenmenus = menus;
        seendeletes = deletes;
        if (marks.empty() || marks.back().calls != d.calls())
            marks.push_back({d.calls(), d.now(data), told});
        else
            marks.back().told = marks.back().told || told;
    }

    std::vector<mark> marks;

private:
    std::size_t count(const std::string& s) const {
        std::size_t k = 0;
        for (std::size_t at = output.find(s); at != std::string::npos; at = output.find(s, at + 1)) ++k;
        return k;
    }

    std::string input;
    powercut::disk& d;
    std::size_t at = 0;
    std::size_t seenmenus = 0, seendeletes = 0;
};

struct cutcase {
    const char* label;
    std::map<std::string, std::string> start;  // the directory before
    std::string input;                          // the whole session, up to key 5
    bool replaces;     // a delete: EMP.DAT is exactly one of its contents
    int tornrounds;    // torn and sector-loss patterns played at each cut, in turn
    bool straddles;    // it writes in place a record that straddles a sector, which a cut tears
    // EMP.DAT has a second name, so that a delete rewrites it in place
    // through a tail past its records: what the disk holds is judged once a
    // start has finished what a whole tail left to do.
    bool linked = false;
    // It adds: on a disk that may grow a file before the data lands, an add
    // not yet told may leave its record as zeros or garbage (one append, which
    // no later pass can tell from a record another program wrote).
    bool appends = false;
};

// n records, every third named Gone, with named records at chosen places.
std::string many(std::size_t n, const std::map<std::size_t, std::string>& named = {}) {
    std::string s;
    s.reserve(n * rec);
    for (std::size_t i = 0; i < n; ++i) {
        auto at = named.find(i);
        s += record(at != named.end() ? at->second : i % 3 ? "Keep" : "Gone", static_cast<int>(i),
                    static_cast<float>(i) + 0.5f);
    }
    return s;
}

// A delete reads and writes 10752 records at a time: two whole scan blocks
// and a partial third, then half a record.
constexpr std::size_t bigcount = 2 * 10752 + 700;
// Record 10 starts at byte 480 and so straddles the first sector boundary;
// record 21674 starts at byte 1040352 (4064 past a page) and straddles a page
// boundary too.
const std::string big = many(bigcount, {{10, "Cid"}, {21674, "Dee"}}) + "half";

const cutcase cases[] = {
    {"first run adds", {}, "1\nAnn 30 1200\ny\nBob 41 950.5\nn\n1\nCid 5 5\nn\n5\n", false, 16,
     false, false, true},
    {"adds ended by the end of input", {{data, abc}}, "1\nAnn 30 1200\ny\nBob 41 950.5\n", false, 16,
     false, false, true},
    {"add over a partial block", {{data, abc + "part"}}, "1\nZoe 20 300\nn\n5\n", false, 16, false, false, true},
    {"adds after several blocks", {{data, big}}, "1\nZoe 20 300\ny\nYan 1 2\nn\n1\nXi 3 4\nn\n5\n",
     false, 2, false, false, true},
    {"modify twice", {{data, abc}}, "3\nAnn\nAmy 31 1300\ny\nBob\nBen 42 960\nn\n5\n", false, 16, false},
    {"modify across a sector", {{data, many(12, {{10, "Cid"}})}}, "3\nCid\nCyd 51 52\nn\n5\n",
     false, 32, true},
    {"modify in the third block", {{data, big}}, "3\nDee\nDot 61 62\nn\n3\nCid\nCal 1 1\nn\n5\n",
     false, 2, true},
    {"delete several matches", {{data, abc}}, "4\nAnn\nn\n5\n", true, 16, false},
    {"delete over a stale Temp.dat", {{data, abc}, {temp, abc + "stale"}},
     "4\nBob\ny\nAnn\nn\n5\n", true, 16, false},
    {"delete across scan blocks", {{data, big}}, "4\nGone\nn\n5\n", true, 2, false},
    {"delete in place", {{data, abc}}, "4\nBob\ny\nAnn\nn\n5\n", true, 16, false, true},
    {"delete in place over a stale Temp.dat", {{data, abc}, {temp, abc + "stale"}}, "4\nAnn\nn\n5\n",
     true, 16, false, true},
    {"delete in place across scan blocks", {{data, big}}, "4\nGone\nn\n5\n", true, 2, false, true},
};

const char* const twin = "twin";

// A start on what the disk holds after the cut, which finishes a rewrite in
// place that a whole tail was left for; then what it leaves.
std::map<std::string, std::string> started(std::map<std::string, std::string> after) {
    testing_support::scripted io("5\n");
    {
        con::console con(io);
        EXPECT_EQ(emp::run(con), 0);
    }
    for (const std::string& name : {data, temp}) {
        if (std::filesystem::exists(name))
            after[name] = testing_support::slurp(name);
        else
            after.erase(name);
    }
    return after;
}

std::string whole(const std::string& f) { return f.substr(0, f.size() / rec * rec); }

// "\n%s %d %.2f" for each whole record, as the listing shows it.
std::string listing(const std::string& f) {
    std::string s;
    for (std::size_t at = 0; at + rec <= f.size(); at += rec) {
        const char* r = f.data() + at;
        std::int32_t age;
        float bs;
        std::memcpy(&age, r + 40, 4);
        std::memcpy(&bs, r + 44, 4);
        char tail[64];
        std::snprintf(tail, sizeof tail, " %d %.2f", age, static_cast<double>(bs));
        s += "\n" + std::string(r, ::strnlen(r, 40)) + tail;
    }
    return s;
}

struct figures {
    long cuts = 0, states = 0, mended = 0, templeft = 0;
};

void PrintTo(const cutcase& c, std::ostream* os) { *os << c.label; }

class Powercut : public ::testing::TestWithParam<cutcase> {
protected:
    // Runs the session with the power going at call n (0: after the last).
    std::vector<session::mark> play(long n, mode m, std::uint64_t seed,
                                    std::map<std::string, std::string>& after) {
        const cutcase& c = GetParam();
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e);
        powercut::disk d(c.start);
        if (c.linked) std::filesystem::create_hard_link(data, twin);
        d.at(n, m, seed);
        session io(c.input, d);
        int status;
        {
            con::console con(io);
            status = emp::run(con);
        }
        if (!d.down()) {
            EXPECT_EQ(status, 0);
            io.note(true);
        }
        EXPECT_EQ(d.down(), n != 0);
        after = d.settle();
        if (c.linked) after = started(after);
        return io.marks;
    }

    // What EMP.DAT may hold after a cut at call n: what it held at each mark
    // from the last the user was told of before n, to the first at or after n.
    static std::vector<std::string> allowed(const std::vector<session::mark>& marks, long n) {
        std::size_t from = 0, to = marks.size() - 1;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            if (n != 0 && marks[i].calls >= n) {
                to = i;
                break;
            }
            if (marks[i].told) from = i;
        }
        std::vector<std::string> v;
        for (std::size_t i = from; i <= to; ++i) v.push_back(marks[i].file);
        return v;
    }

    // What the next start does before anything else: a tail left whole is
    // finished, any other cut off. `after` is then what the directory holds.
    static void recover(std::map<std::string, std::string>& after) {
        {
            records::error err;
            auto f = records::datafile::open(err);
            ASSERT_TRUE(f) << err.text();
            EXPECT_FALSE(f->close()) << "close EMP.DAT";
        }
        after.clear();
        for (const auto& e : std::filesystem::directory_iterator("."))
            after[e.path().filename().string()] = testing_support::slurp(e.path().string());
    }

    // Record by record: each whole one as in one of the allowed contents, but
    // for the last one of an add not yet told where `grown` (a disk that
    // grows a file before its data lands); a trailing part is no record, and
    // the next pass writes over it.
    // Returns how many records come before the first such one.
    static std::size_t byrecord(const std::string& got, const std::vector<std::string>& ok, bool grown) {
        std::size_t lo = SIZE_MAX, hi = 0;
        for (const auto& f : ok) lo = std::min(lo, f.size() / rec), hi = std::max(hi, f.size() / rec);
        std::size_t n = got.size() / rec;
        EXPECT_TRUE(n >= lo && n <= hi) << n << " records, not " << lo << " to " << hi;
        auto same = [&](std::size_t at, std::size_t len) {
            for (const auto& f : ok)
                if (f.size() >= at + len && got.compare(at, len, f, at, len) == 0) return true;
            return false;
        };
        std::size_t sure = n;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t at = k * rec;
            if (same(at, rec)) continue;
            if (grown && k >= lo) {
                sure = std::min(sure, k);
                continue;
            }
            ADD_FAILURE() << "record " << k << " is none of those it may be: "
                          << testing_support::hex(got.substr(at, rec));
        }
        return sure;
    }

    // The program again, on what the disk holds: a listing, an add and a
    // delete of what it added, and exit.
    // The records from `sure` on may be those of adds that never landed,
    // which the listing shows as it can.
    static void rerun(const std::map<std::string, std::string>& after, std::size_t sure) {
        auto at = after.find(data);
        std::string f = at == after.end() ? std::string() : at->second;
        testing_support::scripted io("2\n\n1\nZed 7 7\nn\n4\nZed\nn\n5\n");
        int status;
        {
            con::console con(io);
            status = emp::run(con);
        }
        EXPECT_EQ(status, 0);
        bool junk = sure < f.size() / rec;
        std::string shown = listing(junk ? f.substr(0, sure * rec) : f);
        EXPECT_NE(io.output.find("Your Choice: 2" + shown + (junk ? "" : "1. Add Record")), std::string::npos)
            << "the listing is not that of EMP.DAT's " << f.size() / rec << " records";
        EXPECT_EQ(io.output.find("Nothing deleted"), std::string::npos) << io.output;
        EXPECT_FALSE(std::filesystem::exists(temp)) << "Temp.dat is still there";
        std::string now = testing_support::slurp(data);
        EXPECT_TRUE(now == whole(f)) << "EMP.DAT is " << now.size() << " bytes, not the "
                                     << whole(f).size() << " of its whole records";
    }
};

TEST_P(Powercut, EveryCallEveryModeLeavesOldOrNewAndKeepsWhatWasTold) {
    const cutcase& c = GetParam();
    testing_support::tempdir dir;
    std::map<std::string, std::string> after;
    const std::vector<session::mark> clean = play(0, mode::drop, 0, after);
    ASSERT_FALSE(HasFailure());
    const long calls = clean.back().calls;
    ASSERT_GT(calls, 0);

    figures fig;
    std::set<std::uint64_t> seen;  // states the program has been run again on
    for (long n = 1; n <= calls + 1; ++n) {
        long at = n > calls ? 0 : n;  // and once after the last call
        for (int round = 0; round <= c.tornrounds; ++round) {
            mode m = round == 0 ? mode::drop : round % 2 ? mode::torn : mode::sectors;
            std::uint64_t seed = static_cast<std::uint64_t>(n) * 1000 + static_cast<std::uint64_t>(round);
            SCOPED_TRACE(std::string(c.label) + ", power cut at call " + std::to_string(n) +
                         (m == mode::drop    ? ", unsynced dropped"
                          : m == mode::torn ? ", torn, seed " + std::to_string(seed)
                                            : ", sectors lost, seed " + std::to_string(seed)));
            play(at, m, seed, after);
            ++fig.cuts;
            const std::string cut = after.count(data) ? after[data] : std::string();
            recover(after);
            const std::vector<std::string> ok = allowed(clean, at);
            auto f = after.find(data);
            std::string got = f == after.end() ? std::string() : f->second;
            if (got != cut) ++fig.mended;
            bool exact = std::find(ok.begin(), ok.end(), got) != ok.end();
            // A tail's head goes over a trailing partial block, which is no
            // record, and where the size may land before the data, a head
            // that never landed is a partial block of garbage: the records
            // are exact.
            if (!exact)
                exact = std::any_of(ok.begin(), ok.end(), [&](const std::string& o) {
                    return whole(got) == whole(o) && got.size() < whole(o).size() + rec;
                });
            if (m == mode::drop || c.replaces) {
                EXPECT_TRUE(exact) << "EMP.DAT is " << got.size() << " bytes, none of the "
                                   << ok.size() << " contents it may have";
            }
            std::size_t sure = got.size() / rec;
            if (!exact) sure = byrecord(got, ok, m == mode::sectors && c.appends);
            if (after.count(temp)) ++fig.templeft;

            std::uint64_t h = 0;
            for (const auto& [name, bytes] : after)
                h = h * 31 + (testing_support::digest(name) ^ testing_support::digest(bytes));
            if (seen.insert(h).second) {
                ++fig.states;
                rerun(after, sure);
            }
            if (HasFailure()) return;
        }
    }
    std::cout << "[ figures  ] " << c.label << ": " << calls << " calls, " << fig.cuts
              << " cuts, " << fig.states << " states run again, " << fig.templeft
              << " with Temp.dat left, " << fig.mended << " written again at start\n";
    // Only Modify writes in place; where a record it writes straddles a
    // sector, some cut tore it, and the start after wrote it whole.
    if (c.straddles) {
        EXPECT_GT(fig.mended, 0) << "no cut left a write in place for the start to finish";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, Powercut, ::testing::ValuesIn(cases), testing_support::bylabel{});

}  // namespace
