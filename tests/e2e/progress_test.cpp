// What a long pass shows of how far it is: in the menu on the blank row
// under the name typed, on the command line on standard error where that is
// a terminal, and taken away when the pass ends. The passes are made long by
// a build whose reads of the data file are slow (tests/slow/slowemp.cpp), on
// a file of a million records.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "tempdir.hpp"
#include "tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using rows = std::vector<std::pair<int, std::string>>;

constexpr int million = 1000000;

// A row of the meter: "N of 1000000 records (P%), R records/s".
bool meterrow(const std::string& r) {
    return r.find(" of 1000000 records (") != std::string::npos && r.find(" records/s") != std::string::npos;
}
bool metershown(const screen& s) {
    for (const std::string& r : s.rows)
        if (meterrow(r)) return true;
    return false;
}

class progress : public ::testing::Test {
protected:
    // A million records, the last of them Ann.
    progress() {
        fs::create_directory(work);
        std::string one = record("Bob", 41, 950.5f);
        std::string all;
        all.reserve(one.size() * million);
        for (int i = 1; i < million; ++i) all += one;
        all += ann;
        spit(work / "EMP.DAT", all);
    }

    std::int64_t size() const { return static_cast<std::int64_t>(fs::file_size(work / "EMP.DAT")); }
    std::string tailrecord() const {
        std::string d = slurp(work / "EMP.DAT");
        return d.substr(d.size() - 48);
    }

    tempdir tmp;
    fs::path work = tmp.path / "work";
};

// Delete (a pass that holds its lock throughout) and Modify's search (one
// that lets it go between reads): the meter comes up on the row under the
// name typed, and the screen after it is as it is without one.
TEST_F(progress, MenuShowsItOnTheBlankRowAndTakesItAway) {
    struct step {
        const char* key;
        rows asked;
        int row;  // the meter's
        const char* typed;
        rows after;
        int x, y;
    };
    const step steps[] = {
        {"3", {{0, "Enter the employee name to modify:"}}, 1, "Ann",
         {{0, "Enter the employee name to modify: Ann"}, {2, "Enter new name,age and bs:"}}, 27, 2},
        {"4", {{1, "Enter name of employee to delete:"}}, 2, "Ann",
         {{1, "Enter name of employee to delete: Ann"}, {2, "Delete another record(y/n)"}}, 26, 2},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.key);
        tmux t(EMP_SLOW_BINARY, work);
        ASSERT_TRUE(t.waitscreen(menurows(), 30, 24));
        ASSERT_TRUE(t.keywait());
        t.keys({s.key});
        ASSERT_TRUE(t.waitfor([&](const screen& x) { return x.is(s.asked); }, "the name asked for"));
        t.burst({{"-l", s.typed}, {"Enter"}});
        ASSERT_TRUE(t.waitfor([&](const screen& x) { return meterrow(x.row(s.row)) && x.y == s.row; },
                              "the meter on row " + std::to_string(s.row), 20s));
        ASSERT_TRUE(t.waitscreen(s.after, s.x, s.y));
        if (std::string(s.key) == "3") t.burst({{"-l", "Ann 31 1300"}, {"Enter"}});
        ASSERT_TRUE(t.keywait(30s));
        t.keys({"n"});
        ASSERT_TRUE(t.waitscreen(menurows(), 30, 24));
        ASSERT_TRUE(t.keywait());
        t.keys({"5"});
        EXPECT_EQ(t.status(), 0);
    }
    // Modified, then deleted.
    EXPECT_EQ(size(), 48LL * (million - 1));
    EXPECT_EQ(tailrecord(), record("Bob", 41, 950.5f));
}

// A listing into a file, and a delete, show it on the terminal and take it
// away; with --quiet, none is written.
TEST_F(progress, CommandLineShowsItOnATerminalOnly) {
    struct each {
        const char* args;
        bool shown;
    };
    const each cases[] = {
        {"list > out.txt", true},
        {"delete Zed > out.txt", true},
        {"list --quiet > out.txt", false},
        {"delete --quiet Zed > out.txt", false},
    };
    for (const each& c : cases) {
        SCOPED_TRACE(c.args);
        std::string line = shquote(EMP_SLOW_BINARY) + " " + c.args + "; echo ended $?; sleep 30";
        tmux t(tmux::shell, "sh -c " + shquote(line), work);
        bool seen = false;
        ASSERT_TRUE(t.waitfor(
            [&](const screen& x) {
                seen = seen || metershown(x);
                return x.contains("ended ");
            },
            "the command's end", 30s));
        EXPECT_EQ(seen, c.shown);
        screen end = t.now();
        // Taken away: the status line is all that stays, at the row's start.
        EXPECT_FALSE(metershown(end)) << end.dump();
        rows want = {{0, "ended 0"}};
        if (c.args[0] == 'd') want = {{0, "emp: no record named 'Zed'"}, {1, "ended 3"}};
        EXPECT_TRUE(end.is(want)) << end.dump();
    }
}

