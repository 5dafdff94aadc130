// The real program in a real terminal: a tmux pane of 80 by 25, driven key by
// key as a person would, with the screen read back and EMP.DAT checked byte
// for byte.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "created.hpp"
#include "empdat.hpp"
#include "holder.hpp"
#include "samples.hpp"
#include "signalled.hpp"
#include "tempdir.hpp"
#include "tmux.hpp"
#include "wine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using rows = std::vector<std::pair<int, std::string>>;
using namespace std::chrono_literals;

// The menu on the screen (the name hides the shared menu text, which this
// file does not use).
const rows menu = menurows();

// r with more rows; a row given again replaces what r has for it.
rows plus(rows r, const rows& more) {
    r.insert(r.end(), more.begin(), more.end());
    return r;
}

class terminal : public ::testing::Test {
protected:
    terminal() { fs::create_directory(work); }

    void start() { t = std::make_unique<tmux>(EMP_BINARY, work); }

    // A single key, once the program waits for one.
    void key(const std::string& k) {
        ASSERT_TRUE(t->keywait());
        t->keys({k});
    }
    // A line typed and ended with Enter.
    void line(const std::string& text) { t->burst({{"-l", text}, {"Enter"}}); }

    void menushown() { ASSERT_TRUE(t->waitscreen(menu, 30, 24)); }

    // From the menu, a listing of Ann that waits for other's lock: the wait
    // told on row 0 as `told`, then, once other lets go, the listing, and
    // the program's end.
    void listafterwait(holder& other, const std::string& told) {
        menushown();
        key("2");
        ASSERT_TRUE(t->waitscreen({{0, told}}, static_cast<int>(told.size()), 0));
        other.release();
        ASSERT_TRUE(t->waitscreen({{1, "Ann 30 1200.00"}}, 14, 1));
        key("x");
        menushown();
        quit();
    }

    // Key 5 at the menu, and the program's end.
    void quit() {
        key("5");
        ASSERT_TRUE(t->waitscreen(plus(menu, {{24, at(30, "5")}}), 31, 24));
        EXPECT_EQ(t->status(), 0);
    }

    std::string data() const { return slurp(work / "EMP.DAT"); }
    void seed(const std::string& bytes) const { spit(work / "EMP.DAT", bytes); }

    tempdir tmp;
    fs::path work = tmp.path / "work";
    std::unique_ptr<tmux> t;
};

TEST_F(terminal, MenuTextsAtColumn30AndTheCursorWaitsAtColumn30Row24) {
    start();
    menushown();
    ASSERT_TRUE(t->keywait());
    // Still waiting, still the same screen.
    EXPECT_TRUE(t->waitscreen(menu, 30, 24));
    EXPECT_FALSE(t->exited());
    EXPECT_TRUE(fs::is_regular_file(work / "EMP.DAT"));
    EXPECT_EQ(fs::file_size(work / "EMP.DAT"), 0u);
}

TEST_F(terminal, KeyFiveEndsWithStatusZeroAndLeavesTheMenuAndTheEchoedFive) {
    start();
    menushown();
    quit();
}

