// The real program with its standard input and output on pipes: scripted
// sessions, the end of input, write failures under a file-size limit, the
// delete pass's temporary file, and signals.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "signalled.hpp"
#include "tempdir.hpp"
#include "wine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class pipes : public ::testing::Test {
protected:
    outcome emp(std::string_view input, launch how = {}) {
        how.cwd = tmp.path;
        outcome r = run({EMP_BINARY}, input, how);
        EXPECT_EQ(r.err, "");
        return r;
    }
    std::string data() const { return slurp(tmp.path / "EMP.DAT"); }
    void seed(const std::string& bytes) const { spit(tmp.path / "EMP.DAT", bytes); }
    bool tempgone() const { return !fs::exists(fs::symlink_status(tmp.path / "Temp.dat")); }

    tempdir tmp;
};

// The text from the end of the first `after` to the following `before`.
std::string between(const std::string& s, const std::string& after, const std::string& before) {
    auto a = s.find(after);
    if (a == std::string::npos) return "<no \"" + after + "\">";
    a += after.size();
    auto b = s.find(before, a);
    if (b == std::string::npos) return "<no \"" + before + "\">";
    return s.substr(a, b - a);
}

// The text is one line of its own, naming err.
void oneline(const std::string& text, int err) {
    SCOPED_TRACE("message: \"" + text + "\"");
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.back(), '\n');
    std::string inner = text.substr(1, text.size() - 2);
    EXPECT_EQ(inner.find('\n'), std::string::npos);
    // Wine hands the Windows program a failed POSIX write as a failure of
    // its own choosing (EFBIG comes as "General failure"): there the reason
    // is only required to be there.
    if (underwine)
        EXPECT_NE(inner.find(": "), inner.size() - 2);
    else
        EXPECT_NE(inner.find(std::strerror(err)), std::string::npos);
}

TEST_F(pipes, NoEscapeByteInTheOutputOfAnySession) {
    outcome r = emp(
        "1\nAnn 30 1200\ny\nBob 41 950.5\nn\n2\n\n3\nBob\nBo 42 951\nn\n7\n2\n\n"
        "4\nAnn\nn\n2\n\n5\n");
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("\nAnn 30 1200.00\nBob 41 950.50"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAnn 30 1200.00\nBo 42 951.00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Choice: 2\nBo 42 951.00" + menu), std::string::npos) << r.out;
    EXPECT_EQ(data(), record("Bo", 42, 951));
}

// EMP.DAT a link whose target's full name is longer than the longest path
// the system resolves: what needs that name says so as it is ("File name
// too long", not a made-up reason), and the records still go where the link
// leads. Modify needs no name but the data file's own, and is made.
TEST_F(pipes, LinkPastTheLongestPathIsToldAsSuch) {
    if (underwine) GTEST_SKIP() << "a POSIX path limit";
    const fs::path back = fs::current_path();
    const std::string part(200, 'd');
    ASSERT_EQ(::chdir(tmp.path.c_str()), 0);
    for (int i = 0; i < 22; ++i) {  // 4,400 bytes of directories
        ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(part.c_str()), 0);
    }
    ASSERT_EQ(::mkdir("t", 0700), 0);
    spit("t/staff.dat", "");
    ASSERT_EQ(::symlink("t/staff.dat", "EMP.DAT"), 0);
    outcome r = run({EMP_BINARY}, "1\nZoe 1 1\nn\n3\nZoe\nAmy 2 2\nn\n5\n", launch{});
    std::string file = slurp("t/staff.dat");
    // Taken down from the inside out, one short name at a time: the whole
    // path is too long for any call.
    ::unlink("EMP.DAT");
    ::unlink("t/staff.dat");
    ::rmdir("t");
    for (int i = 0; i < 22; ++i) {
        ASSERT_EQ(::chdir(".."), 0);
        ::rmdir(part.c_str());
    }
    ASSERT_EQ(::chdir(back.c_str()), 0);
    EXPECT_EQ(describe(r.status), "exit 0");
    const std::string why = std::string(": follow the link EMP.DAT: ") + std::strerror(ENAMETOOLONG);
    EXPECT_NE(r.out.find("EMP.DAT may not be on disk" + why), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Record not changed"), std::string::npos) << r.out;
    EXPECT_EQ(hex(file), hex(record("Amy", 2, 2)));
}

TEST_F(pipes, SevenThenFiveRedrawsOnceAndExits) {
    outcome r = emp("7\n5\n");
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.out, menu + "7" + menu + "5");
    EXPECT_TRUE(fs::is_regular_file(tmp.path / "EMP.DAT"));
    EXPECT_EQ(data(), "");
}

