// Ctrl-D, Ctrl-C and Ctrl-Z typed in a real terminal at every prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "empdat.hpp"
#include "holder.hpp"
#include "labels.hpp"
#include "records.hpp"
#include "samples.hpp"
#include "tempdir.hpp"
#include "tmux.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::abc;
using testing_support::ann;
using testing_support::bob;
using testing_support::pollfor;
using testing_support::record;
using testing_support::slurp;
using testing_support::spit;
using testing_support::tmux;

// tmux key names, one a word.
std::vector<std::string> keys(const char* names) {
    std::istringstream in(names);
    return {std::istream_iterator<std::string>(in), {}};
}

struct step {
    const char* label;
    // tmux key names that lead to the prompt; typed words end with Enter,
    // keys take no Enter.
    const char* keys;
    const char* shows;   // the prompt, once on the screen
    std::string file;    // EMP.DAT after the program has been stopped there
};

const step steps[] = {
    {"menu", "", "Your Choice: ", abc},
    {"add name", "1", "Enter name: ", abc},
    {"add age", "1 Zoe Enter", "Enter age: ", abc},
    {"add salary", "1 Zoe Enter 20 Enter", "Enter basic salary: ", abc},
    {"add answer", "1 Zoe Enter 20 Enter 300 Enter", "Add another record(y/n) ", abc + record("Zoe", 20, 300)},
    {"list key", "2", "Ann 22 10.00", abc},
    {"modify name", "3", "Enter the employee name to modify: ", abc},
    {"modify values", "3 Ann Enter", "Enter new name,age and bs: ", abc},
    {"modify answer", "3 Ann Enter Cid Space 50 Space 7 Enter", "Modify another record(y/n)",
     record("Cid", 50, 7) + abc.substr(48)},
    {"delete name", "4", "Enter name of employee to delete: ", abc},
    {"delete answer", "4 Ann Enter", "Delete another record(y/n)", bob},
};

void PrintTo(const step& s, std::ostream* os) { *os << s.label; }

class Keys : public ::testing::TestWithParam<step> {};

// The program over abc is brought to the step's prompt and sent key there;
// it ends with status, the file as the step has it, and the terminal's
// settings as they were before it started. The driver takes them before and
// after the program, and its shell lives through Ctrl-C to do so.
void endsat(const step& s, const char* key, int status) {
    testing_support::tempdir dir;
    spit(dir.path / records::dataname, abc);
    tmux t(EMP_BINARY, dir.path);
    ASSERT_TRUE(t.waittext("Your Choice: "));
    if (*s.keys) t.keys(keys(s.keys));
    ASSERT_TRUE(t.waittext(s.shows));
    t.keys({key});
    EXPECT_EQ(t.status(), status) << t.now().dump();
    EXPECT_EQ(slurp(dir.path / records::dataname), s.file);
    EXPECT_EQ(t.sttyafter(), t.sttybefore());
    EXPECT_FALSE(fs::exists(dir.path / records::tempname));
}

TEST_P(Keys, CtrlDEndsLikeExit) { endsat(GetParam(), "C-d", 0); }

TEST_P(Keys, CtrlCEndsAsInterruptedAndPutsTheTerminalBack) { endsat(GetParam(), "C-c", 130); }

TEST_P(Keys, CtrlBackslashEndsAsQuitAndPutsTheTerminalBack) { endsat(GetParam(), "C-\\", 131); }

INSTANTIATE_TEST_SUITE_P(AtEveryPrompt, Keys, ::testing::ValuesIn(steps), testing_support::bylabel{});

struct stop {
    const char* label;
    const char* keys;    // to the key prompt
    const char* shows;   // the prompt, once on the screen
    const char* key;     // one key after fg, without Enter
    const char* then;    // what that key brings up
    std::string file;    // EMP.DAT at the end
    const char* again;   // the line shown again after fg; none: the menu; "": nothing
};

const stop stops[] = {
    {"menu", "", "Your Choice: ", "1", "Enter name: ", abc + record("Zoe", 20, 300), nullptr},
    {"list key", "2", "Ann 22 10.00", "x", "Your Choice: ", abc, ""},
    {"add answer", "1 Zoe Enter 20 Enter 300 Enter", "Add another record(y/n) ", "y", "Enter name: ",
     abc + record("Zoe", 20, 300) + record("Zoe", 20, 300), "Add another record(y/n) "},
    {"delete answer", "4 Nobody Enter", "Delete another record(y/n)", "n", "Your Choice: ", abc,
     "Delete another record(y/n)"},
    {"modify answer", "3 Nobody Enter", "Modify another record(y/n)", "n", "Your Choice: ", abc,
     "Modify another record(y/n)"},
};