TEST_F(terminal, AnyOtherKeyRedrawsTheMenuAndLeavesTheDataFileUntouched) {
    const std::string bytes = ann;
    seed(bytes);
    // A time long past, so that any write would show.
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work / "EMP.DAT").c_str(), old, 0), 0);
    start();
    menushown();
    for (const char* k : {"7", "0", "6", "a", "Y", "Enter", "Space", "Escape"}) {
        SCOPED_TRACE(k);
        long h = t->scrolled();
        key(k);
        ASSERT_TRUE(t->waitcleared(h));
        ASSERT_TRUE(t->waitscreen(menu, 30, 24));
    }
    // The five lands where the first key was echoed: nothing of the earlier
    // keys is left on the screen.
    quit();
    EXPECT_EQ(data(), bytes);
    struct stat st;
    ASSERT_EQ(::stat((work / "EMP.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec);
}

// Alt with a digit is one key of its own, never the digit's choice: the
// menu is drawn again, and nothing is added, listed, modified, deleted or
// ended.
TEST_F(terminal, AltChordsAreNoChoice) {
    seed(ann);
    start();
    menushown();
    for (const char* k : {"M-1", "M-2", "M-3", "M-4", "M-5"}) {
        SCOPED_TRACE(k);
        long h = t->scrolled();
        key(k);
        ASSERT_TRUE(t->waitcleared(h));
        ASSERT_TRUE(t->waitscreen(menu, 30, 24));
        EXPECT_FALSE(t->exited());
    }
    quit();
    EXPECT_EQ(data(), ann);
}

TEST_F(terminal, ADirectoryNamedEmpDatGivesConnotOpenFileAndStatusOne) {
    fs::create_directory(work / "EMP.DAT");
    start();
    EXPECT_EQ(t->status(), 1);
    // Why, from the error stream, on the line below.
    EXPECT_TRUE(t->waitfor(
        [](const screen& s) {
            return s.row(0) == "Connot open file" && s.row(1).rfind("emp: open EMP.DAT: ", 0) == 0 &&
                   s.row(1).size() > 19 && s.is({{0, s.row(0)}, {1, s.row(1)}});
        },
        "\"Connot open file\" on row 0, why on row 1, nothing else"));
    EXPECT_TRUE(fs::is_directory(work / "EMP.DAT"));
    EXPECT_TRUE(fs::is_empty(work / "EMP.DAT"));
}

// Whatever ends the program, the terminal is left as it was found.
struct ending {
    const char* name;
    std::function<void(tmux&)> drive;  // brings the program to its end
    int status;                        // as the shell reports it
    const char* notunderwine = nullptr;  // why the case cannot hold there
};

// Ctrl-C's status: killed by SIGINT on POSIX, STATUS_CONTROL_C_EXIT on
// Windows.
constexpr int interrupted = underwine ? winectrlc : 128 + SIGINT;
constexpr const char* nosignals =
    "Wine ends a Windows program on a POSIX signal in its own way, with a status of its own";
void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class restored : public terminal, public ::testing::WithParamInterface<ending> {};

TEST_P(restored, TerminalSettingsAreTheSameAfterTheProgram) {
    if (underwine && GetParam().notunderwine) GTEST_SKIP() << GetParam().notunderwine;
    start();
    menushown();
    GetParam().drive(*t);
    EXPECT_EQ(t->status(), GetParam().status);
    std::string before = t->sttybefore();
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(t->sttyafter(), before);
}

void ctrlc(tmux& t) {
    ASSERT_TRUE(t.keywait());
    t.keys({"C-c"});
}

INSTANTIATE_TEST_SUITE_P(
    endings, restored,
    ::testing::Values(
        ending{"KeyFive", [](tmux& t) {
                   ASSERT_TRUE(t.keywait());
                   t.keys({"5"});
               }, 0},
        ending{"CtrlCAtTheMenu", ctrlc, interrupted},
        ending{"CtrlCAtTheAnswerPrompt",
               [](tmux& t) {
                   ASSERT_TRUE(t.keywait());
                   t.keys({"1"});
                   ASSERT_TRUE(t.waittext("Enter name:"));
                   t.burst({{"-l", "Ann 30 1200"}, {"Enter"}});
                   ASSERT_TRUE(t.waittext("Add another record(y/n)"));
                   ctrlc(t);
               },
               interrupted},
        ending{"CtrlCAtANamePrompt",
               [](tmux& t) {
                   ASSERT_TRUE(t.keywait());
                   t.keys({"4"});
                   ASSERT_TRUE(t.waittext("Enter name of employee to delete:"));
                   t.type("Ann");
                   ASSERT_TRUE(t.waittext("Enter name of employee to delete: Ann"));
                   t.keys({"C-c"});
               },
               interrupted},
        ending{"CtrlCWhileAListingWaits",
               [](tmux& t) {
                   ASSERT_TRUE(t.keywait());
                   t.keys({"2"});
                   ctrlc(t);
               },
               interrupted},
        ending{"TermAtTheMenu",
               [](tmux& t) {
                   ASSERT_TRUE(t.keywait());
                   t.signal(SIGTERM);
               },
               128 + SIGTERM, nosignals},
        ending{"HangupAtTheMenu",
               [](tmux& t) {
                   ASSERT_TRUE(t.keywait());
                   t.signal(SIGHUP);
               },
               128 + SIGHUP, nosignals}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(terminal, TwoRecordsAddedAreListedInOrder) {
    start();
    menushown();
    key("1");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name:"}}, 12, 1));
    // The first record a value at a time, the second on one line.
    line("Ann");
    ASSERT_TRUE(t->waittext("Enter age:"));
    line("30");
    ASSERT_TRUE(t->waittext("Enter basic salary:"));
    line("1200");
    key("y");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name: Ann"}, {3, "Enter age: 30"},
                               {5, "Enter basic salary: 1200"}, {7, "Add another record(y/n) y"},
                               {8, "Enter name:"}},
                              12, 8));
    line("Bob 41 950.5");
    ASSERT_TRUE(t->keywait());
    ASSERT_TRUE(t->waitscreen({{1, "Enter name: Ann"}, {3, "Enter age: 30"},
                               {5, "Enter basic salary: 1200"}, {7, "Add another record(y/n) y"},
                               {8, "Enter name: Bob 41 950.5"}, {10, "Enter age:"},
                               {11, "Enter basic salary:"}, {12, "Add another record(y/n)"}},
                              24, 12));
    EXPECT_EQ(data(), ann + bob);
    key("n");
    menushown();

    key("2");
    ASSERT_TRUE(t->waitscreen({{1, "Ann 30 1200.00"}, {2, "Bob 41 950.50"}}, 13, 2));
    // The key that ends the listing is not shown.
    key("x");
    menushown();
    quit();
    EXPECT_EQ(data(), ann + bob);
}

TEST_F(terminal, ModifyChangesTheFirstMatchAndAsksAgainOnTheSameLine) {
    seed(ann + bob + record("Ann", 25, 500));
    start();
    menushown();
    key("3");
    ASSERT_TRUE(t->waitscreen({{0, "Enter the employee name to modify:"}}, 35, 0));
    line("Ann");
    ASSERT_TRUE(t->waitscreen({{0, "Enter the employee name to modify: Ann"},
                               {2, "Enter new name,age and bs:"}},
                              27, 2));
    line("Anna 31 1300");
    key("y");
    // The prompt follows the echoed y on the same line.
    const rows second = {{0, "Enter the employee name to modify: Ann"},
                         {2, "Enter new name,age and bs: Anna 31 1300"},
                         {4, "Modify another record(y/n)yEnter the employee name to modify:"}};
    ASSERT_TRUE(t->waitscreen(second, 62, 4));
    // No record of that name: nothing is asked, nothing is written.
    line("Zed");
    ASSERT_TRUE(t->keywait());
    ASSERT_TRUE(t->waitscreen(plus(second, {{4, second[2].second + " Zed"},
                                            {6, "Modify another record(y/n)"}}),
                              26, 6));
    key("n");
    menushown();
    quit();
    EXPECT_EQ(data(), record("Anna", 31, 1300) + bob + record("Ann", 25, 500));
}

TEST_F(terminal, DeleteRemovesEveryMatchAndAsksAgain) {
    seed(ann + bob + record("Ann", 25, 500) + cy);
    start();
    menushown();
    key("4");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name of employee to delete:"}}, 34, 1));
    line("Ann");
    key("y");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name of employee to delete: Ann"},
                               {2, "Delete another record(y/n)y"},
                               {3, "Enter name of employee to delete:"}},
                              34, 3));
    EXPECT_EQ(data(), bob + cy);
    line("Cy");
    ASSERT_TRUE(t->keywait());
    ASSERT_TRUE(t->waitscreen({{1, "Enter name of employee to delete: Ann"},
                               {2, "Delete another record(y/n)y"},
                               {3, "Enter name of employee to delete: Cy"},
                               {4, "Delete another record(y/n)"}},
                              26, 4));
    key("n");
    menushown();
    key("2");
    ASSERT_TRUE(t->waitscreen({{1, "Bob 41 950.50"}}, 13, 1));
    key("Enter");
    menushown();
    quit();
    EXPECT_EQ(data(), bob);
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "Temp.dat")));
}