TEST_F(pipes, RecordsFromAnEarlierRunAreListedFirst) {
    EXPECT_EQ(describe(emp("1\nAnn 30 1200\nn\n5\n").status), "exit 0");
    outcome r = emp("1\nBob 41 950.5\nn\n2\n\n5\n");
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_NE(r.out.find("Choice: 2\nAnn 30 1200.00\nBob 41 950.50" + menu), std::string::npos)
        << r.out;
    EXPECT_EQ(data(), ann + bob);
}

struct unopenable {
    const char* name;
    void (*make)(const fs::path& dir);
};
void PrintTo(const unopenable& p, std::ostream* os) { *os << p.name; }

class cannotopen : public pipes, public ::testing::WithParamInterface<unopenable> {};

// The words on standard output stay as they are; why is on standard error,
// on one line: the call that failed and the system's own words.
TEST_P(cannotopen, ConnotOpenFileAndStatusOneAndWhyOnTheErrorStream) {
    GetParam().make(tmp.path);
    launch how;
    how.cwd = tmp.path;
    outcome r = run({EMP_BINARY}, "5\n", how);
    EXPECT_EQ(describe(r.status), "exit 1");
    EXPECT_EQ(r.out, "Connot open file");
    EXPECT_EQ(r.err.rfind("emp: open EMP.DAT: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("emp: open EMP.DAT: \n").size()) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    kinds, cannotopen,
    ::testing::Values(
        unopenable{"Directory", [](const fs::path& d) { fs::create_directory(d / "EMP.DAT"); }},
        unopenable{"LinkIntoAMissingDirectory",
                   [](const fs::path& d) { fs::create_symlink("missing/EMP.DAT", d / "EMP.DAT"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of input at any read ends the program as key 5 does: status 0,
// and nothing of an unfinished pass written.
struct cutoff {
    const char* name;
    const char* input;
    std::string data;  // EMP.DAT afterwards; it starts as ann + bob
    std::string last;  // what the output ends with
};
void PrintTo(const cutoff& p, std::ostream* os) { *os << p.name; }

class endofinput : public pipes, public ::testing::WithParamInterface<cutoff> {};

TEST_P(endofinput, EndsWithStatusZeroAndNothingPartialWritten) {
    seed(ann + bob);
    outcome r = emp(GetParam().input);
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(data(), GetParam().data);
    EXPECT_TRUE(tempgone());
    const std::string& last = GetParam().last;
    EXPECT_TRUE(r.out.size() >= last.size() && r.out.ends_with(last)) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    prompts, endofinput,
    ::testing::Values(
        cutoff{"AtTheMenu", "", ann + bob, menu},
        cutoff{"AtTheMenuAfterAKeyWithoutNewline", "7", ann + bob, menu + "7" + menu},
        cutoff{"AtTheName", "1\n", ann + bob, "\nEnter name: "},
        cutoff{"AtTheAge", "1\nCy\n", ann + bob, "\nEnter age: "},
        cutoff{"AtTheSalary", "1\nCy 50\n", ann + bob, "\nEnter basic salary: "},
        cutoff{"AtTheAddAnswer", "1\nCy 50 10\n", ann + bob + cy, "\nAdd another record(y/n) "},
        cutoff{"AfterAListing", "2\n", ann + bob, "\nAnn 30 1200.00\nBob 41 950.50"},
        cutoff{"AtTheNameToModify", "3\n", ann + bob, "Enter the employee name to modify: "},
        cutoff{"AtTheNewValues", "3\nBob\n", ann + bob, "\nEnter new name,age and bs: "},
        cutoff{"AfterTheNewName", "3\nBob Zed\n", ann + bob, "\nEnter new name,age and bs: "},
        cutoff{"AfterTheNewAge", "3\nBob Zed 5\n", ann + bob, "\nEnter new name,age and bs: "},
        cutoff{"AtTheModifyAnswer", "3\nBob Zed 5 6\n", ann + record("Zed", 5, 6),
               "\nModify another record(y/n)"},
        cutoff{"AtTheNameToDelete", "4\n", ann + bob, "\nEnter name of employee to delete: "},
        cutoff{"AtTheDeleteAnswer", "4\nAnn\n", bob, "Delete another record(y/n)"},
        cutoff{"AtTheSecondDeleteName", "4\nAnn\ny\n", bob, "\nEnter name of employee to delete: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes that fail under a file-size limit: each is reported in one line,
// and every record written before stays as it was.
struct limited {
    const char* name;
    rlim_t limit;
    const char* input;
    std::string data;  // EMP.DAT afterwards
    std::string after, before;  // the failure is reported between these
};
void PrintTo(const limited& p, std::ostream* os) { *os << p.name; }

class writefails : public pipes, public ::testing::WithParamInterface<limited> {};

TEST_P(writefails, LeavesEveryEarlierRecordAndShowsOneLine) {
    if (underwine)
        GTEST_SKIP() << "a file-size limit is POSIX's own: Wine leaves SIGXFSZ at its default "
                        "for a Windows program, which the first write past it kills";
    const limited& p = GetParam();
    seed(ann + bob + cy);
    launch how;
    how.fsize = p.limit;
    outcome r = emp(p.input, how);
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(data(), p.data);
    EXPECT_TRUE(tempgone());
    oneline(between(r.out, p.after, p.before), EFBIG);
    // The session goes on: the listing shows what the file holds.
    EXPECT_NE(r.out.find("Choice: 2\nAnn 30 1200.00\nBob 41 950.50\nCy 50 10.00"), std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    limits, writefails,
    ::testing::Values(
        limited{"AddAtTheLimit", 144, "1\nDee 1 2\nn\n2\n\n5\n", ann + bob + cy,
                "\nEnter basic salary: ", "Add another record(y/n) "},
        limited{"AddPartlyWritten", 150, "1\nDee 1 2\nn\n2\n\n5\n", ann + bob + cy,
                "\nEnter basic salary: ", "Add another record(y/n) "},
        limited{"SecondAddOfAPass", 192, "1\nDee 1 2\ny\nEve 3 4\nn\n2\n\n5\n",
                ann + bob + cy + record("Dee", 1, 2),
                "(y/n) y\nEnter name: \nEnter age: \nEnter basic salary: ", "Add another record(y/n) "},
        limited{"DeleteWithNoRoomAtAll", 0, "4\nBob\nn\n2\n\n5\n", ann + bob + cy,
                "\nEnter name of employee to delete: ", "Delete another record(y/n)"},
        limited{"DeletePartlyWritten", 50, "4\nBob\nn\n2\n\n5\n", ann + bob + cy,
                "\nEnter name of employee to delete: ", "Delete another record(y/n)"},
        limited{"DeleteOneByteShort", 95, "4\nBob\nn\n2\n\n5\n", ann + bob + cy,
                "\nEnter name of employee to delete: ", "Delete another record(y/n)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What stands at Temp.dat before a delete pass is never followed or kept.
struct planted {
    const char* name;
    void (*make)(const fs::path& dir);
    void (*check)(const fs::path& dir);
    bool link = true;  // what is planted is a symbolic link
};
void PrintTo(const planted& p, std::ostream* os) { *os << p.name; }

class tempdat : public pipes, public ::testing::WithParamInterface<planted> {};

TEST_P(tempdat, DeleteReplacesItWithoutTouchingWhatItPointsAt) {
    if (underwine && GetParam().link)
        GTEST_SKIP() << "Wine shows a POSIX symbolic link to a Windows program as the file it "
                        "points to, and removing it removes that file; on Windows a link is "
                        "removed itself";
    seed(ann + bob + cy);
    GetParam().make(tmp.path);
    outcome r = emp("4\nBob\nn\n5\n");
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(data(), ann + cy);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp.path / "EMP.DAT")));
    EXPECT_TRUE(tempgone());
    GetParam().check(tmp.path);
}

INSTANTIATE_TEST_SUITE_P(
    entries, tempdat,
    ::testing::Values(
        planted{"LinkToAFile",
                [](const fs::path& d) {
                    spit(d / "victim", "precious");
                    fs::create_symlink(d / "victim", d / "Temp.dat");
                },
                [](const fs::path& d) { EXPECT_EQ(slurp(d / "victim"), "precious"); }},
        planted{"DanglingLink",
                [](const fs::path& d) { fs::create_symlink(d / "absent", d / "Temp.dat"); },
                [](const fs::path& d) {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "absent")));
                }},
        planted{"LinkToTheDataFile",
                [](const fs::path& d) { fs::create_symlink("EMP.DAT", d / "Temp.dat"); },
                [](const fs::path&) {}},
        planted{"LeftoverFile",
                [](const fs::path& d) { spit(d / "Temp.dat", std::string(100, 'x')); },
                [](const fs::path&) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

class modes : public pipes, public ::testing::WithParamInterface<mode_t> {};

TEST_P(modes, DeleteKeepsThePermissionBitsOfTheDataFile) {
    if (underwine) GTEST_SKIP() << "Windows files have no POSIX permission bits";
    seed(ann + bob);
    ASSERT_EQ(::chmod((tmp.path / "EMP.DAT").c_str(), GetParam()), 0);
    outcome r = emp("4\nAnn\nn\n5\n");
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(data(), bob);
    struct stat st;
    ASSERT_EQ(::stat((tmp.path / "EMP.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, GetParam());
}

INSTANTIATE_TEST_SUITE_P(bits, modes, ::testing::Values(0600, 0640, 0604, 0444, 0755, 02660),
                         [](const auto& info) {
                             char b[8];
                             std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(info.param));
                             return std::string("Mode") + b;
                         });

// A signal in the middle of a delete pass: the data file is large, so the pass
// is still copying when Temp.dat appears and the signal is sent.
class killed : public pipes, public ::testing::WithParamInterface<int> {};

TEST_P(killed, DuringADeletePassLeavesNoTempDatAndTheOldRecords) {
    if (underwine)
        GTEST_SKIP() << "Wine ends a Windows program on a POSIX signal in its own way; "
                        "Windows has no such signals";
    const int sig = GetParam();
    const std::string old = zedfirst();
    seed(old);

    launch how;
    how.cwd = tmp.path;
    signalled r = deletesignalled(EMP_BINARY, how, tmp.path, "Temp.dat", sig);
    ASSERT_TRUE(r.watching);
    ASSERT_TRUE(r.seen) << "Temp.dat never appeared";

    EXPECT_EQ(describe(r.status), "killed by signal " + std::to_string(sig));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tempgone());
    std::string now = data();
    EXPECT_EQ(now.size(), old.size());
    EXPECT_TRUE(now == old) << "EMP.DAT changed";
}

INSTANTIATE_TEST_SUITE_P(signals, killed, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             switch (info.param) {
                                 case SIGTERM: return std::string("Term");
                                 case SIGINT: return std::string("Interrupt");
                                 default: return std::string("Hangup");
                             }
                         });

}  // namespace
