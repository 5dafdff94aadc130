// Another program (a virus scanner, the indexer, a backup agent) holds
// EMP.DAT or Temp.dat open for longer than a moment, in a share mode of its
// choosing: tests/wine/holder.cpp plays it, under Wine, for every command.
// A listing needs only to read; a pass that must write waits for that
// handle as for a lock, and says so; a Temp.dat held open is gone round.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "labels.hpp"
#include "run.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

const std::string carl = record("Carl", 50, 300), zed = record("Zed", 1, 1);
const std::string told = "emp: EMP.DAT is in use by another program; waiting for it to finish";

struct heldcase {
    const char* label;
    const char* file;    // what the holder holds
    const char* share;   // its sharing: r, w, d, or - for none
    std::vector<std::string> args;
    std::string out;     // all of standard output
    bool waits;          // the wait is told
    std::string after;   // EMP.DAT afterwards
};

void PrintTo(const heldcase& h, std::ostream* os) { *os << h.label; }

// Held for 2.5 s: past the 1.5 s that a call is tried again for a moment.
const heldcase heldcases[] = {
    {"ListSharedForReading", "EMP.DAT", "r", {"list"}, "Carl 50 300.00\n", false, carl},
    {"ExportSharedForReading", "EMP.DAT", "r", {"export"}, "name,age,salary\r\nCarl,50,300\r\n", false, carl},
    {"ListNotShared", "EMP.DAT", "-", {"list"}, "Carl 50 300.00\n", true, carl},
    {"AddSharedForReading", "EMP.DAT", "r", {"add", "Zed", "1", "1"}, "", true, carl + zed},
    {"AddNotShared", "EMP.DAT", "-", {"add", "Zed", "1", "1"}, "", true, carl + zed},
    {"ModifySharedForReading", "EMP.DAT", "r", {"modify", "Carl", "Zed", "1", "1"}, "", true, zed},
    {"DeleteSharedForReading", "EMP.DAT", "r", {"delete", "Carl"}, "1\n", true, ""},
    {"DeleteNotShared", "EMP.DAT", "-", {"delete", "Carl"}, "1\n", true, ""},
    {"ImportSharedForReading", "EMP.DAT", "r", {"import", "rows.csv"}, "", true, carl + zed},
    {"ImportSharedForReadingAndDeleting", "EMP.DAT", "rd", {"import", "rows.csv"}, "", true, carl + zed},
    // Temp.dat that cannot be removed, or (its deletion waiting for the
    // holder) made again: the file is rewritten in place, without a word.
    {"DeleteTempDatNotShared", "Temp.dat", "-", {"delete", "Carl"}, "1\n", false, ""},
    {"DeleteTempDatSharedForDeleting", "Temp.dat", "rwd", {"delete", "Carl"}, "1\n", false, ""},
    {"ImportTempDatNotShared", "Temp.dat", "-", {"import", "rows.csv"}, "", false, carl + zed},
};

class sharing : public ::testing::TestWithParam<heldcase> {
protected:
    tempdir tmp;
};

TEST_P(sharing, EveryCommandGoesThroughAnotherProgramsHandle) {
    const heldcase& h = GetParam();
    spit(tmp.path / "EMP.DAT", carl);
    spit(tmp.path / "rows.csv", "Zed,1,1\n");
    if (!fs::exists(tmp.path / h.file)) spit(tmp.path / h.file, "another program's");
    process holder({EMP_HOLDER, h.file, h.share, "2500"}, launch::merged(tmp.path));
    ASSERT_TRUE(holder.waitout("held", 30s)) << holder.out;
    launch how;
    how.cwd = tmp.path;
    std::vector<std::string> argv = {EMP_BINARY};
    argv.insert(argv.end(), h.args.begin(), h.args.end());
    outcome o = run(argv, "", how);
    EXPECT_EQ(describe(o.status), "exit 0") << o.err;
    EXPECT_EQ(o.out, h.out);
    EXPECT_EQ(o.err, h.waits ? told + "\n" : "");
    EXPECT_EQ(describe(holder.wait(30s)), "exit 0");
    EXPECT_EQ(hex(slurp(tmp.path / "EMP.DAT")), hex(h.after));
}

INSTANTIATE_TEST_SUITE_P(Held, sharing, ::testing::ValuesIn(heldcases), bylabel{});

// A link named Temp.dat that leads nowhere cannot be made over: the delete
// rewrites in place instead.
TEST(sharingtemp, ADanglingLinkAtTempDatIsGoneRound) {
    tempdir tmp;
    spit(tmp.path / "EMP.DAT", carl + zed);
    fs::create_symlink(tmp.path / "nowhere", tmp.path / "Temp.dat");
    launch how;
    how.cwd = tmp.path;
    outcome o = run({EMP_BINARY, "delete", "Carl"}, "", how);
    EXPECT_EQ(describe(o.status), "exit 0") << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(hex(slurp(tmp.path / "EMP.DAT")), hex(zed));
}

}  // namespace