// What a data file holds reaches the terminal only as text: a stored escape
// sequence would otherwise move the cursor, clear the screen or colour it.
TEST_F(terminal, ListingShowsStoredControlBytesAsQuestionMarks) {
    std::string noend = record("", 5, 6);
    noend.replace(0, 40, std::string(40, 'N'));
    seed(record("A\x1b[2J\x1b[HB", 1, 2) + record("C\x1b]2;x\x07\rD", 3, 4) + noend +
         record("Zo\xc3\xab", 7, 8));
    start();
    menushown();
    key("2");
    ASSERT_TRUE(t->waitscreen({{1, "A?[2J?[HB 1 2.00"},
                               {2, "C?]2;x??D 3 4.00"},
                               {3, std::string(40, 'N') + " 5 6.00"},
                               {4, "Zo\xc3\xab 7 8.00"}},
                              10, 4));
    key("Enter");
    menushown();
    quit();
}

// Text typed beyond the last value of a pass is gone once the answer is read:
// a surplus word on the line, a whole line waiting in the terminal, a line
// begun and not ended.
TEST_F(terminal, TypedAheadTextIsDroppedAtTheAnswerPrompt) {
    start();
    menushown();
    key("1");
    ASSERT_TRUE(t->waittext("Enter name:"));
    t->burst({{"-l", "Ann 30 1200 junk"}, {"Enter"}, {"-l", "Zed 1 1"}, {"Enter"}, {"-l", "more"}});
    key("y");
    // The next pass waits for new input.
    ASSERT_TRUE(t->waitfor(
        [](const screen& s) { return s.x == 12 && s.row(s.y) == "Enter name:"; },
        "a fresh \"Enter name: \" prompt with the cursor after it"));
    EXPECT_EQ(data(), ann);
    line("Bob 41 950.5");
    key("n");
    menushown();
    quit();
    EXPECT_EQ(data(), ann + bob);
}

