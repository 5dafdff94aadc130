// What stands around the program, through pipes: closed standard
// descriptors, signals of every kind, non-blocking input and output, a data
// file that is a link or a device, a sync that fails while writes succeed.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

class around : public ::testing::Test {
protected:
    launch in(launch how = {}) const {
        how.cwd = tmp.path;
        return how;
    }
    std::string data() const { return slurp(tmp.path / "EMP.DAT"); }
    void seed(const std::string& bytes) const { spit(tmp.path / "EMP.DAT", bytes); }
    std::size_t count(const std::string& s, const std::string& what) const {
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }

    tempdir tmp;
};

// ---- the help and version text -------------------------------------------------

// Output that cannot be written is a failure, with status 1, and says so.
TEST_F(around, HelpOrVersionThatCannotBeWrittenSaysSoOnStandardError) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        outcome r = run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", EMP_BINARY, option}, "",
                        in());
        EXPECT_EQ(describe(r.status), "exit 1");
        EXPECT_EQ(r.err.rfind("emp: cannot write the ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(fs::exists(tmp.path / "EMP.DAT"));
}

// ---- memory ---------------------------------------------------------------------

// Memory that runs out is status 1 and one line that says so, for each
// command and the menu, never an abort; EMP.DAT is as it was or as the
// command leaves it. The limit on the address space climbs until every run
// gets through; a start-up that fails before the program runs at all (the
// loader's or the C library's, at the lowest limits) is passed over.
TEST_F(around, RunningOutOfMemoryIsStatusOneAndSaysSo) {
    spit(tmp.path / "in.csv", "Cy,50,10\n");
    struct cmd {
        std::string args, input, after;
    };
    const cmd cmds[] = {{"list", "", ann + bob},
                        {"import in.csv", "", ann + bob + cy},
                        {"delete Bob", "", ann},
                        {"", "2\n\n5\n", ann + bob}};
    int told = 0;
    bool started = false, through = false;
    for (int kib = 1000; kib <= 65536 && !through; kib += 100) {
        through = true;
        for (const cmd& c : cmds) {
            SCOPED_TRACE("ulimit -v " + std::to_string(kib) + "; emp " + c.args);
            seed(ann + bob);
            outcome r = run({"/bin/bash", "-c", "ulimit -v " + std::to_string(kib) + "; exec \"$0\" " + c.args,
                             EMP_BINARY},
                            c.input, in());
            if (r.err.find("Sanitizer") != std::string::npos)
                GTEST_SKIP() << "a sanitizer's shadow memory needs more than any such limit";
            // The loader or the C library giving up, before main().
            bool cstart = WIFSIGNALED(r.status) || describe(r.status) == "exit 127";
            if (!started && cstart) {
                through = false;
                continue;
            }
            started = true;
            const std::string st = describe(r.status);
            EXPECT_TRUE(st == "exit 0" || st == "exit 1") << st << "\n" << r.err;
            if (st != "exit 0") through = false;
            if (st == "exit 1") {
                EXPECT_EQ(r.err, "emp: out of memory; whatever was under way was given up\n");
                ++told;
            }
            std::string now = data();
            EXPECT_TRUE(now == ann + bob || now == c.after) << hex(now);
            EXPECT_FALSE(fs::exists(tmp.path / "Temp.dat"));
        }
    }
    EXPECT_TRUE(through);
    EXPECT_GT(told, 0) << "memory never ran out where the program ran";
}

// ---- standard descriptors ---------------------------------------------------

struct closing {
    const char* name;
    std::vector<int> closed;
};
void PrintTo(const closing& c, std::ostream* os) { *os << c.name; }

class descriptors : public around, public ::testing::WithParamInterface<closing> {};

// A record named "2" would be a menu key if the data file became the
// standard input; the menu text would land in the file if it became the
// standard output.
TEST_P(descriptors, AClosedStandardDescriptorNeverBecomesTheDataFile) {
    const std::vector<int>& closed = GetParam().closed;
    const std::string start = record("2", 1, 1) + ann;
    seed(start);
    launch how = in();
    how.closed = closed;
    outcome r = run({EMP_BINARY}, "2\n\n1\nBob 41 950.5\nn\n5\n", how);
    EXPECT_EQ(describe(r.status), "exit 0");
    bool noinput = std::count(closed.begin(), closed.end(), 0) > 0;
    bool nooutput = std::count(closed.begin(), closed.end(), 1) > 0;
    // Without input the program sees the end of it at once.
    EXPECT_EQ(data(), noinput ? start : start + bob);
    EXPECT_EQ(r.out, nooutput ? "" : noinput ? menu : r.out);
    if (!nooutput && !noinput) {
        EXPECT_NE(r.out.find("Choice: 2\n2 1 1.00\nAnn 30 1200.00" + menu), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "Temp.dat")));
}

