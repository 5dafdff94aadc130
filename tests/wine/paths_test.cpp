// Paths as Windows users type them, on the Windows program under Wine: '\'
// between parts, the drive's own spelling, long paths with what Windows
// strips from a name, names from the environment in every script, and the
// names that are no file on disk.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "run.hpp"
#include "tempdir.hpp"
#include "tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class paths : public ::testing::Test {
protected:
    outcome emp(std::vector<std::string> args, const fs::path& cwd, std::vector<std::string> env = {}) {
        launch how;
        how.cwd = cwd;
        how.env = std::move(env);
        args.insert(args.begin(), EMP_BINARY);
        return run(args, "", how);
    }
    // p as Windows spells it: Wine's Z: drive is the root, '\' between parts.
    static std::string windows(const fs::path& p) {
        std::string s = "Z:" + p.string();
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    tempdir tmp;
};

// The directory synced after the first add is the file's, not the current
// one: where it was taken for "." the add said "may not be on disk".
TEST_F(paths, BackslashedPathIntoAnotherDirectoryIsAddedAndListed) {
    fs::create_directories(tmp.path / "a" / "sub");
    fs::create_directories(tmp.path / "b");
    for (const std::string& file : {windows(tmp.path / "a" / "sub" / "new.dat"), std::string("..\\a\\sub\\new.dat")}) {
        SCOPED_TRACE(file);
        fs::remove(tmp.path / "a" / "sub" / "new.dat");
        outcome r = emp({"-f", file, "add", "Ann", "1", "1"}, tmp.path / "b");
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        r = emp({"-f", file, "delete", "Bob"}, tmp.path / "b");
        EXPECT_EQ(describe(r.status), "exit 3") << r.err;
        EXPECT_EQ(slurp(tmp.path / "a" / "sub" / "new.dat"), record("Ann", 1, 1));
        EXPECT_TRUE(fs::is_empty(tmp.path / "b"));
    }
}

// More than MAX_PATH: every spelling that Windows takes for the one file
// opens it, absolute or relative, and no other file is made beside it.
TEST_F(paths, LongPathsOfEverySpellingOpenTheOneFile) {
    fs::path dir = tmp.path;
    for (char c : {'d', 'e', 'f'}) dir /= std::string(100, c);
    fs::create_directories(dir / "x");
    std::string w = windows(dir);
    std::string rel = std::string(100, 'd') + "\\" + std::string(100, 'e') + "\\" + std::string(100, 'f');
    const std::vector<std::pair<std::string, fs::path>> spellings = {
        {w + "\\EMP.DAT", "/"},        {w + "\\EMP.DAT.", "/"},           {w + "\\EMP.DAT ", "/"},
        {w + "\\x\\..\\EMP.DAT", "/"}, {w + "//EMP.DAT", "/"},            {w + "/x/../emp.dat", "/"},
        {rel + "\\EMP.DAT", tmp.path}, {rel + "\\x\\..\\EMP.DAT.", tmp.path},
    };
    std::string want;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        SCOPED_TRACE(spellings[i].first);
        std::string name = "N" + std::to_string(i);
        outcome r = emp({"-f", spellings[i].first, "add", name, "1", "1"}, spellings[i].second);
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        want += record(name, 1, 1);
    }
    // The import's input file is found as the data file is.
    spit(dir / "in.csv", "Imp,3,3\n");
    outcome r = emp({"-f", rel + "\\EMP.DAT", "import", rel + "\\x\\..\\in.csv."}, tmp.path);
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    want += record("Imp", 3, 3);
    fs::remove(dir / "in.csv");
    // A delete replaces the file through one spelling, finds it through another.
    r = emp({"-f", w + "\\EMP.DAT.", "delete", "N0"}, "/");
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(hex(slurp(dir / "EMP.DAT")), hex(want.substr(48)));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"EMP.DAT", "x"}));
}