TEST_F(terminal, BackspaceEditsTheNameBeingTyped) {
    start();
    menushown();
    key("1");
    ASSERT_TRUE(t->waittext("Enter name:"));
    t->burst({{"-l", "Bxy"}, {"BSpace"}, {"BSpace"}, {"-l", "ob 41 950.5"}, {"Enter"}});
    ASSERT_TRUE(t->keywait());
    ASSERT_TRUE(t->waitscreen({{1, "Enter name: Bob 41 950.5"}, {3, "Enter age:"},
                               {4, "Enter basic salary:"}, {5, "Add another record(y/n)"}},
                              24, 5));
    key("n");
    menushown();
    quit();
    EXPECT_EQ(data(), bob);
}

// Keys typed while a long listing goes out are not echoed among its lines,
// and one is taken at once by the key read after it. The program is
// stopped in the middle of the listing, so the key surely comes then.
TEST_F(terminal, AKeyTypedDuringAListingIsNotEchoedAndIsTakenAfterIt) {
    std::string many;
    const std::string ab = ann + bob;
    many.reserve(48 * 1000001);
    for (int i = 0; i < 500000; ++i) many += ab;
    seed(many + record("Zed", 9, 9));
    start();
    menushown();
    key("2");
    ASSERT_TRUE(t->waittext("Bob 41 950.50"));
    t->signal(SIGSTOP);
    ASSERT_FALSE(t->now().contains("Zed 9 9.00")) << "the listing ended before it was stopped";
    EXPECT_TRUE(t->keymode()) << "the terminal echoes and edits lines during the listing";
    t->type("w");
    t->signal(SIGCONT);
    // No other key: the w ends the listing's wait.
    ASSERT_TRUE(t->waitfor([](const screen& x) { return x.is(menu) && x.x == 30 && x.y == 24; },
                           "the menu after the listing", 60s));
    quit();
}

// Ctrl-D ends the input: after typed text the first hands the text over, the
// second is the end. The values were complete, so the record is stored; the
// next read, the answer's key, ends the program.
TEST_F(terminal, CtrlDTwiceAfterTypedValuesStoresThemAndEnds) {
    if (underwine)
        GTEST_SKIP() << "Ctrl-D does not end input at the Windows console: Wine hands it over "
                        "as byte 0x04 (and swallows Ctrl-Z, which ends input on Windows)";
    start();
    menushown();
    key("1");
    ASSERT_TRUE(t->waittext("Enter name:"));
    t->type("Ann 30 1200");
    t->keys({"C-d"});
    t->keys({"C-d"});
    EXPECT_EQ(t->status(), 0);
    EXPECT_EQ(data(), ann);
    EXPECT_EQ(t->sttyafter(), t->sttybefore());
}

// A resize while a read waits shows the screen again: the whole menu, or the
// prompt on a new line.
TEST_F(terminal, AResizeDrawsTheMenuOrThePromptAgain) {
    if (underwine)
        GTEST_SKIP() << "the Windows program is not told of a resize (there is no SIGWINCH), "
                        "and the console keeps what it shows";
    start();
    menushown();
    ASSERT_TRUE(t->keywait());
    long before = t->scrolled();
    ASSERT_TRUE(t->resize(100, 30));
    ASSERT_TRUE(t->waitcleared(before));
    menushown();
    key("1");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name:"}}, 12, 1));
    ASSERT_TRUE(t->resize(80, 25));
    ASSERT_TRUE(t->waitscreen({{1, "Enter name:"}, {2, "Enter name:"}}, 12, 2));
    line("Ann 30 1200");
    key("n");
    menushown();
    quit();
    EXPECT_EQ(data(), ann);
}

// ---- redraws after a resize --------------------------------------------------