// Seen from outside while the program waits at its menu, after start-up:
// each standard descriptor closed at start is the null device, each open one
// is what the parent gave, and none is EMP.DAT. The program never writes to
// standard error, so a data file there would go unseen otherwise. (Input
// stays open, so that the program waits.)
class nulled : public around, public ::testing::WithParamInterface<closing> {};

TEST_P(nulled, EachClosedStandardDescriptorIsTheNullDeviceAfterStartUp) {
    if (underwine)
        GTEST_SKIP() << "descriptors 0-2 under Wine are the loader's; the Windows program has "
                        "standard handles instead";
    const std::vector<int>& closed = GetParam().closed;
    seed(ann);
    launch how = in();
    how.closed = closed;
    process p({EMP_BINARY}, how);
    fs::path fds = "/proc/" + std::to_string(p.pid) + "/fd";
    auto target = [&](int fd) {
        std::error_code ec;
        fs::path t = fs::read_symlink(fds / std::to_string(fd), ec);
        return ec ? std::string("(none)") : t.string();
    };
    // Start-up is over once the data file is open.
    auto opened = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            std::error_code lec;
            if (fs::read_symlink(e.path(), lec).filename() == "EMP.DAT") return true;
        }
        return false;
    };
    ASSERT_TRUE(pollfor(opened)) << "EMP.DAT never opened";
    for (int fd = 0; fd <= 2; ++fd) {
        bool wasclosed = std::count(closed.begin(), closed.end(), fd) > 0;
        std::string t = target(fd);
        if (wasclosed) EXPECT_EQ(t, "/dev/null") << "descriptor " << fd;
        else EXPECT_EQ(t.rfind("pipe:", 0), 0u) << "descriptor " << fd << ": " << t;
    }
    p.send("5\n");
    p.endinput();
    EXPECT_EQ(p.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    closed, nulled,
    ::testing::Values(closing{"Output", {1}}, closing{"Error", {2}}, closing{"OutputAndError", {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    closed, descriptors,
    ::testing::Values(closing{"Input", {0}}, closing{"Output", {1}}, closing{"Error", {2}},
                      closing{"OutputAndError", {1, 2}}, closing{"All", {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a /dev/null to put in place of a closed descriptor there is no
// safe way on: status 1, and EMP.DAT is never opened. A mount namespace with
// an empty /dev shows it.
TEST_F(around, NoDevNullForAClosedDescriptorEndsWithStatusOne) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
    outcome probe = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /dev"}, "");
    if (describe(probe.status) != "exit 0")
        GTEST_SKIP() << "no mount namespace to hide /dev/null in: " << probe.err;
    seed(ann);
    launch how = in();
    outcome r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                     "mount -t tmpfs none /dev && exec " EMP_BINARY " <&-"},
                    "", how);
    EXPECT_EQ(describe(r.status), "exit 1") << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(data(), ann);
}

// ---- signals ----------------------------------------------------------------

// Runs a delete of Zed over a file large enough that the pass is still
// copying when Temp.dat appears; sends sig then, and returns the child's
// wait status. old is the file's content before.
int signalledinadelete(const fs::path& dir, int sig, std::string& old, std::string& err) {
    old = zedfirst();
    spit(dir / "EMP.DAT", old);

    launch how;
    how.cwd = dir;
    signalled r = deletesignalled(EMP_BINARY, how, dir, "Temp.dat", sig);
    EXPECT_TRUE(r.watching);
    EXPECT_TRUE(r.seen) << "Temp.dat never appeared";
    err = r.err;
    return r.status;
}

std::string signame(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "RealTime" + std::to_string(sig - SIGRTMIN);
    std::string s = sigabbrev_np(sig);
    for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(s[i]));
    return s;
}

class ending : public around, public ::testing::WithParamInterface<int> {};

// Each is handled as SIGINT is: Temp.dat removed, and the program ends by
// the same signal.
TEST_P(ending, InADeletePassLeavesNoTempDatAndTheOldRecords) {
    const int sig = GetParam();
    std::string old, err;
    int st = signalledinadelete(tmp.path, sig, old, err);
    EXPECT_EQ(describe(st), "killed by signal " + std::to_string(sig));
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "Temp.dat")));
    EXPECT_TRUE(data() == old) << "EMP.DAT changed";
}

