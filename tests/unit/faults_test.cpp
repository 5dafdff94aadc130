// Every I/O call that add, modify and delete make on the data files is made to
// fail in turn, through the records layer's failure points, while the real
// menu runs on scripted input. Each time, EMP.DAT must be exactly as before the
// operation or exactly as after it, the failure must have been told in a
// message, and the program must go on working.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "console.hpp"
#include "calls.hpp"
#include "faults.hpp"
#include "menu.hpp"
#include "empdat.hpp"
#include "labels.hpp"
#include "layers.hpp"
#include "records.hpp"
#include "samples.hpp"
#include "scripted.hpp"
#include "tempdir.hpp"

namespace {

using testing_support::abc;
using testing_support::record;
using testing_support::slurp;
using testing_support::spit;

// Scripted input handed over a byte at a time, so that input is asked for
// exactly when the program needs it: the fault is armed when the operation's
// first line is asked for, and disarmed when the line after it is.
//
// With `shortly`, the point-th call instead comes back short if it is a
// write, and the one after it fails when `thenfail` is set.
class probe final : public testing_support::piped {
public:
    probe(std::string in, std::size_t from, std::size_t to, long point, bool shortly = false,
          bool thenfail = false)
        : input(std::move(in)), from(from), to(to), point(point), shortly(shortly),
          thenfail(thenfail) {}

    std::size_t read(char* buf, std::size_t n) override {
        if (at == input.size() || n == 0) return 0;
        if (at == from) {
            if (shortly) {
                records::faults::shorten(point);
                records::faults::arm(thenfail ? point + 1 : 0);
            } else {
                records::faults::arm(point);
            }
            mark = output.size();
        }
        if (at == to) {
            hit = point > 0 && records::faults::calls() >= point;
            cut = records::faults::shortened();
            records::faults::arm(0);
            records::faults::shorten(0);
            file = slurp(records::dataname);
            templeft = std::filesystem::exists(records::tempname);
            told = output.substr(mark);
        }
        buf[0] = input[at++];
        return 1;
    }