constexpr const char* noresize =
    "the Windows program is not told of a resize (there is no SIGWINCH), and the console "
    "keeps what it shows";

class redraw : public terminal {
protected:
    // A resize and back, each drawing the screen again; after each one
    // waits until want is the screen, with the cursor at x, y.
    void resized(const rows& wide, const rows& narrow, int x, int y1, int y2) {
        ASSERT_TRUE(t->resize(100, 30));
        ASSERT_TRUE(t->waitscreen(wide, x, y1));
        ASSERT_TRUE(t->resize(80, 25));
        ASSERT_TRUE(t->waitscreen(narrow, x, y2));
    }
    // How many of the pane's lines, its history with them, are exactly s.
    long shown(const std::string& s) {
        auto h = t->history();
        return std::count(h.begin(), h.end(), s);
    }
};

// A name typed and not yet ended with Enter is dropped: the prompt comes
// again on a new line, empty, and only what is typed after it is stored.
TEST_F(redraw, TextTypedWithoutEnterIsDroppedAndTheNameShownIsTheNameStored) {
    if (underwine) GTEST_SKIP() << noresize;
    start();
    menushown();
    key("1");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name:"}}, 12, 1));
    t->type("Ann");
    ASSERT_TRUE(t->waitscreen({{1, "Enter name: Ann"}}, 15, 1));
    resized({{1, "Enter name: Ann"}, {2, "Enter name:"}},
            {{1, "Enter name: Ann"}, {2, "Enter name:"}, {3, "Enter name:"}}, 12, 2, 3);
    line("Bob");
    ASSERT_TRUE(t->waittext("Enter age:"));
    line("30");
    ASSERT_TRUE(t->waittext("Enter basic salary:"));
    line("100");
    key("n");
    menushown();
    quit();
    EXPECT_EQ(shown("Enter name: Bob"), 1);
    EXPECT_EQ(hex(data()), hex(record("Bob", 30, 100)));
}

// The values a prompt has taken are drawn after it again, and the read goes
// on for the one still to come.
TEST_F(redraw, ModifyShowsTheNameAndAgeTakenAfterItsPromptAndStoresThem) {
    if (underwine) GTEST_SKIP() << noresize;
    seed(ann);
    start();
    menushown();
    key("3");
    ASSERT_TRUE(t->waitscreen({{0, "Enter the employee name to modify:"}}, 35, 0));
    line("Ann");
    ASSERT_TRUE(t->waittext("Enter new name,age and bs:"));
    line("Zed 5");
    ASSERT_TRUE(t->linewait());
    const rows before = {{0, "Enter the employee name to modify: Ann"},
                         {2, "Enter new name,age and bs: Zed 5"}};
    resized(plus(before, {{4, "Enter new name,age and bs: Zed 5"}}),
            plus(before, {{4, "Enter new name,age and bs: Zed 5"},
                          {5, "Enter new name,age and bs: Zed 5"}}),
            33, 4, 5);
    line("100");
    key("n");
    menushown();
    quit();
    EXPECT_EQ(shown("Enter new name,age and bs: Zed 5 100"), 1);
    EXPECT_EQ(hex(data()), hex(record("Zed", 5, 100)));
}

// A question is drawn again as itself, not run into the prompt before it.
TEST_F(redraw, TheDeleteQuestionIsDrawnAgainAsItself) {
    if (underwine) GTEST_SKIP() << noresize;
    seed(ann);
    start();
    menushown();
    key("4");
    ASSERT_TRUE(t->waittext("Enter name of employee to delete:"));
    line("Nobody");
    ASSERT_TRUE(t->keywait());
    const rows before = {{1, "Enter name of employee to delete: Nobody"},
                         {2, "Delete another record(y/n)"}};
    resized(plus(before, {{3, "Delete another record(y/n)"}}),
            plus(before, {{3, "Delete another record(y/n)"}, {4, "Delete another record(y/n)"}}),
            26, 3, 4);
    key("n");
    menushown();
    quit();
    EXPECT_EQ(hex(data()), hex(ann));
}