// A delete through a second hard link, rewriting EMP.DAT in place, killed
// in the middle (by the POSIX build, whose files this one reads: a kill
// under Wine lands too late to be aimed), leaves its tail past the records.
// The Windows program finishes it through every spelling of the file's
// name: a listing shows the old records or the new ones, an add through
// the same spelling is kept after them, and both names see one file.
TEST_F(paths, APassCutShortIsFinishedThroughEverySpelling) {
    fs::path dir = tmp.path / "d";
    fs::create_directories(dir);
    fs::create_directories(tmp.path / "o");
    const fs::path data = dir / "EMP.DAT", twin = tmp.path / "o" / "twin";
    std::string old, kept;
    for (int i = 0; i < 200000; ++i) {
        std::string r = record(i % 10 == 3 ? "Gone" : "Keep" + std::to_string(i), i % 90, 1.5f);
        old += r;
        if (i % 10 != 3) kept += r;
    }
    const std::string added = record("Xsame", 7, 7);
    spit(data, old);
    fs::create_hard_link(data, twin);
    auto posixdelete = [&] {
        launch how;
        how.cwd = tmp.path / "o";
        return std::make_unique<process>(std::vector<std::string>{EMP_POSIX_BINARY, "-f", "twin", "delete", "Gone"},
                                         how);
    };
    auto t0 = std::chrono::steady_clock::now();
    {
        auto p = posixdelete();
        p->endinput();
        ASSERT_EQ(describe(p->wait()), "exit 0") << p->err;
    }
    const long whole = (std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(slurp(data), kept);

    // Killed until a kill leaves a tail: the file is then neither.
    std::mt19937_64 rng(std::random_device{}());
    std::string cut;
    for (int k = 0; k < 60 && cut.empty(); ++k) {
        spit(data, old);
        auto p = posixdelete();
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::uniform_int_distribution<long>(0, whole)(rng)));
        p->signal(SIGKILL);
        p->wait();
        std::string now = slurp(data);
        if (now != old && now != kept) cut = now;
    }
    ASSERT_FALSE(cut.empty()) << "no kill left a pass cut short";

    // What the Windows program lists of each outcome, with the add.
    std::string oldlist, newlist;
    for (auto [state, out] : {std::pair{old + added, &oldlist}, std::pair{kept + added, &newlist}}) {
        spit(data, state);
        outcome r = emp({"list"}, dir);
        ASSERT_EQ(describe(r.status), "exit 0") << r.err;
        *out = r.out;
    }
    const std::vector<std::pair<std::string, fs::path>> spellings = {
        {"emp.dat", dir}, {".\\EMP.DAT", dir}, {windows(data), "/"}};
    for (const auto& [name, cwd] : spellings) {
        SCOPED_TRACE(name);
        spit(data, cut);
        outcome r = emp({"-f", name, "add", "Xsame", "7", "7"}, cwd);
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        std::string now = slurp(data);
        EXPECT_TRUE(now == old + added || now == kept + added)
            << "EMP.DAT of " << now.size() << " bytes is neither the old nor the new records with the add";
        r = emp({"-f", name, "list"}, cwd);
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        EXPECT_TRUE(r.out == (now == old + added ? oldlist : newlist)) << "the listing is not the file's records";
        EXPECT_TRUE(fs::equivalent(data, twin));
        EXPECT_EQ(entries(dir), std::vector<std::string>{"EMP.DAT"});
    }
}

// EMP_FILE is read as the arguments are, in Unicode: no best-fit letter
// names another directory, no letter of another script fails.
TEST_F(paths, EmpFileNamesInEveryScriptNameTheRightFile) {
    for (std::string dir : {"z\xc5\x82oty", "donn\xc3\xa9" "es", "\xe6\x97\xa5\xe6\x9c\xac"}) {
        SCOPED_TRACE(dir);
        fs::create_directories(tmp.path / dir);
        outcome r = emp({"add", "Ann", "1", "1"}, tmp.path, {"EMP_FILE=" + dir + "/x.dat"});
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        EXPECT_EQ(slurp(tmp.path / dir / "x.dat"), record("Ann", 1, 1));
    }
    EXPECT_FALSE(fs::exists(tmp.path / "zloty"));
}

// A usage error reaches the console as written, in UTF-8: the console's
// code page is set before anything is written.
TEST_F(paths, AUsageErrorReachesTheConsoleInUtf8) {
    tmux t(tmux::shell, "env PS1='$ ' sh", tmp.path);
    ASSERT_TRUE(t.waittext("$"));
    t.burst({{"-l", shquote(EMP_BINARY) + " --bog\xc3\xbcs; echo sta''tus=$?"}, {"Enter"}});
    ASSERT_TRUE(t.waittext("status="));
    EXPECT_TRUE(t.now().contains("no option --bog\xc3\xbcs")) << t.now().dump();
    EXPECT_TRUE(t.now().contains("status=2")) << t.now().dump();
}