    std::string input;
    std::size_t from, to;
    long point;
    bool shortly, thenfail;
    std::size_t at = 0, mark = 0;
    bool hit = false, cut = false, templeft = false;
    std::string file;    // EMP.DAT once the operation is over
    std::string told;    // what the operation showed
};

struct opcase {
    const char* label;
    std::string start;  // EMP.DAT before
    std::string op;     // the operation's input, from its menu key to its last answer
    // EMP.DAT has a second name, twin, so that a delete rewrites it in place
    // through a tail past its records; what a failure leaves is judged once
    // the next pass has finished what the tail left to do.
    bool linked = false;
};

const char* const twin = "twin";

std::string many(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += record(i % 3 ? "Keep" : "Gone", static_cast<int>(i), 1.5f);
    return s;
}

// Only the last record but one matches: a long run is copied as it is.
std::string late(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += record(i + 2 == n ? "Gone" : "Keep", static_cast<int>(i), 1.5f);
    return s;
}

const opcase cases[] = {
    {"add to an empty file", "", "1\nZoe 20 300\nn\n"},
    {"add over a partial block", abc + "part", "1\nZoe 20 300\nn\n"},
    {"modify the first of two", abc, "3\nAnn\nCid 50 77.25\nn\n"},
    {"modify a name not there", abc, "3\nNobody\nn\n"},
    {"delete every match", abc, "4\nAnn\nn\n"},
    {"delete a name not there", abc, "4\nNobody\nn\n"},
    {"delete across scan batches", many(25000) + "tail", "4\nGone\nn\n"},
    {"delete late in a file of several batches", late(24000), "4\nGone\nn\n"},
    {"delete in place", abc, "4\nAnn\nn\n", true},
    {"delete in place across scan batches", many(25000) + "tail", "4\nGone\nn\n", true},
};

// Whether this platform and file system count a file's names.
bool linkscounted() {
    testing_support::tempdir dir;
    spit("one", "");
    std::filesystem::create_hard_link("one", "two");
    files::handle h = files::none;
    std::int64_t n = 0;
    if (files::native.openrw("one", h)) return false;
    int e = files::native.links(h, n);
    files::native.close(h);
    return !e && n == 2;
}

// A line the menu takes as no choice: it is there for a failed sync's "press
// a key", which would otherwise take the next menu choice.
const std::string spacer = "\n";
const std::string later = "1\nLater 1 2\nn\n" + spacer + "2\n\n5\n";

struct outcome {
    int status;
    probe p;
};

// kernelcopy false: the file system cannot copy inside the kernel, and the
// copy goes through memory. shortly: the call at point, if a write, comes
// back short instead of failing (and thenfail: the call after it fails).
outcome run(const opcase& c, long point, bool kernelcopy = true, bool shortly = false,
            bool thenfail = false) {
    namespace layers = testing_support::layers;
    layers::reset();
    layers::kernelcopy = kernelcopy;
    records::faults::layer(&layers::watched);
    spit(records::dataname, c.start);
    std::filesystem::remove(records::tempname);
    std::filesystem::remove(twin);
    if (c.linked) std::filesystem::create_hard_link(records::dataname, twin);
    std::string in = c.op + spacer + later;
    outcome o{0, probe(in, 0, c.op.size() + spacer.size(), point, shortly, thenfail)};
    {
        con::console con(o.p);
        o.status = emp::run(con);
    }
    records::faults::arm(0);
    records::faults::layer(nullptr);
    return o;
}

void PrintTo(const opcase& c, std::ostream* os) { *os << c.label; }

class Faults : public ::testing::TestWithParam<opcase> {};

void eachpoint(const opcase& c, bool kernelcopy);

TEST_P(Faults, EachFailurePointLeavesBeforeOrAfterAndIsTold) {
    if (GetParam().linked && !linkscounted()) GTEST_SKIP() << "no count of a file's names here";
    for (bool kernelcopy : {true, false}) eachpoint(GetParam(), kernelcopy);
}

// EMP.DAT as the operation left it: as the probe saw it, or for a delete in
// place, as the next pass found it once it had finished the rewrite (the
// file without the later add); and whether a Temp.dat was left.
std::string left(const opcase& c, const probe& p, bool& templeft) {
    templeft = p.templeft;
    if (!c.linked) return p.file;
    templeft = std::filesystem::exists(records::tempname);
    EXPECT_TRUE(std::filesystem::equivalent(records::dataname, twin)) << "EMP.DAT split from its twin";
    std::string now = slurp(records::dataname);
    const std::string add = record("Later", 1, 2);
    if (now.size() < add.size() || now.compare(now.size() - add.size(), add.size(), add) != 0) return now;
    now.resize(now.size() - add.size());
    // The add wrote over the old file's trailing partial block.
    bool old = now == c.start.substr(0, c.start.size() / records::recsize * records::recsize);
    return old ? c.start : now;
}

void eachpoint(const opcase& c, bool kernelcopy) {
    SCOPED_TRACE(kernelcopy ? "copies in the kernel" : "copies through memory");
    testing_support::tempdir dir;
    outcome clean = run(c, 0, kernelcopy);
    ASSERT_EQ(clean.status, 0);
    const std::string& after = clean.p.file;
    const std::string eio = ": " + files::text(files::ioerror);
    ASSERT_EQ(clean.p.told.find(eio), std::string::npos) << clean.p.told;

    long point = 1;
    for (;; ++point) {
        SCOPED_TRACE(std::string(c.label) + ", failure point " + std::to_string(point));
        outcome o = run(c, point, kernelcopy);
        if (!o.p.hit) break;
        EXPECT_EQ(o.status, 0);
        bool templeft;
        const std::string got = left(c, o.p, templeft);
        EXPECT_TRUE(got == c.start || got == after)
            << "EMP.DAT is " << got.size() << " bytes, neither the old " << c.start.size()
            << " nor the new " << after.size();
        // A rewrite in place makes no Temp.dat at all.
        EXPECT_FALSE(templeft);
        // One line that says what failed and why.
        auto at = o.p.told.find(eio);
        EXPECT_NE(at, std::string::npos) << "nothing told: " << o.p.told;
        if (at != std::string::npos) {
            EXPECT_NE(o.p.told.rfind('\n', at), std::string::npos);
        }

        // The program goes on: a later add lands after whatever is there, and
        // the listing shows it.
        std::string whole = got.substr(0, got.size() / records::recsize * records::recsize);
        EXPECT_EQ(slurp(records::dataname), whole + record("Later", 1, 2));
        EXPECT_NE(o.p.output.find("\nLater 1 2.00", o.p.to), std::string::npos);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(point, 1) << "no I/O call was made";
    std::cout << "[ figures  ] " << c.label << (kernelcopy ? "" : ", no kernel copy") << ": "
              << point - 1 << " failure points\n";
}

// A write that comes back short is carried on from where it stopped; when
// the call after it fails, what the short write got out is undone: a half
// record written in place is put back as it was, a half appended one cut
// back, so the file holds the old records (less a trailing partial block,
// which is no record) or the new ones.
TEST_P(Faults, EachShortWriteIsCarriedOnOrUndone) {
    const opcase& c = GetParam();
    if (c.linked && !linkscounted()) GTEST_SKIP() << "no count of a file's names here";
    testing_support::tempdir dir;
    outcome clean = run(c, 0);
    ASSERT_EQ(clean.status, 0);
    const std::string& after = clean.p.file;
    const std::string before = c.start;
    const std::string whole = before.substr(0, before.size() / records::recsize * records::recsize);
    const std::string eio = ": " + files::text(files::ioerror);

    long writes = 0;
    for (long point = 1;; ++point) {
        for (bool thenfail : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + ", call " + std::to_string(point) + " short" +
                         (thenfail ? ", the next one failing" : ""));
            outcome o = run(c, point, true, true, thenfail);
            if (!o.p.hit) {
                EXPECT_GT(point, 1) << "no I/O call was made";
                if (c.op.find("Nobody") == std::string::npos) {
                    EXPECT_GT(writes, 0) << "no write was made";
                }
                std::cout << "[ figures  ] " << c.label << ": " << writes << " short writes\n";
                return;
            }
            if (!o.p.cut) continue;  // not a write
            writes += thenfail;
            EXPECT_EQ(o.status, 0);
            bool templeft;
            const std::string got = left(c, o.p, templeft);
            EXPECT_FALSE(templeft);
            if (!thenfail) {
                EXPECT_EQ(testing_support::hex(got), testing_support::hex(after));
                EXPECT_EQ(o.p.told.find(eio), std::string::npos) << o.p.told;
            } else {
                EXPECT_TRUE(got == before || got == whole || got == after)
                    << "EMP.DAT is " << testing_support::hex(got);
                EXPECT_NE(o.p.told.find(eio), std::string::npos) << "nothing told: " << o.p.told;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, Faults, ::testing::ValuesIn(cases), testing_support::bylabel{});

// The calls around the operations: the open at start and the sync and close at
// exit.
TEST(FaultsAtEnds, FailedOpenEndsWithStatusOneAndTouchesNothing) {
    testing_support::tempdir dir;
    spit(records::dataname, abc);
    probe p("5\n", 1, 1, 0);
    records::faults::arm(1);
    int status;
    {
        con::console con(p);
        status = emp::run(con);
    }
    records::faults::arm(0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(p.output, "Connot open file");
    EXPECT_EQ(slurp(records::dataname), abc);
}

TEST(FaultsAtEnds, FailedCallAtExitIsToldAndKeepsTheRecords) {
    const std::string in = "1\nZoe 20 300\nn\n" + spacer + "5\n";
    const std::size_t from = in.size() - 2;  // armed from the exit key on
    const std::string want = abc + record("Zoe", 20, 300);
    long point = 1;
    for (;; ++point) {
        SCOPED_TRACE(point);
        testing_support::tempdir dir;
        spit(records::dataname, abc);
        probe p(in, from, in.size(), point);
        int status;
        {
            con::console con(p);
            status = emp::run(con);
        }
        bool hit = records::faults::calls() >= point;
        records::faults::arm(0);
        if (!hit) break;
        EXPECT_EQ(status, 0);
        EXPECT_NE(p.output.find("\nEMP.DAT may not be on disk: "), std::string::npos) << p.output;
        EXPECT_EQ(slurp(records::dataname), want);
    }
    // Where no handle is held between passes, the sync came before the exit
    // key was read, and nothing is left to close.
    if (files::replaceheld)
        EXPECT_GT(point, 1) << "no I/O call at exit";
    else
        EXPECT_EQ(point, 1) << "an I/O call at exit, with no handle held";
    std::cout << "[ figures  ] exit: " << point - 1 << " failure points\n";
}

// The failure points laid over another layer: an armed call fails without
// reaching it, a shortened write puts the first half of its bytes through it,
// a failed close closes all the same, and a call through besteffort is neither
// counted nor failed.
TEST(FaultLayer, FailsAndShortensAboveTheLayerBelow) {
    namespace layers = testing_support::layers;
    testing_support::tempdir dir;
    layers::reset();
    records::faults::layer(&layers::watched);
    records::faults::arm(0);
    files::handle h = files::none;
    ASSERT_EQ(records::os->openrw("f", h), 0);
    std::size_t put = 0;
    records::faults::arm(2);
    EXPECT_EQ(records::besteffort->writeat(h, "abcdefgh", 8, 0, put), 0);
    EXPECT_EQ(records::os->writeat(h, "abcdefgh", 8, 0, put), 0);
    EXPECT_EQ(records::os->sync(h), files::ioerror);
    EXPECT_EQ(records::faults::calls(), 2);
    records::faults::shorten(1);
    EXPECT_EQ(records::os->writeat(h, "ABCDEFGH", 8, 0, put), 0);
    EXPECT_EQ(put, 4u);
    EXPECT_TRUE(records::faults::shortened());
    records::faults::arm(1);
    EXPECT_EQ(records::os->close(h), files::ioerror);
    records::faults::arm(0);
    records::faults::shorten(0);
    records::faults::layer(nullptr);
    const std::vector<std::string> reached = {"openrw", "writeat", "writeat", "writeat", "close"};
    EXPECT_EQ(layers::made, reached);
    EXPECT_EQ(slurp("f"), "ABCDefgh");
}

}  // namespace
