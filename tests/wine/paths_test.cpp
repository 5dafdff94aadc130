// Paths as Windows users type them, on the Windows program under Wine: '\'
// between parts, the drive's own spelling, long paths with what Windows
// strips from a name, names from the environment in every script, and the
// names that are no file on disk.

#include <filesystem>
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

// A directory at the name is refused with the system's words.
TEST_F(paths, ADirectoryIsRefused) {
    fs::create_directories(tmp.path / "adir");
    for (const char* c : {"list", "add"}) {
        SCOPED_TRACE(c);
        std::vector<std::string> args = {"-f", "adir", c};
        if (std::string(c) == "add") args.insert(args.end(), {"Ann", "1", "1"});
        outcome r = emp(args, tmp.path);
        EXPECT_EQ(describe(r.status), "exit 1");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path / "adir"));
}

}  // namespace