// A pass ended from outside takes its line away too: Ctrl-C typed at the
// terminal (with the "^C" it echoes after the line), a SIGTERM, a SIGHUP.
// The status line then stands alone on the row.
TEST_F(progress, ASignalTakesItAwayToo) {
    struct each {
        const char* label;
        std::string script;  // the command is "$E"
        std::string key;     // typed once the meter is up, if any
        int sig;             // else sent then to the process in the file pid
        const char* ended;
    };
    const std::string behind = "& echo $! > pid; wait $!";
    const each cases[] = {
        {"CtrlC", "trap true INT; \"$E\" list > out.txt", "C-c", 0, "ended 130"},
        {"CtrlCDelete", "trap true INT; \"$E\" delete Zed", "C-c", 0, "ended 130"},
        {"Term", "\"$E\" list > out.txt " + behind, "", SIGTERM, "ended 143"},
        {"Hangup", "\"$E\" list --format=csv > out.txt " + behind, "", SIGHUP, "ended 129"},
    };
    for (const each& c : cases) {
        SCOPED_TRACE(c.label);
        std::string line = "E=" + shquote(EMP_SLOW_BINARY) + "; " + c.script + "; echo ended $?; sleep 30";
        tmux t(tmux::shell, "bash -c " + shquote(line), work);
        ASSERT_TRUE(t.waitfor([&](const screen& x) { return metershown(x); }, "the meter", 30s));
        if (!c.key.empty()) t.keys({c.key});
        if (c.sig) ::kill(std::stoi(slurp(work / "pid")), c.sig);
        ASSERT_TRUE(t.waitfor([&](const screen& x) { return x.contains("ended "); }, "the command's end", 30s));
        screen end = t.now();
        EXPECT_FALSE(metershown(end)) << end.dump();
        // The shell tells a hangup on the row first, from its start.
        if (c.sig == SIGHUP) {
            std::string told = end.row(0);
            EXPECT_EQ(told.rfind("bash: line 1: ", 0), 0u) << end.dump();
            EXPECT_TRUE(told.ends_with("list --format=csv > out.txt")) << end.dump();
            EXPECT_EQ(end.row(1), c.ended) << end.dump();
        } else {
            EXPECT_TRUE(end.is({{0, c.ended}})) << end.dump();
        }
    }
}

TEST_F(progress, NeverIntoAPipeOrAFile) {
    // Standard error a pipe (run() reads it), then a file.
    launch here;
    here.cwd = work;
    outcome r = run({EMP_SLOW_BINARY, "list"}, "", here);
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), static_cast<std::size_t>(million));
    outcome d = run({"/bin/sh", "-c", shquote(EMP_SLOW_BINARY) + " delete Zed 2> err.txt"}, "", here);
    EXPECT_EQ(describe(d.status), "exit 3") << d.err;
    EXPECT_EQ(d.out, "0\n");
    EXPECT_EQ(slurp(work / "err.txt"), "emp: no record named 'Zed'\n");
}

// A pass shorter than a second writes nothing to the terminal at all, not
// even a line it takes away again: the real program on the same million
// records, its standard error a terminal (script(1)'s, which keeps every
// byte written to it).
TEST_F(progress, AShortPassWritesNothing) {
    launch here;
    here.cwd = work;
    for (const char* c : {"list > out.txt", "list --format=csv > out.txt", "delete Zed", "modify Zed Zed 1 1"}) {
        SCOPED_TRACE(c);
        fs::remove(work / "typescript");
        outcome r = run({"/usr/bin/script", "-qec", shquote(EMP_BINARY) + " " + c, "typescript"}, "", here);
        std::string seen = slurp(work / "typescript");
        EXPECT_EQ(seen.find("records"), std::string::npos) << seen;
        EXPECT_NE(seen.find("COMMAND_EXIT_CODE"), std::string::npos) << seen << describe(r.status) << r.out << r.err;
    }
}

}  // namespace