// At the closing key a resize writes nothing of the listing again.
TEST_F(redraw, AListingIsShownOnceHoweverOftenTheWindowIsResized) {
    if (underwine) GTEST_SKIP() << noresize;
    seed(ann + bob);
    start();
    menushown();
    key("2");
    const rows listed = {{1, "Ann 30 1200.00"}, {2, "Bob 41 950.50"}};
    ASSERT_TRUE(t->waitscreen(listed, 13, 2));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(t->keywait());
        ASSERT_TRUE(t->resize(100, 30));
        // A line written again would show at once; none comes.
        EXPECT_FALSE(pollfor([&] { return shown("Bob 41 950.50") > 1; }, 500ms)) << t->now().dump();
        ASSERT_TRUE(t->resize(80, 25));
        EXPECT_FALSE(pollfor([&] { return shown("Bob 41 950.50") > 1; }, 500ms)) << t->now().dump();
    }
    ASSERT_TRUE(t->waitscreen(listed, 13, 2));
    key("x");
    menushown();
    quit();
    EXPECT_EQ(shown("Bob 41 950.50"), 1);
}

// ---- terminal characters switched off ----------------------------------------

struct undef {
    const char* name;  // the terminal character: stty's name for it
};
void PrintTo(const undef& u, std::ostream* os) { *os << u.name; }

class switchedoff : public terminal, public ::testing::WithParamInterface<undef> {};