INSTANTIATE_TEST_SUITE_P(signals, ending,
                         ::testing::Values(SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                           SIGPROF, SIGXCPU, SIGPWR, SIGSTKFLT, SIGIO, SIGRTMIN,
                                           SIGRTMIN + 5, SIGRTMAX),
                         [](const auto& info) { return signame(info.param); });

class crashing : public around, public ::testing::WithParamInterface<int> {};

// The crash signals are seen to the same way, then handed on to the
// handler that was there before: the system's, or a sanitizer's report.
TEST_P(crashing, InADeletePassLeavesNoTempDatAndTheOldRecords) {
    const int sig = GetParam();
    std::string old, err;
    int st = signalledinadelete(tmp.path, sig, old, err);
    if (WIFSIGNALED(st)) {
        EXPECT_EQ(WTERMSIG(st), sig);
    } else {
        EXPECT_NE(err.find("Sanitizer"), std::string::npos) << describe(st) << "\n" << err;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "Temp.dat")));
    EXPECT_TRUE(data() == old) << "EMP.DAT changed";
}

INSTANTIATE_TEST_SUITE_P(signals, crashing,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS),
                         [](const auto& info) { return signame(info.param); });

// A signal the parent ignores stays ignored: the session goes on.
TEST_F(around, ASignalIgnoredByTheParentStaysIgnored) {
    launch how = in();
    how.ignored = {SIGQUIT, SIGUSR1, SIGRTMIN};
    process p({EMP_BINARY}, how);
    p.send("1\n");
    ASSERT_TRUE(p.waitout("Enter name: "));
    for (int sig : how.ignored) p.signal(sig);
    p.send("Ann 30 1200\nn\n5\n");
    p.endinput();
    EXPECT_EQ(describe(p.wait()), "exit 0");
    EXPECT_EQ(data(), ann);
}

// ---- non-blocking input and output ----------------------------------------

// The input comes later than the program first reads it; a read that would
// block waits, it is not the end of input.
TEST_F(around, NonBlockingInputIsWaitedFor) {
    launch how = in();
    how.nonblocking = true;
    process p({EMP_BINARY}, how);
    ASSERT_TRUE(p.waitout(menu));
    std::this_thread::sleep_for(50ms);  // the program is waiting by now
    p.send("1\nAnn 30 1200\nn\n");
    ASSERT_TRUE(p.waitout(menu, 10s, menu.size()));
    std::this_thread::sleep_for(50ms);
    p.send("2\n\n5\n");
    p.endinput();
    EXPECT_EQ(describe(p.wait()), "exit 0");
    EXPECT_EQ(data(), ann);
    EXPECT_NE(p.out.find("Choice: 2\nAnn 30 1200.00" + menu), std::string::npos) << p.out;
}

// A listing larger than the pipe holds: a write that would block waits, and
// no line is dropped.
TEST_F(around, NonBlockingOutputLosesNothing) {
    std::string many;
    const std::size_t n = 100000;
    for (std::size_t i = 0; i < n / 2; ++i) many += ann + bob;
    seed(many);
    launch how = in();
    how.nonblocking = true;
    outcome r = run({EMP_BINARY}, "2\n\n5\n", how);
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(count(r.out, "\nAnn 30 1200.00"), n / 2);
    EXPECT_EQ(count(r.out, "\nBob 41 950.50"), n / 2);
    EXPECT_TRUE(r.out.ends_with("Bob 41 950.50" + menu + "5"));
}