using rows = std::vector<std::pair<int, std::string>>;
const rows menu = testing_support::menurows();

// After fg the program shows where the user is: the whole menu with the
// cursor at column 30 row 24, or the prompt again on a line of its own with
// the cursor after it; after a listing, nothing: none of it is repeated.
bool shownagain(tmux& t, const char* again, const char* shows) {
    if (!again) return t.waitscreen(menu, 30, 24);
    if (!*again) {
        auto twice = [&] {
            // The shell's news of the stop may follow on the same row.
            auto h = t.history();
            return std::count_if(h.begin(), h.end(), [&](const std::string& l) {
                       return l.find(shows) != std::string::npos;
                   }) > 1;
        };
        // A line written again would show at once; none comes.
        bool repeated = pollfor(twice, std::chrono::milliseconds(500));
        if (repeated) ADD_FAILURE() << "\"" << shows << "\" shown again:\n" << t.now().dump();
        return !repeated;
    }
    std::string line = again;
    std::string shown = line.substr(0, line.find_last_not_of(' ') + 1);  // rows come trimmed
    return t.waitfor(
        [&](const testing_support::screen& x) {
            return x.x == static_cast<int>(line.size()) && x.row(x.y) == shown && x.row(x.y - 1).empty();
        },
        "\"" + line + "\" again on a new line, with the cursor after it");
}

void PrintTo(const stop& s, std::ostream* os) { *os << s.label; }

class Stop : public ::testing::TestWithParam<stop> {};

// An interactive shell with job control that does not put the terminal back
// itself, so what it gets is what the program left.
const char* const jobshell = "env -i PATH=/usr/bin:/bin TERM=screen PS1='$ ' dash -i";

// In t's jobshell, runs first and then the program, which is waited for at
// its menu.
bool startmenu(tmux& t, const std::string& first = "") {
    if (!t.waittext("$ ")) return false;
    t.type(first + EMP_BINARY);
    t.keys({"Enter"});
    return t.waittext("Your Choice: ");
}

// Ctrl-Z, and fg once the shell has said the program stopped.
bool stopthenfg(tmux& t) {
    t.keys({"C-z"});
    if (!t.waittext("Stopped")) return false;
    t.type("fg");
    t.keys({"Enter"});
    return true;
}

// Stopped at a key prompt, the program leaves the terminal as the shell
// needs it; brought back, it takes single keys again.
TEST_P(Stop, CtrlZGivesTheTerminalBackAndFgTakesKeysAgain) {
    const stop& s = GetParam();
    testing_support::tempdir dir;
    spit(dir.path / records::dataname, abc);
    tmux t(tmux::shell, jobshell, dir.path);
    ASSERT_TRUE(startmenu(t, "stty -g > before; "));
    if (*s.keys) t.keys(keys(s.keys));
    ASSERT_TRUE(t.waittext(s.shows));

    // Twice: the first continue must leave the program ready for the next stop.
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("stop " + std::to_string(n));
        std::string during = "during" + std::to_string(n);
        t.keys({"C-z"});
        ASSERT_TRUE(t.waitfor(
            [&](const testing_support::screen&) {
                auto h = t.history();
                return std::count_if(h.begin(), h.end(), [](const std::string& l) {
                           return l.find("Stopped") != std::string::npos;
                       }) == n;
            },
            "\"Stopped\" shown " + std::to_string(n) + " times"));
        // Typed text is echoed and taken as lines: the terminal is as it was.
        std::string word = "typed-" + std::to_string(n) + "-$((6 * 7))";
        t.type("stty -g > t; mv t " + during + "; echo " + word);
        t.keys({"Enter"});
        std::string shown = "\ntyped-" + std::to_string(n) + "-42";
        ASSERT_TRUE(t.waitfor(
            [&](const testing_support::screen& x) { return x.text().find(shown) != std::string::npos; },
            "a line \"" + shown.substr(1) + "\""));
        ASSERT_TRUE(pollfor([&] { return fs::exists(dir.path / during); }));
        EXPECT_EQ(slurp(dir.path / during), slurp(dir.path / "before"));

        t.type("fg");
        t.keys({"Enter"});
        ASSERT_TRUE(shownagain(t, s.again, s.shows));
    }
    t.keys({s.key});
    ASSERT_TRUE(t.waittext(s.then));
    if (std::string_view(s.then) == "Enter name: ") {
        t.keys(keys("Zoe Enter 20 Enter 300 Enter"));
        ASSERT_TRUE(t.waittext("Add another record(y/n) "));
        t.keys({"n"});
        ASSERT_TRUE(t.waittext("Your Choice: "));
    }
    t.keys({"5"});
    // Written whole, then named: the name appears only once it is complete.
    t.type("stty -g > t; mv t after");
    t.keys({"Enter"});
    ASSERT_TRUE(pollfor([&] { return fs::exists(dir.path / "after"); }));
    EXPECT_EQ(slurp(dir.path / "after"), slurp(dir.path / "before"));
    EXPECT_EQ(slurp(dir.path / records::dataname), s.file);
}