// A device or a stream is never a data file: every command and the menu
// refuse it at once, saying what the name is, and nothing is made.
TEST_F(paths, DevicesAndStreamsAreRefusedAtOpen) {
    spit(tmp.path / "EMP.DAT", record("Ann", 1, 1));
    const std::vector<std::pair<std::string, std::string>> names = {
        {"NUL", "a device"},   {"nul.dat", "a device"},  {"COM1", "a device"},
        {"aux.txt", "a device"}, {"sub\\Con ", "a device"}, {"\\\\.\\NUL", "a device"},
        {"EMP.DAT:stream", "a stream"}, {"EMP.DAT::$DATA", "a stream"},
    };
    fs::create_directories(tmp.path / "sub");
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"add", "Bob", "2", "2"}, {"delete", "Ann"}, {"export"}};
    for (const auto& [name, what] : names) {
        for (const auto& c : commands) {
            SCOPED_TRACE(name + " " + c[0]);
            std::vector<std::string> args = {"-f", name};
            args.insert(args.end(), c.begin(), c.end());
            outcome r = emp(args, tmp.path);
            EXPECT_EQ(describe(r.status), "exit 1");
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
            EXPECT_EQ(lines(r.err), 1u) << r.err;
        }
        launch how;
        how.cwd = tmp.path;
        outcome m = run({EMP_BINARY, "-f", name}, "2\n\n5\n", how);
        EXPECT_EQ(describe(m.status), "exit 1");
        EXPECT_NE(m.out.find("Connot open file"), std::string::npos) << m.out;
        EXPECT_NE(m.err.find(what), std::string::npos) << m.err;
    }
    EXPECT_EQ(slurp(tmp.path / "EMP.DAT"), record("Ann", 1, 1));
    EXPECT_EQ(entries(tmp.path), (std::vector<std::string>{"EMP.DAT", "sub"}));
    EXPECT_TRUE(fs::is_empty(tmp.path / "sub"));
}

// A directory at the name is refused, told as what it is, not as a denied
// access.
TEST_F(paths, ADirectoryIsRefused) {
    fs::create_directories(tmp.path / "adir");
    for (const char* c : {"list", "add"}) {
        SCOPED_TRACE(c);
        std::vector<std::string> args = {"-f", "adir", c};
        if (std::string(c) == "add") args.insert(args.end(), {"Ann", "1", "1"});
        outcome r = emp(args, tmp.path);
        EXPECT_EQ(describe(r.status), "exit 1");
        EXPECT_EQ(r.err, "emp: open adir: a directory, not a file\n");
    }
    EXPECT_TRUE(fs::is_empty(tmp.path / "adir"));
}

// "\\?\" asks for the path as it is: "EMP.DAT." is a file of its own
// beside EMP.DAT, listed, added to and deleted from, and EMP.DAT is never
// touched.
TEST_F(paths, ALiteralPathIsTakenAsItIs) {
    spit(tmp.path / "EMP.DAT", record("Ann", 1, 1));
    spit(tmp.path / "EMP.DAT.", record("Bob", 2, 2));
    const std::string literal = "\\\\?\\" + windows(tmp.path / "EMP.DAT.");
    fs::create_directories(tmp.path / "elsewhere");
    outcome r = emp({"-f", literal, "list"}, tmp.path / "elsewhere");
    EXPECT_EQ(r.out, "Bob 2 2.00\n") << r.err;
    r = emp({"-f", literal, "add", "Cy", "3", "3"}, tmp.path / "elsewhere");
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    r = emp({"-f", literal, "delete", "Bob"}, tmp.path / "elsewhere");
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(hex(slurp(tmp.path / "EMP.DAT.")), hex(record("Cy", 3, 3)));
    EXPECT_EQ(hex(slurp(tmp.path / "EMP.DAT")), hex(record("Ann", 1, 1)));
    EXPECT_EQ(entries(tmp.path), (std::vector<std::string>{"EMP.DAT", "EMP.DAT.", "elsewhere"}));
    EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
}

// EMP_FILE as cmd's set leaves it, quotes and all: no name holds a quote,
// and the line says what to do.
TEST_F(paths, EmpFileInQuotesGetsAHint) {
    outcome r = emp({"list"}, tmp.path, {"EMP_FILE=\"" + windows(tmp.path / "EMP.DAT") + "\""});
    EXPECT_EQ(describe(r.status), "exit 1");
    EXPECT_NE(r.err.find("the quotes are part of the name"), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp.path));
}

}  // namespace