// ---- text from the file -----------------------------------------------------

// C1 controls are masked in a listing, through a real UTF-8 decoder: 0x97
// inside a valid character is kept, a lone one is not.
TEST_F(around, ListingMasksC1ControlsAndKeepsValidText) {
    const std::string names[] = {"\xc2\x9b" "2J", "a\x9b" "1m", "\xe5\xad\x97", "\xc2\x85x",
                                 "caf\xc3\xa9", "\xff\xfe\xe5\x97"};
    std::string start;
    for (const std::string& n : names) start += record(n, 1, 2);
    seed(start);
    outcome r = run({EMP_BINARY}, "2\n\n5\n", in());
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_NE(r.out.find("Choice: 2\n?2J 1 2.00\na?1m 1 2.00\n\xe5\xad\x97 1 2.00\n?x 1 2.00\n"
                         "caf\xc3\xa9 1 2.00\n\xff\xfe\xe5? 1 2.00" +
                         menu),
              std::string::npos)
        << r.out;
    EXPECT_EQ(data(), start);
}

// ---- links and devices --------------------------------------------------------

// EMP.DAT leads through two links to a file in another directory: a delete
// replaces that file, through a Temp.dat beside it, and the links stay.
TEST_F(around, DeleteThroughLinksReplacesTheFileAtTheirEnd) {
    fs::create_directory(tmp.path / "store");
    spit(tmp.path / "store" / "real.dat", ann + bob + cy);
    fs::create_symlink("store/middle", tmp.path / "EMP.DAT");
    fs::create_symlink("real.dat", tmp.path / "store" / "middle");
    outcome r = run({EMP_BINARY}, "4\nBob\nn\n1\nDee 1 2\nn\n2\n\n5\n", in());
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(slurp(tmp.path / "store" / "real.dat"), ann + cy + record("Dee", 1, 2));
    EXPECT_TRUE(fs::is_symlink(tmp.path / "EMP.DAT"));
    EXPECT_EQ(fs::read_symlink(tmp.path / "EMP.DAT"), "store/middle");
    EXPECT_EQ(fs::read_symlink(tmp.path / "store" / "middle"), "real.dat");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "Temp.dat")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "store" / "Temp.dat")));
    EXPECT_NE(r.out.find("Choice: 2\nAnn 30 1200.00\nCy 50 10.00\nDee 1 2.00" + menu),
              std::string::npos)
        << r.out;
}

// A signal in the middle of such a delete removes the Temp.dat it was
// building beside the linked file.
// Beside the file a link leads to, the delete builds a replacement file
// named after that file; a Temp.dat of the user's own there is never
// touched, by the delete or by the signal handler.
TEST_F(around, ASignalInADeleteThroughALinkRemovesItsTempDat) {
    fs::create_directory(tmp.path / "store");
    fs::create_symlink("store/real.dat", tmp.path / "EMP.DAT");
    spit(tmp.path / "store" / "Temp.dat", "the user's own");
    const std::string many = zedfirst();
    spit(tmp.path / "store" / "real.dat", many);
    // The watch is on the directory where the replacement file is built.
    signalled r = deletesignalled(EMP_BINARY, this->in(), tmp.path / "store", "real.dat.Temp.dat", SIGTERM);
    ASSERT_TRUE(r.watching);
    ASSERT_TRUE(r.seen) << "real.dat.Temp.dat never appeared beside the linked file";
    EXPECT_EQ(describe(r.status), "killed by signal 15");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "store" / "real.dat.Temp.dat")));
    EXPECT_TRUE(slurp(tmp.path / "store" / "real.dat") == many);
    EXPECT_EQ(slurp(tmp.path / "store" / "Temp.dat"), "the user's own");
}