// A character switched off holds a value that no key matches: a zero byte
// (Ctrl-Space) at the menu is a key like any other that is no choice.
TEST_P(switchedoff, AZeroByteIsNoCharacterThatIsSwitchedOff) {
    if (underwine)
        GTEST_SKIP() << "the Windows console has no terminal characters to switch off, and a "
                        "zero byte from it leads an extended key";
    fs::path wrapper = tmp.path / "undef.sh";
    spit(wrapper, std::string("#!/bin/sh\nstty ") + GetParam().name + " undef || exit 99\nexec " +
                      shquote(EMP_BINARY) + "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    t = std::make_unique<tmux>(wrapper.string(), work);
    menushown();
    key("C-Space");
    ASSERT_TRUE(t->keywait());
    EXPECT_FALSE(t->exited());
    menushown();
    quit();
    EXPECT_EQ(data(), "");
}

INSTANTIATE_TEST_SUITE_P(characters, switchedoff, ::testing::Values(undef{"eof"}, undef{"intr"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window smaller than 80 by 25: every menu text still on a row of its own
// and whole, the rows of the full-size menu where the window has them, else
// with the prompt on the last row; the column 30 where the texts fit there.
// The choice is read four rows below the prompt where there is that row, on
// the last row where there is one below the prompt, else just after it.
struct window {
    const char* label;
    int cols, rows;
    int col, top, gap;  // where the texts are
    int x, y;           // where the choice is read
};
void PrintTo(const window& w, std::ostream* os) { *os << w.label; }

class smallwindow : public terminal, public ::testing::WithParamInterface<window> {};

TEST_P(smallwindow, ShowsEveryItemAndThePromptOnRowsOfTheirOwn) {
    const window& w = GetParam();
    t = std::make_unique<tmux>(tmux::shell, "env PS1='$ ' sh", work);
    ASSERT_TRUE(t->waittext("$"));
    ASSERT_TRUE(t->resize(w.cols, w.rows));
    // The status on a line of its own, which a narrow window does not wrap.
    t->burst({{"-l", "clear; " + shquote(EMP_BINARY) + "; s=$?; echo; echo sta''tus=$s"}, {"Enter"}});
    rows want;
    for (std::size_t i = 0; i < menulines.size(); ++i) {
        std::string line = menulines[i];
        line.erase(line.find_last_not_of(' ') + 1);
        want.emplace_back(w.top + w.gap * static_cast<int>(i), at(w.col, line));
    }
    ASSERT_TRUE(t->waitscreen(want, w.x, w.y));
    t->keys({"5"});
    ASSERT_TRUE(t->waittext("status=0"));
}

INSTANTIATE_TEST_SUITE_P(
    sizes, smallwindow,
    ::testing::Values(window{"Rows22", 80, 22, 30, 10, 2, 30, 21},
                      window{"Rows21", 80, 21, 30, 10, 2, 43, 20},
                      window{"Rows20", 80, 20, 30, 9, 2, 43, 19},
                      window{"Rows15", 80, 15, 30, 4, 2, 43, 14},
                      window{"Rows8", 80, 8, 30, 2, 1, 43, 7},
                      window{"Cols40", 40, 25, 22, 10, 2, 22, 24},
                      window{"Cols20Rows15", 20, 15, 2, 4, 2, 15, 14},
                      // the smallest that shows the whole menu, as the manual says
                      window{"Smallest", 17, 6, 0, 0, 1, 13, 5}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- long typed lines ----------------------------------------------------------

// Thousands of characters on one line: what follows the name is dropped at
// the question, all of it, and the next name is read from new typing.
TEST_F(terminal, NothingOfALongLineAtTheDeletePromptOutlivesIt) {
    seed(ann + bob + record("Cid", 50, 10));
    start();
    menushown();
    key("4");
    ASSERT_TRUE(t->waittext("Enter name of employee to delete:"));
    line("Bob" + std::string(3000, ' ') + "Ann");
    ASSERT_TRUE(t->waittext("Delete another record(y/n)"));
    // A name read from what is left of the line would delete Ann now.
    key("y");
    ASSERT_TRUE(t->linewait());
    line("Nobody");
    ASSERT_TRUE(t->waittext("Enter name of employee to delete: Nobody"));
    key("n");
    menushown();
    quit();
    EXPECT_EQ(hex(data()), hex(ann + record("Cid", 50, 10)));
}

TEST_F(terminal, NothingOfALongLineAtTheAddPromptOutlivesIt) {
    start();
    menushown();
    key("1");
    ASSERT_TRUE(t->waittext("Enter name:"));
    line("Ann 30 1200" + std::string(3000, ' ') + std::string(39, 'j'));
    ASSERT_TRUE(t->waittext("Add another record(y/n)"));
    key("y");
    ASSERT_TRUE(t->linewait());
    line("Bob 41 950.5");
    ASSERT_TRUE(t->waittext("Enter name: Bob 41 950.5"));
    key("n");
    menushown();
    quit();
    EXPECT_EQ(hex(data()), hex(ann + bob));
}

// ---- another program's lock --------------------------------------------------

const std::string inuse = "EMP.DAT is in use by another program; waiting for it to finish";

// The wait is told on the screen; once the lock is free the line is gone and
// the listing is drawn as ever.
TEST_F(terminal, AWaitForAnotherProgramsLockIsToldAndTheListingFollows) {
    seed(ann);
    holder other(work / "EMP.DAT");
    ASSERT_TRUE(other.ok());
    start();
    ASSERT_NO_FATAL_FAILURE(listafterwait(other, inuse));
    EXPECT_EQ(data(), ann);
}

// The menu's messages name the data file as -f or EMP_FILE gave it: the
// reason it could not be opened, below "Connot open file", and the wait for
// another program's lock.
TEST_F(terminal, MessagesNameTheDataFileGiven) {
    struct way {
        const char* label;
        std::string exec;  // how the program is started
    };
    const way ways[] = {{"-f", "exec '" + std::string(EMP_BINARY) + "' -f sub/staff.dat\n"},
                        {"EMP_FILE", "EMP_FILE=sub/staff.dat exec '" + std::string(EMP_BINARY) + "'\n"}};
    const std::string wait = "sub/staff.dat is in use by another program; waiting for it to finish";
    const fs::path program = tmp.path / "named";
    for (const way& w : ways) {
        SCOPED_TRACE(w.label);
        spit(program, "#!/bin/sh\n" + w.exec);
        fs::permissions(program, fs::perms(0700));
        fs::remove_all(work / "sub");
        fs::create_directories(work / "sub" / "staff.dat");
        t = std::make_unique<tmux>(program.string(), work);
        EXPECT_EQ(t->status(), 1);
        EXPECT_TRUE(t->waitfor(
            [](const screen& s) {
                return s.row(0) == "Connot open file" && s.row(1).rfind("emp: open sub/staff.dat: ", 0) == 0 &&
                       s.row(1).size() > 25 && s.is({{0, s.row(0)}, {1, s.row(1)}});
            },
            "\"Connot open file\" on row 0, why on row 1, nothing else"));
        t.reset();
        fs::remove_all(work / "sub" / "staff.dat");
        spit(work / "sub" / "staff.dat", ann);
        holder other(work / "sub" / "staff.dat");
        ASSERT_TRUE(other.ok());
        t = std::make_unique<tmux>(program.string(), work);
        ASSERT_NO_FATAL_FAILURE(listafterwait(other, wait));
        t.reset();
        EXPECT_FALSE(fs::exists(work / "EMP.DAT"));
    }
}

// Ctrl-C ends the wait as it ends the program at any prompt.
TEST_F(terminal, CtrlCEndsAWaitForAnotherProgramsLock) {
    seed(ann);
    holder other(work / "EMP.DAT");
    ASSERT_TRUE(other.ok());
    start();
    menushown();
    key("1");
    line("Bob 41 950.5");
    ASSERT_TRUE(t->waittext(inuse));
    t->keys({"C-c"});
    EXPECT_EQ(t->status(), underwine ? winectrlc : 128 + SIGINT);
    EXPECT_EQ(t->sttyafter(), t->sttybefore());
    other.release();
    EXPECT_EQ(data(), ann);
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "Temp.dat")));
}

// Ctrl-C typed while a delete is still copying: the replacement file it was
// building is removed on the way out, and the records are as they were. A
// Ctrl-C that comes only once the pass is over finds the delete made, and
// proves nothing: it is tried again.
TEST_F(terminal, CtrlCInADeletePassLeavesNoTempDatAndTheOldRecords) {
    const std::string old = zedfirst();
    for (int tries = 0; tries < 5; ++tries) {
        seed(old);
        created watch(work);
        ASSERT_TRUE(watch.watching());
        start();
        menushown();
        key("4");
        ASSERT_TRUE(t->waittext("Enter name of employee to delete:"));
        line("Zed");
        ASSERT_TRUE(watch.wait("Temp.dat", 60s)) << "Temp.dat never appeared";
        t->keys({"C-c"});
        EXPECT_EQ(t->status(), interrupted);
        EXPECT_EQ(t->sttyafter(), t->sttybefore());
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "Temp.dat")));
        std::string now = data();
        if (now.size() + zed.size() == old.size() && now == old.substr(zed.size())) continue;
        EXPECT_TRUE(now == old) << "EMP.DAT changed";
        return;
    }
    GTEST_SKIP() << "each Ctrl-C came after the pass had ended";
}