INSTANTIATE_TEST_SUITE_P(AtKeyPrompts, Stop, ::testing::ValuesIn(stops), testing_support::bylabel{});

// At a line prompt too: after fg the prompt is there again, and what is
// typed then is read.
TEST(Stop, CtrlZAtANamePromptShowsThePromptAgainAfterFg) {
    testing_support::tempdir dir;
    spit(dir.path / records::dataname, abc);
    tmux t(tmux::shell, jobshell, dir.path);
    ASSERT_TRUE(startmenu(t));
    t.keys({"1"});
    ASSERT_TRUE(t.waittext("Enter name: "));
    ASSERT_TRUE(stopthenfg(t));
    ASSERT_TRUE(shownagain(t, "Enter name: ", "Enter name: "));
    t.keys(keys("Zoe Enter 20 Enter 300 Enter"));
    ASSERT_TRUE(t.waittext("Add another record(y/n) "));
    t.keys({"n"});
    ASSERT_TRUE(t.waitscreen(menu, 30, 24));
    t.keys({"5"});
    ASSERT_TRUE(t.waittext("$ "));
    ASSERT_TRUE(pollfor([&] { return slurp(dir.path / records::dataname).size() == abc.size() + 48; }));
    EXPECT_EQ(slurp(dir.path / records::dataname), abc + record("Zoe", 20, 300));
}

// Ctrl-Z in the middle of a long listing, then fg: the listing goes on to
// its end and its last record is shown once.
TEST(Stop, CtrlZInALongListingShowsItsLastRecordOnce) {
    testing_support::tempdir dir;
    std::string many;
    const std::string ab = ann + bob;
    for (int i = 0; i < 100000; ++i) many += ab;
    spit(dir.path / records::dataname, many + record("Zed", 9, 9));
    tmux t(tmux::shell, jobshell, dir.path);
    ASSERT_TRUE(startmenu(t));
    t.keys({"2"});
    ASSERT_TRUE(t.waittext("Bob 41 950.50"));
    ASSERT_TRUE(stopthenfg(t));
    ASSERT_TRUE(t.waitfor([](const testing_support::screen& x) { return x.contains("Zed 9 9.00"); },
                          "the listing's last record", std::chrono::seconds(60)));
    auto twice = [&] {
        auto rows = t.now().rows;
        return std::count(rows.begin(), rows.end(), std::string("Zed 9 9.00")) > 1;
    };
    EXPECT_FALSE(pollfor(twice, std::chrono::milliseconds(500))) << t.now().dump();
    t.keys({"x"});
    ASSERT_TRUE(t.waitscreen(menu, 30, 24));
    t.keys({"5"});
    ASSERT_TRUE(t.waittext("$ "));
}

// Waiting for another program's lock, the program holds none of its own,
// so Ctrl-Z stops it at once; after fg it goes on waiting, and takes the
// lock once it is free.
TEST(Stop, CtrlZStopsAWaitForAnotherProgramsLockAtOnce) {
    testing_support::tempdir dir;
    spit(dir.path / records::dataname, abc);
    testing_support::holder other(dir.path / records::dataname);
    ASSERT_TRUE(other.ok());
    tmux t(tmux::shell, jobshell, dir.path);
    ASSERT_TRUE(startmenu(t));
    t.keys({"2"});
    ASSERT_TRUE(t.waittext("EMP.DAT is in use by another program; waiting for it to finish"));
    ASSERT_TRUE(stopthenfg(t));
    other.release();
    ASSERT_TRUE(t.waittext("Ann 22 10.00"));
    t.keys({"x"});
    ASSERT_TRUE(t.waitscreen(menu, 30, 24));
    t.keys({"5"});
    ASSERT_TRUE(t.waittext("$ "));
    EXPECT_EQ(slurp(dir.path / records::dataname), abc);
}

}  // namespace