// A delete through a link, to its end: the user's own Temp.dat beside the
// linked file stays as it was, and the link stays a link.
TEST_F(around, ADeleteThroughALinkLeavesATempDatBesideItsTarget) {
    fs::create_directory(tmp.path / "docs");
    fs::create_directory(tmp.path / "work");
    fs::create_symlink("../docs/staff.dat", tmp.path / "work" / "EMP.DAT");
    spit(tmp.path / "docs" / "staff.dat", ann + bob + ann);
    spit(tmp.path / "docs" / "Temp.dat", "the user's own");
    launch how;
    how.cwd = tmp.path / "work";
    outcome r = run({EMP_BINARY}, "4\nAnn\nn\n5\n", how);
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.out.find("Nothing deleted"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(tmp.path / "docs" / "staff.dat"), bob);
    EXPECT_EQ(slurp(tmp.path / "docs" / "Temp.dat"), "the user's own");
    EXPECT_TRUE(fs::is_symlink(tmp.path / "work" / "EMP.DAT"));
    EXPECT_FALSE(fs::exists(tmp.path / "docs" / "staff.dat.Temp.dat"));
}

// What EMP.DAT leads to and is not a plain file is never replaced: the
// delete says so in one line and changes nothing.
struct special {
    const char* name;
    // Makes the node at path; false with a reason when it cannot.
    bool (*make)(const fs::path& path, std::string& why);
};
void PrintTo(const special& s, std::ostream* os) { *os << s.name; }

bool nulldevice(const fs::path& p, std::string& why) {
    if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
    why = std::string("mknod is not permitted here: ") + std::strerror(errno);
    return false;
}

bool fifo(const fs::path& p, std::string& why) {
    if (::mkfifo(p.c_str(), 0666) == 0) return true;
    why = std::string("mkfifo failed: ") + std::strerror(errno);
    return false;
}

class notplain : public around, public ::testing::WithParamInterface<special> {};

TEST_P(notplain, DeleteRefusesInOneLineAndTheNodeSurvives) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "EMP.DAT a link to it" : "EMP.DAT itself");
        fs::path node = tmp.path / (linked ? "node" : "EMP.DAT");
        std::string why;
        if (!GetParam().make(node, why)) GTEST_SKIP() << why;
        if (linked) fs::create_symlink(node, tmp.path / "EMP.DAT");
        fs::file_status before = fs::symlink_status(node);
        outcome r = run({EMP_BINARY}, "4\nBob\nn\n5\n", in());
        EXPECT_EQ(describe(r.status), "exit 0");
        EXPECT_NE(r.out.find("\nEnter name of employee to delete: \nNothing deleted: EMP.DAT is not a "
                             "regular file; it is never replaced\nDelete another record(y/n)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(fs::symlink_status(node).type(), before.type());
        if (linked) {
            EXPECT_TRUE(fs::is_symlink(tmp.path / "EMP.DAT"));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "Temp.dat")));
        fs::remove(tmp.path / "EMP.DAT");
        fs::remove(node);
    }
}

INSTANTIATE_TEST_SUITE_P(nodes, notplain,
                         ::testing::Values(special{"NullDevice", nulldevice}, special{"Fifo", fifo}),
                         [](const auto& info) { return std::string(info.param.name); });

// A null device takes every write and fails every sync: the failure is shown
// once, for the add that wrote, and off a keyboard nothing waits for a key,
// so the script's next lines stay in step.
TEST_F(around, AFailedSyncIsShownOnceAndDoesNotEatTheNextLine) {
    std::string why;
    if (!nulldevice(tmp.path / "EMP.DAT", why)) GTEST_SKIP() << why;
    outcome r = run({EMP_BINARY}, "1\nAnn 30 1200\nn\n3\nZed\nn\n7\n2\n\n5\n", in());
    EXPECT_EQ(describe(r.status), "exit 0");
    const std::string told =
        "\nAdd another record(y/n) n\nEMP.DAT may not be on disk: sync EMP.DAT: " +
        std::string(std::strerror(EINVAL)) + menu + "3";
    EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "may not be on disk"), 1u) << r.out;
    EXPECT_EQ(r.out.find("press a key"), std::string::npos);
    // The modify found nothing, the 7 redrew the menu, the listing is empty.
    EXPECT_TRUE(r.out.ends_with(menu + "7" + menu + "2" + menu + "5")) << r.out;
}

}  // namespace