// Ctrl-C while an import reads rows typed at the terminal: the read it cuts
// short is no end of the input, so nothing is imported, as at any prompt,
// and the replacement file the rows went to is removed. The first row is
// has been read once Temp.dat is there; the Ctrl-C comes while the next is
// waited for.
TEST_F(terminal, CtrlCDuringATypedImportImportsNothing) {
    seed(ann);
    fs::path script = tmp.path / "importer";
    spit(script, "#!/bin/sh\nexec " + shquote(EMP_BINARY) + " import -\n");
    fs::permissions(script, fs::perms::owner_all);
    created watch(work);
    ASSERT_TRUE(watch.watching());
    t = std::make_unique<tmux>(script.string(), work);
    // Typed again until it is read: Wine's console may not be there yet
    // to take the first.
    bool begun = false;
    for (int tries = 0; tries < 30 && !begun; ++tries) {
        line("Zed,1,1");
        begun = watch.wait("Temp.dat", 2s);
    }
    ASSERT_TRUE(begun) << "Temp.dat never appeared\n" << t->now().dump();
    t->keys({"C-c"});
    EXPECT_EQ(t->status(), interrupted);
    EXPECT_EQ(t->sttyafter(), t->sttybefore());
    EXPECT_EQ(hex(data()), hex(ann));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "Temp.dat")));
}

// On a keyboard a failed sync waits for a key and says so; it is shown once.
// A null device takes the writes and fails the sync.
// A tail that cannot be right is told at the end, below the menu, where it
// breaks none of the screens before it; the listing reads the file as it
// stands.
TEST_F(terminal, ATailThatCannotBeRightIsToldOnceAtTheEnd) {
    seed(headlesstail(ann));
    start();
    menushown();
    key("2");
    ASSERT_TRUE(t->waittext("Evil 6 6.00"));
    key("x");
    menushown();
    key("5");
    // Wider than the window: on two rows.
    ASSERT_TRUE(t->waittext(badtailtold.substr(0, 80)));
    EXPECT_EQ(t->status(), 0);
    screen now = t->now();
    int rows = 0;
    for (int r = 0; r < 25; ++r) rows += now.row(r).starts_with(badtailtold.substr(0, 80));
    EXPECT_EQ(rows, 1) << now.dump();
    EXPECT_TRUE(now.contains(badtailtold.substr(80))) << now.dump();
}

TEST_F(terminal, AFailedSyncWaitsForAKeyAndSaysSo) {
    if (underwine)
        GTEST_SKIP() << "a POSIX device node at EMP.DAT is no file to Wine: the add fails "
                        "before the sync (\"stat EMP.DAT: Invalid parameter\"), and says so";
    if (::mknod((work / "EMP.DAT").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod is not permitted here";
    start();
    menushown();
    key("1");
    line("Ann 30 1200");
    key("n");
    ASSERT_TRUE(t->waittext("EMP.DAT may not be on disk: sync EMP.DAT: Invalid argument"));
    ASSERT_TRUE(t->waittext("press a key"));
    key("x");
    menushown();
    quit();
}

}  // namespace
