// Ctrl-D, Ctrl-C and Ctrl-Z typed in a real terminal at every prompt.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "records.hpp"
#include "tempdir.hpp"
#include "tmux.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spit;

std::string rec(std::string_view name, std::int32_t age, float bs) {
    records::employee e{};
    std::memcpy(e.name, name.data(), std::min(name.size(), records::namemax));
    e.age = age;
    e.bs = bs;
    return {reinterpret_cast<const char*>(&e), sizeof e};
}

const std::string abc = rec("Ann", 30, 1200) + rec("Bob", 41, 950.5f) + rec("Ann", 22, 10);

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
    {"add answer", "1 Zoe Enter 20 Enter 300 Enter", "Add another record(y/n) ", abc + rec("Zoe", 20, 300)},
    {"list key", "2", "Ann 22 10.00", abc},
    {"modify name", "3", "Enter the employee name to modify: ", abc},
    {"modify values", "3 Ann Enter", "Enter new name,age and bs: ", abc},
    {"modify answer", "3 Ann Enter Cid Space 50 Space 7 Enter", "Modify another record(y/n)",
     rec("Cid", 50, 7) + abc.substr(48)},
    {"delete name", "4", "Enter name of employee to delete: ", abc},
    {"delete answer", "4 Ann Enter", "Delete another record(y/n)", rec("Bob", 41, 950.5f)},
};

struct session {
    testing_support::tempdir dir;
    std::unique_ptr<crash::terminal> t;

    // The program between two snapshots of the terminal's settings; a trap
    // keeps the shell alive through Ctrl-C to write them, and is not passed
    // on to the program.
    session() {
        spit(dir.path / records::dataname, abc);
        t = std::make_unique<crash::terminal>(
            dir.path.string(),
            "trap : INT; stty -g > before; " + crash::quote(EMP_BINARY) +
                "; echo $? > status.tmp; stty -g > after; mv status.tmp status");
    }
    std::string status() {
        return crash::appears((dir.path / "status").string()) ? slurp(dir.path / "status") : "none";
    }
};

class Keys : public ::testing::TestWithParam<step> {};

TEST_P(Keys, CtrlDEndsLikeExit) {
    const step& s = GetParam();
    session x;
    ASSERT_TRUE(x.t->waitfor("Your Choice: "));
    if (*s.keys) x.t->keys(s.keys);
    ASSERT_TRUE(x.t->waitfor(s.shows)) << x.t->screen();
    x.t->keys("C-d");
    EXPECT_EQ(x.status(), "0\n") << x.t->screen();
    EXPECT_EQ(slurp(x.dir.path / records::dataname), s.file);
    EXPECT_EQ(slurp(x.dir.path / "after"), slurp(x.dir.path / "before"));
    EXPECT_FALSE(fs::exists(x.dir.path / records::tempname));
}

TEST_P(Keys, CtrlCEndsAsInterruptedAndPutsTheTerminalBack) {
    const step& s = GetParam();
    session x;
    ASSERT_TRUE(x.t->waitfor("Your Choice: "));
    if (*s.keys) x.t->keys(s.keys);
    ASSERT_TRUE(x.t->waitfor(s.shows)) << x.t->screen();
    x.t->keys("C-c");
    EXPECT_EQ(x.status(), "130\n") << x.t->screen();
    EXPECT_EQ(slurp(x.dir.path / records::dataname), s.file);
    EXPECT_EQ(slurp(x.dir.path / "after"), slurp(x.dir.path / "before"));
    EXPECT_FALSE(fs::exists(x.dir.path / records::tempname));
}

INSTANTIATE_TEST_SUITE_P(AtEveryPrompt, Keys, ::testing::ValuesIn(steps), [](const auto& info) {
    std::string n = info.param.label;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

struct stop {
    const char* label;
    const char* keys;    // to the key prompt
    const char* shows;   // the prompt, once on the screen
    const char* key;     // one key after fg, without Enter
    const char* then;    // what that key brings up
    std::string file;    // EMP.DAT at the end
};

const stop stops[] = {
    {"menu", "", "Your Choice: ", "1", "Enter name: ", abc + rec("Zoe", 20, 300)},
    {"list key", "2", "Ann 22 10.00", "x", "Your Choice: ", abc},
    {"add answer", "1 Zoe Enter 20 Enter 300 Enter", "Add another record(y/n) ", "y", "Enter name: ",
     abc + rec("Zoe", 20, 300) + rec("Zoe", 20, 300)},
};

class Stop : public ::testing::TestWithParam<stop> {};

// Stopped at a key prompt, the program leaves the terminal as the shell
// needs it; brought back, it takes single keys again.
TEST_P(Stop, CtrlZGivesTheTerminalBackAndFgTakesKeysAgain) {
    const stop& s = GetParam();
    testing_support::tempdir dir;
    spit(dir.path / records::dataname, abc);
    // An interactive shell with job control that does not put the terminal
    // back itself, so what it gets is what the program left.
    crash::terminal t(dir.path.string(), "env -i PATH=/usr/bin:/bin TERM=screen PS1='$ ' dash -i");
    ASSERT_TRUE(t.waitfor("$ "));
    t.type("stty -g > before; " + std::string(EMP_BINARY));
    t.keys("Enter");
    ASSERT_TRUE(t.waitfor("Your Choice: ")) << t.screen();
    if (*s.keys) t.keys(s.keys);
    ASSERT_TRUE(t.waitfor(s.shows)) << t.screen();

    t.keys("C-z");
    ASSERT_TRUE(t.waitfor("Stopped")) << t.screen();
    // Typed text is echoed and taken as lines: the terminal is as it was.
    t.type("stty -g > t; mv t during; echo typed-$((6 * 7))");
    t.keys("Enter");
    ASSERT_TRUE(t.waitfor("\ntyped-42")) << t.screen();
    EXPECT_NE(t.screen().find("mv t during; echo typed-$((6 * 7))"), std::string::npos);
    ASSERT_TRUE(crash::appears((dir.path / "during").string()));
    EXPECT_EQ(slurp(dir.path / "during"), slurp(dir.path / "before"));

    t.type("fg");
    t.keys("Enter");
    t.keys(s.key);
    ASSERT_TRUE(t.waitfor(s.then)) << t.screen();
    if (std::string_view(s.then) == "Enter name: ") {
        t.keys("Zoe Enter 20 Enter 300 Enter");
        ASSERT_TRUE(t.waitfor("Add another record(y/n) ")) << t.screen();
        t.keys("n");
        ASSERT_TRUE(t.waitfor("Your Choice: ")) << t.screen();
    }
    t.keys("5");
    // Written whole, then named: the name appears only once it is complete.
    t.type("stty -g > t; mv t after");
    t.keys("Enter");
    ASSERT_TRUE(crash::appears((dir.path / "after").string()));
    EXPECT_EQ(slurp(dir.path / "after"), slurp(dir.path / "before"));
    EXPECT_EQ(slurp(dir.path / records::dataname), s.file);
}

INSTANTIATE_TEST_SUITE_P(AtKeyPrompts, Stop, ::testing::ValuesIn(stops), [](const auto& info) {
    std::string n = info.param.label;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

}  // namespace
