// The menu and its operations, run in-process on scripted input in a fresh
// directory: what they print, and the bytes they leave in EMP.DAT.
//
// With no screen there are no cursor moves or clears in the output, so the
// output is the menu's texts, each followed by what the choice echoed and
// printed; tests split it at the menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "empdat.hpp"
#include "faults.hpp"
#include "layers.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "samples.hpp"
#include "scripted.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using records::employee;
using testing_support::typed::bytes;
using testing_support::hex;
using testing_support::menu;
using testing_support::typed::ann;
using testing_support::typed::bob;
using testing_support::typed::record;
using testing_support::slurp;
using testing_support::spit;

const std::string addpass =
    "\nEnter name: \nEnter age: \nEnter basic salary: \nAdd another record(y/n) ";
const std::string modname = "Enter the employee name to modify: ";
const std::string modnew = "\nEnter new name,age and bs: ";
const std::string modmore = "\nModify another record(y/n)";
const std::string delpass = "\nEnter name of employee to delete: Delete another record(y/n)";

struct outcome {
    int status;
    std::string output;
    // What follows each drawing of the menu; the first is what came before
    // the first one.
    std::vector<std::string> screens;
};

outcome run(const std::string& input, std::size_t chunk = 1 << 20) {
    testing_support::scripted io(input, chunk);
    int status;
    {
        con::console c(io);
        status = emp::run(c);
    }
    outcome o{status, io.output, {}};
    std::size_t from = 0;
    for (;;) {
        std::size_t at = o.output.find(menu, from);
        o.screens.push_back(o.output.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos) break;
        from = at + menu.size();
    }
    return o;
}

std::string shown(const std::string& s) {
    std::string r;
    char tmp[8];
    for (unsigned char ch : s) {
        if (ch == '\n') {
            r += "\\n";
        } else if (ch >= 0x20 && ch < 0x7f) {
            r += static_cast<char>(ch);
        } else {
            std::snprintf(tmp, sizeof tmp, "\\x%02x", ch);
            r += tmp;
        }
    }
    return r;
}

class Ops : public ::testing::Test {
protected:
    void put(const std::vector<employee>& v, const std::string& tail = "") {
        spit(records::dataname, bytes(v) + tail);
    }
    static std::string data() { return slurp(records::dataname); }
    static void expectdata(const std::vector<employee>& v) {
        EXPECT_EQ(hex(data()), hex(bytes(v)));
    }

    testing_support::tempdir dir;
};

// ---- add and list ---------------------------------------------------------

TEST_F(Ops, AddTwoThenListThem) {
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}}) {
        SCOPED_TRACE(chunk);
        fs::remove(records::dataname);
        auto o = run("1\nAnn 30 1200\ny\nBob 41 950.5\nn\n2\n\n5\n", chunk);
        EXPECT_EQ(o.status, 0);
        std::vector<std::string> expect = {
            "", "1" + addpass + "y" + addpass + "n", "2\nAnn 30 1200.00\nBob 41 950.50", "5"};
        EXPECT_EQ(o.screens, expect);
        expectdata({ann, bob});
    }
}

TEST_F(Ops, RecordsOfAnEarlierRunAreListedFirst) {
    ASSERT_EQ(run("1\nZed 60 10\nn\n5\n").status, 0);
    auto o = run("1\nAnn 30 1200\nn\n2\n\n5\n");
    ASSERT_EQ(o.screens.size(), 4u);
    EXPECT_EQ(o.screens[2], "2\nZed 60 10.00\nAnn 30 1200.00");
    expectdata({record("Zed", 60, 10.0f), ann});
}

TEST_F(Ops, ListOfAnEmptyFileShowsNothingAndWaitsForAKey) {
    auto o = run("2\nx\n5\n");
    EXPECT_EQ(o.screens, (std::vector<std::string>{"", "2", "5"}));
    EXPECT_EQ(data(), "");
}

TEST_F(Ops, AnyAnswerButLowercaseYEndsAddingAfterTheRecord) {
    struct {
        const char* answer;
        const char* echo;
    } cases[] = {{"Y", "Y"}, {"n", "n"}, {"N", "N"}, {"", ""}, {"1", "1"}, {" y", " "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove(records::dataname);
        auto o = run(std::string("1\nAnn 30 1200\n") + c.answer + "\n5\n");
        EXPECT_EQ(o.screens, (std::vector<std::string>{"", "1" + addpass + c.echo, "5"}));
        expectdata({ann});
    }
}

// The working record holds Bob, listed just before: a field that does not
// convert is stored as 0, never as what the working record held.
TEST_F(Ops, AddStoresWhatIsTypedAndZeroForWhatDoesNotConvert) {
    struct {
        std::string typed;
        std::int32_t age;
        float bs;
        std::string listed;
    } cases[] = {
        {"Ann 30 1200", 30, 1200.0f, "Ann 30 1200.00"},
        {"Ann\n\n30\n  1200", 30, 1200.0f, "Ann 30 1200.00"},
        {"Ann 30 1200.456", 30, 1200.456f, "Ann 30 1200.46"},
        {"Ann -5 -0.004", -5, -0.004f, "Ann -5 -0.00"},
        {"Ann +7 1e3", 7, 1000.0f, "Ann 7 1000.00"},
        {"Ann 2147483647 inf", INT32_MAX, INFINITY, "Ann 2147483647 inf"},
        {"Ann -2147483648 -inf", INT32_MIN, -INFINITY, "Ann -2147483648 -inf"},
        {"Ann x 5", 0, 0.0f, "Ann 0 0.00"},
        {"Ann\nx", 0, 0.0f, "Ann 0 0.00"},
        {"Ann 30 abc", 30, 0.0f, "Ann 30 0.00"},
        {"Ann 30\nabc", 30, 0.0f, "Ann 30 0.00"},
        {"Ann 99999999999 5", 0, 0.0f, "Ann 0 0.00"},
        {"Ann +-1 5", 0, 0.0f, "Ann 0 0.00"},
        {"Ann 30 1e39", 30, 0.0f, "Ann 30 0.00"},
        {"Ann 12abc 5", 12, 0.0f, "Ann 12 0.00"},
        {"Ann 30 12abc", 30, 12.0f, "Ann 30 12.00"},
        {"Ann 30 1200 surplus words", 30, 1200.0f, "Ann 30 1200.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.typed));
        put({bob});
        auto o = run("2\n\n1\n" + c.typed + "\nn\n2\n\n5\n");
        std::vector<std::string> expect = {"",  "2\nBob 41 950.50", "1" + addpass + "n",
                                           "2\nBob 41 950.50\n" + c.listed, "5"};
        EXPECT_EQ(o.screens, expect);
        expectdata({bob, record("Ann", c.age, c.bs)});
    }
}

TEST_F(Ops, AddingOverAPartialBlockKeepsRecordsWhole) {
    put({ann}, "xy");
    run("1\nZed 1 1\ny\nYan 2 2\ny\nXia 3 3\nn\n5\n");
    expectdata({ann, record("Zed", 1, 1.0f), record("Yan", 2, 2.0f), record("Xia", 3, 3.0f)});
}

// A backend that notes EMP.DAT's bytes whenever a "(y/n)" prompt is sent out.
class watching final : public testing_support::scripted {
public:
    using scripted::scripted;
    void write(const char* buf, std::size_t n) override {
        if (std::string_view(buf, n).find("(y/n)") != std::string_view::npos)
            seen.push_back(slurp(records::dataname) +
                           (fs::exists(fs::symlink_status(records::tempname)) ? "+temp" : ""));
    }

    std::vector<std::string> seen;
};

// What a pass wrote is in the file, in the place of the old file, by the time
// its "(y/n)" prompt shows. The input comes a byte at a time, so that each
// prompt goes out on its own, before the read that waits for its answer.
TEST_F(Ops, EachPassIsInTheFileWhenItsPromptShows) {
    put({bob});
    watching io("1\nAnn 30 1200\ny\nZed 1 1\nn\n3\nBob\nBen 2 2\nn\n4\nAnn\nn\n5\n", 1);
    {
        con::console c(io);
        EXPECT_EQ(emp::run(c), 0);
    }
    const employee zed = record("Zed", 1, 1.0f), ben = record("Ben", 2, 2.0f);
    std::vector<std::string> expect = {bytes({bob, ann}), bytes({bob, ann, zed}),
                                       bytes({ben, ann, zed}), bytes({ben, zed})};
    ASSERT_EQ(io.seen.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(hex(io.seen[i]), hex(expect[i])) << "prompt " << i;
}

// Appends, overwrites and rewrites one after another on the one handle.
TEST_F(Ops, OperationsFollowEachOtherOnTheSameFile) {
    auto o = run("1\nAnn 1 1\nn\n4\nAnn\nn\n1\nBob 2 2\nn\n1\nCid 3 3\nn\n"
                 "3\nBob\nDan 4 4\nn\n1\nEve 5 5\nn\n2\n\n4\nCid\nn\n1\nFay 6 6\nn\n5\n");
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(o.screens.size(), 11u);
    EXPECT_EQ(o.screens[7], "2\nDan 4 4.00\nCid 3 3.00\nEve 5 5.00");
    expectdata({record("Dan", 4, 4.0f), record("Eve", 5, 5.0f), record("Fay", 6, 6.0f)});
}

// ---- modify ---------------------------------------------------------------

TEST_F(Ops, ModifyChangesOnlyTheFirstMatchInPlace) {
    const employee ann2 = record("Ann", 31, 1.5f);
    put({ann, bob, ann2});
    auto o = run("3\nAnn\nCid 50 3\nn\n2\n\n5\n");
    std::vector<std::string> expect = {"", "3" + modname + modnew + modmore + "n",
                                       "2\nCid 50 3.00\nBob 41 950.50\nAnn 31 1.50", "5"};
    EXPECT_EQ(o.screens, expect);
    expectdata({record("Cid", 50, 3.0f), bob, ann2});
}

TEST_F(Ops, ModifyPassesEachSearchTheWholeFile) {
    const employee ann2 = record("Ann", 31, 1.5f);
    put({ann, bob, ann2});
    auto o = run("3\nAnn\nCid 1 1\ny\nAnn\nDan 2 2\ny\nBob\nBen 3 3\nn\n5\n");
    std::string pass = modname + modnew + modmore;
    EXPECT_EQ(o.screens,
              (std::vector<std::string>{"", "3" + pass + "y" + pass + "y" + pass + "n", "5"}));
    expectdata({record("Cid", 1, 1.0f), record("Ben", 3, 3.0f), record("Dan", 2, 2.0f)});
}

TEST_F(Ops, ModifyOfANameNotThereChangesNothing) {
    for (const char* name : {"ann", "An", "Ann2", "ANN", "Zoe", "Bo"}) {
        SCOPED_TRACE(name);
        put({ann, bob}, "partial");
        auto o = run(std::string("3\n") + name + "\nn\n5\n");
        EXPECT_EQ(o.screens, (std::vector<std::string>{"", "3" + modname + modmore + "n", "5"}));
        EXPECT_EQ(hex(data()), hex(bytes({ann, bob}) + "partial"));
    }
}

// A value that does not convert keeps its stored field and those after it;
// the new name is written all the same.
TEST_F(Ops, ModifyKeepsStoredFieldsThatDoNotConvert) {
    struct {
        std::string typed;
        std::int32_t age;
        float bs;
    } cases[] = {
        {"Cid 44 7", 44, 7.0f},       {"Cid abc", 30, 1200.0f},    {"Cid\nabc", 30, 1200.0f},
        {"Cid abc 7", 30, 1200.0f},   {"Cid +-1 7", 30, 1200.0f},  {"Cid 3000000000 7", 30, 1200.0f},
        {"Cid 44 xyz", 44, 1200.0f},  {"Cid 44 1e39", 44, 1200.0f}, {"Cid 44\n\nxyz", 44, 1200.0f},
        {"Cid 44abc", 44, 1200.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.typed));
        put({ann, bob});
        auto o = run("3\nAnn\n" + c.typed + "\nn\n5\n");
        EXPECT_EQ(o.screens,
                  (std::vector<std::string>{"", "3" + modname + modnew + modmore + "n", "5"}));
        expectdata({record("Cid", c.age, c.bs), bob});
    }
}

// ---- delete ---------------------------------------------------------------

TEST_F(Ops, DeleteRemovesEveryMatchAndKeepsTheOrder) {
    employee b = bob, c = record("Cid", 5, 5.0f);
    std::memcpy(b.name + 4, "left over", 9);  // kept byte for byte
    put({ann, b, ann, c, ann});
    auto o = run("4\nAnn\nn\n2\n\n5\n");
    std::vector<std::string> expect = {"", "4" + delpass + "n",
                                       "2\nBob 41 950.50\nCid 5 5.00", "5"};
    EXPECT_EQ(o.screens, expect);
    expectdata({b, c});
    EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
}

// Another handle holds EMP.DAT open through the delete, as a virus scanner
// or an indexer may for a moment. Where a file held open cannot be renamed
// over, the pass is made again and rewrites EMP.DAT in place: the delete
// goes through either way, and there the holder sees the new records.
TEST_F(Ops, DeleteWhileAnotherHandleHoldsTheFileOpenGoesThrough) {
    put({ann, bob, ann});
    files::handle held = files::none;
    ASSERT_EQ(files::native.openrw(records::dataname, held), 0);
    auto o = run("4\nAnn\nn\n5\n");
    EXPECT_EQ(o.output.find("Nothing deleted"), std::string::npos) << o.output;
    EXPECT_EQ(o.screens, (std::vector<std::string>{"", "4" + delpass + "n", "5"}));
    expectdata({bob});
    if (!files::replaceheld) {
        employee e{};
        std::size_t got = 0;
        EXPECT_EQ(files::native.readat(held, &e, sizeof e, 0, got), 0);
        EXPECT_EQ(hex(bytes({e})), hex(bytes({bob})));
        std::int64_t n = 0;
        EXPECT_EQ(files::native.size(held, n), 0);
        EXPECT_EQ(n, static_cast<std::int64_t>(records::recsize));
    }
    files::native.close(held);
    EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
}

TEST_F(Ops, DeleteOfANameNotThereKeepsEveryRecord) {
    employee b = bob;
    std::memcpy(b.name + 4, "left over", 9);
    for (const char* name : {"ann", "An", "Zoe", "Bob2"}) {
        SCOPED_TRACE(name);
        put({ann, b});
        auto o = run(std::string("4\n") + name + "\nn\n5\n");
        EXPECT_EQ(o.screens, (std::vector<std::string>{"", "4" + delpass + "n", "5"}));
        expectdata({ann, b});
    }
}

// Nothing matches and the file is whole records: the new file would be the
// old one byte for byte, so nothing is written, created or synced.
TEST_F(Ops, DeleteOfANameNotThereWritesNothing) {
    namespace layers = testing_support::layers;
    put({ann, bob, ann});
    layers::reset();
    records::faults::layer(&layers::watched);
    auto o = run("4\nZoe\nn\n5\n");
    records::faults::layer(nullptr);
    EXPECT_EQ(o.screens, (std::vector<std::string>{"", "4" + delpass + "n", "5"}));
    expectdata({ann, bob, ann});
    for (const char* call : {"writeat", "copyrange", "truncate", "sync", "create", "remove", "replace"})
        EXPECT_EQ(std::count(layers::made.begin(), layers::made.end(), call), 0) << call;
    // How many reads the scan takes is its own affair; that it read the file
    // is what tells it that nothing matches.
    EXPECT_GE(std::count(layers::made.begin(), layers::made.end(), "readat"), 1);
}

// The records before the first match are copied as they are, inside the
// kernel or, where it cannot, through memory in blocks; the rest are put
// one by one. The file spans several scan blocks, and so does what is copied.
TEST_F(Ops, DeleteCopiesTheRecordsBeforeTheFirstMatch) {
    namespace layers = testing_support::layers;
    std::vector<employee> all, kept;
    for (int i = 0; i < 40000; ++i) {
        bool gone = i == 0 || i == 23456 || i == 23457 || i == 39999;
        all.push_back(record(gone ? "Gone" : "Keep" + std::to_string(i % 7), i, static_cast<float>(i) / 4));
        if (!gone) kept.push_back(all.back());
    }
    struct copycase {
        const char* label;
        std::size_t from;  // the first record of the file
        bool kernelcopy;
        std::string tail;
    };
    const copycase cases[] = {
        {"the first record matches", 0, true, ""},
        {"in the kernel", 1, true, ""},
        {"through memory", 1, false, ""},
        {"through memory, partial block", 1, false, "part"},
        {"in the kernel, with no match but a partial block", all.size(), true, "part"},
        {"through memory, with no match but a partial block", all.size(), false, "part"},
    };
    for (const copycase& c : cases) {
        SCOPED_TRACE(c.label);
        // from 1: the first record, a match, is not there
        std::vector<employee> start = kept, want = kept;
        if (c.from < all.size()) {
            start.assign(all.begin() + static_cast<long>(c.from), all.end());
            want.assign(kept.begin(), kept.end());
        }
        put(start, c.tail);
        layers::reset();
        layers::kernelcopy = c.kernelcopy;
        records::faults::layer(&layers::watched);
        run("4\nGone\nn\n5\n");
        records::faults::layer(nullptr);
        EXPECT_TRUE(data() == bytes(want)) << data().size() << " bytes";
        auto copies = std::count(layers::made.begin(), layers::made.end(), "copyrange");
        EXPECT_EQ(copies, c.from == 0 ? 0 : 1);
        EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
    }
}

TEST_F(Ops, DeleteDropsATrailingPartialBlock) {
    put({ann, bob}, std::string(20, 'p'));
    run("4\nZoe\nn\n5\n");
    expectdata({ann, bob});
}

TEST_F(Ops, EveryOperationWorksAfterADelete) {
    spit(records::tempname, "left over from before");
    put({ann, bob, ann, record("Cid", 5, 5.0f)});
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(records::dataname, mode);
    const auto before = fs::status(records::dataname).permissions();
    auto o = run("4\nAnn\ny\nZoe\nn\n1\nDan 1 2\nn\n3\nBob\nBen 2 3\nn\n2\n\n5\n");
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(o.screens.size(), 6u);
    EXPECT_EQ(o.screens[1], "4" + delpass + "y" + delpass + "n");
    EXPECT_EQ(o.screens[4], "2\nBen 2 3.00\nCid 5 5.00\nDan 1 2.00");
    expectdata({record("Ben", 2, 3.0f), record("Cid", 5, 5.0f), record("Dan", 1, 2.0f)});
    EXPECT_FALSE(fs::exists(records::tempname));
    // The new file has the old one's permissions, as far as the platform's
    // files have them.
    EXPECT_EQ(fs::status(records::dataname).permissions(), before);
}

// ---- names ----------------------------------------------------------------

// A typed name is cut to 39 bytes at a character boundary wherever a name is
// read, so a long name typed again finds the record it made.
TEST_F(Ops, LongNamesAreCutAlikeForAddModifyAndDelete) {
    const std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac";
    std::string jp;
    for (int i = 0; i < 15; ++i) jp += "\xe6\x97\xa5";  // 45 bytes
    struct {
        std::string typed;
        std::string stored;
    } cases[] = {
        {std::string(50, 'a'), std::string(39, 'a')},
        {std::string(38, 'a') + e2 + "xyz", std::string(38, 'a')},
        {std::string(37, 'a') + e3, std::string(37, 'a')},
        {jp, jp.substr(0, 39)},
        {std::string(39, 'b'), std::string(39, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.typed));
        fs::remove(records::dataname);
        run("1\n" + c.typed + " 1 1\ny\nBob 41 950.5\nn\n5\n");
        expectdata({record(c.stored, 1, 1.0f), bob});

        run("3\n" + c.typed + "\n" + c.typed + "x 2 2\nn\n5\n");
        expectdata({record(c.stored, 2, 2.0f), bob});

        run("4\n" + c.typed + "\nn\n5\n");
        expectdata({bob});
    }
}

// Nothing of an earlier, longer name is left behind the zero byte: not of the
// stored record a Modify reads over, nor of the working record an Add fills.
TEST_F(Ops, NamesAreZeroPaddedInAddAndModify) {
    employee tailed = record("Ann", 30, 1200.0f);
    std::memcpy(tailed.name + 25, "GARBAGE GARBAGE", 14);
    put({tailed});
    const std::string longer = "Alexandrina_Longname";
    auto o = run("3\nAnn\n" + longer + " 3 4\nn\n" +    // over the stored bytes
                 "1\nBo 1 2\nn\n" +                     // after the longer name
                 "3\n" + longer + "\nAl 5 6\nn\n5\n");  // and back to a short one
    EXPECT_EQ(o.status, 0);
    expectdata({record("Al", 5, 6.0f), record("Bo", 1, 2.0f)});
}

// A stored name with no zero byte (another program's) is shown as its 40
// bytes, and a typed name of 40 bytes or more finds it by its first 40;
// shorter names find only their own.
TEST_F(Ops, StoredNameWithoutAZeroByte) {
    employee full = record(std::string(40, 'Z'), 7, 1.0f);
    put({full, bob});
    // Listed whole; 39 of its bytes name another record, and find nothing.
    auto o = run("2\n\n3\n" + std::string(39, 'Z') + "\nn\n4\n" + std::string(39, 'Z') + "\nn\n5\n");
    ASSERT_EQ(o.screens.size(), 5u);
    EXPECT_EQ(o.screens[1], "2\n" + std::string(40, 'Z') + " 7 1.00\nBob 41 950.50");
    EXPECT_EQ(o.screens[2], "3" + modname + modmore + "n");
    expectdata({full, bob});
    // All 40 of them, or the first 40 of a longer name, find it.
    run("3\n" + std::string(40, 'Z') + "\nYan 8 2\nn\n5\n");
    expectdata({record("Yan", 8, 2.0f), bob});
    put({full, bob, full});
    run("4\n" + std::string(45, 'Z') + "\nn\n5\n");
    expectdata({bob});
}

// A data file must not drive the terminal: stored control bytes show as '?',
// and the file keeps them.
TEST_F(Ops, StoredControlBytesListAsQuestionMarks) {
    employee odd = record("A\x01" "B\x1b[2J\x7f\x1f\t\xc3\xa9", 5, 1.0f);
    put({odd, bob});
    auto o = run("2\n\n4\nZoe\nn\n5\n");
    ASSERT_EQ(o.screens.size(), 4u);
    EXPECT_EQ(shown(o.screens[1]), shown("2\nA?B?[2J???\xc3\xa9 5 1.00\nBob 41 950.50"));
    expectdata({odd, bob});
}

// ---- the end of input, the menu, the start --------------------------------

// The input ends at each read of a pass in turn: nothing partial is written,
// and the run ends as key 5 ends it.
TEST_F(Ops, EndOfInputMidPassWritesNothingPartial) {
    const employee zed = record("Zed", 5, 6.0f), cid = record("Cid", 5, 6.0f);
    struct {
        std::string input;
        std::vector<employee> after;
    } cases[] = {
        {"", {ann, bob}},
        {"1\n", {ann, bob}},
        {"1\nZed", {ann, bob}},
        {"1\nZed 5", {ann, bob}},
        {"1\nZed 5 6", {ann, bob, zed}},
        {"1\nZed 5 6\ny\n", {ann, bob, zed}},
        {"1\nZed 5 6\ny\nYan 1", {ann, bob, zed}},
        {"2\n", {ann, bob}},
        {"3\n", {ann, bob}},
        {"3\nAnn", {ann, bob}},
        {"3\nAnn\nCid", {ann, bob}},
        {"3\nAnn\nCid 5", {ann, bob}},
        {"3\nAnn\nCid 5 6", {cid, bob}},
        {"3\nZoe", {ann, bob}},
        {"4\n", {ann, bob}},
        {"4\nAnn", {bob}},
        {"4\nAnn\ny\n", {bob}},
        {"7\n", {ann, bob}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}}) {
            SCOPED_TRACE(shown(c.input) + ", chunk " + std::to_string(chunk));
            put({ann, bob});
            auto o = run(c.input, chunk);
            EXPECT_EQ(o.status, 0);
            expectdata(c.after);
            EXPECT_FALSE(fs::exists(records::tempname));
        }
    }
}

TEST_F(Ops, DirectoryNamedLikeTheDataFileCannotBeOpened) {
    fs::create_directory(records::dataname);
    auto o = run("1\nAnn 30 1200\nn\n5\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.output, "Connot open file");
    EXPECT_TRUE(fs::is_directory(records::dataname));
}

TEST_F(Ops, KeysThatAreNoChoiceRedrawTheMenu) {
    put({ann, bob}, "tail");
    auto o = run("7\n0\nx\n\n6\n 1\n\x1b[A\n5\n1\nZed 1 1\nn\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.screens, (std::vector<std::string>{"", "7", "0", "x", "", "6", " ", "", "5"}));
    EXPECT_EQ(hex(data()), hex(bytes({ann, bob}) + "tail"));
}

// ---- number formatting of the listing -------------------------------------

// Every line is what "\n%s %d %.2f" makes of the record, the salary widened
// to double: over random bit patterns and the values at the edges.
TEST_F(Ops, ListingFormatsEveryValueAsPrintfDoes) {
    std::vector<float> values = {0.0f, -0.0f, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX,
                                 FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e30f,
                                 -1e30f, 1e-30f, 0.005f, 0.015f, 0.125f, 0.375f, 0.625f,
                                 0.875f, -0.125f, 2.675f, 1.005f, 950.5f, 1200.456f,
                                 16777216.0f, 16777217.0f, 0.995f, 9.995f, 99.995f,
                                 // cents that carry into a new digit, lengths at
                                 // 8 and 10 digits of cents, the largest ones
                                 // taken in a word and the smallest that are not
                                 0.999f, 9.999f, 99.999f, 999999.94f, 1e6f, 99999992.0f,
                                 1e8f, -0.999f, -9.999f, 1e14f, 99999991808000.0f,
                                 -99999991808000.0f, 1.0000000272564224e14f, 0x1p64f,
                                 0x1p127f, 0x1p100f, 0x1.fffffep80f};
    for (std::uint32_t bits : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u,
                               0x7fffffffu, 0xffffffffu, 0x7fa5a5a5u, 0x00000001u, 0x007fffffu,
                               0x80000001u, 0x807fffffu}) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
    }
    std::mt19937 gen(20240517);
    for (int i = 0; i < 40000; ++i) {
        std::uint32_t bits = static_cast<std::uint32_t>(gen());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
    }
    // and values a salary really has: cents, around ties
    for (int i = 0; i < 10000; ++i)
        values.push_back(static_cast<float>(static_cast<int>(gen() % 10000000)) / 1000.0f);

    std::vector<std::int32_t> ages = {INT32_MIN, INT32_MAX, 0,   -1,   1,   INT32_MIN + 1,
                                      9,         10,        99,  100,  -9,  -10,
                                      -99,       -100,      999, 1000, 99999999,
                                      100000000, -100000000};
    std::vector<employee> recs;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::int32_t age = i < ages.size() ? ages[i] : static_cast<std::int32_t>(gen());
        recs.push_back(record("n" + std::to_string(i), age, values[i]));
    }
    put(recs);

    auto o = run("2\n\n5\n");
    ASSERT_EQ(o.screens.size(), 3u);
    const std::string& listing = o.screens[1];
    ASSERT_EQ(listing.substr(0, 1), "2");

    std::size_t at = 1, wrong = 0;
    char line[128];
    for (const auto& e : recs) {
        // A NaN is "[-]nan" with its sign, as C's printf has it; not every C
        // library's printf shows the sign (MinGW's drops it).
        int n = std::isnan(e.bs)
                    ? std::snprintf(line, sizeof line, "\n%s %d %snan", e.name, e.age,
                                    std::signbit(e.bs) ? "-" : "")
                    : std::snprintf(line, sizeof line, "\n%s %d %.2f", e.name, e.age,
                                    static_cast<double>(e.bs));
        ASSERT_GT(n, 0);
        std::string expect(line, static_cast<std::size_t>(n));
        std::string got = listing.substr(at, expect.size());
        if (got != expect && wrong++ < 10) {
            std::uint32_t bits;
            std::memcpy(&bits, &e.bs, sizeof bits);
            ADD_FAILURE() << "bits 0x" << std::hex << bits << ": " << shown(got) << " instead of "
                          << shown(expect);
        }
        at += expect.size();
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(at, listing.size());
}

// ---- the end ---------------------------------------------------------------

// Every close fails (a failed one lets go of the handle all the same) in a
// session of an add, a modify or a delete: the data file's own after the
// change (at exit; where no handle is held between passes, when the pass
// lets go of it) is told in one line, since what the operation wrote may
// not be on disk; the status is the menu's 0, and the records are the
// operation's.
TEST_F(Ops, AFailedCloseAfterAChangeIsToldInOneLine) {
    struct session {
        const char* label;
        std::string input;
        std::vector<employee> after;
    };
    const session sessions[] = {
        {"add", "1\nCid 5 5\nn\n5\n", {ann, bob, record("Cid", 5, 5.0f)}},
        {"modify", "3\nBob\nCid 5 5\nn\n5\n", {ann, record("Cid", 5, 5.0f)}},
        {"delete", "4\nAnn\nn\n5\n", {bob}},
    };
    static constexpr files::ops closesfail = [] {
        files::ops o = files::native;
        o.close = [](files::handle h) {
            files::native.close(h);
            return files::ioerror;
        };
        return o;
    }();
    for (const session& t : sessions) {
        SCOPED_TRACE(t.label);
        put({ann, bob});
        records::faults::layer(&closesfail);
        auto o = run(t.input);
        records::faults::layer(nullptr);
        EXPECT_EQ(o.status, 0);
        // At exit as the program's own line; in a delete that let go of
        // the handle, as the delete's.
        const std::string why = "close EMP.DAT: " + files::text(files::ioerror);
        std::size_t at = o.output.find(why);
        ASSERT_NE(at, std::string::npos) << o.output;
        EXPECT_EQ(o.output.find(why, at + 1), std::string::npos) << o.output;
        std::size_t line = o.output.rfind('\n', at);
        ASSERT_NE(line, std::string::npos);
        EXPECT_NE(o.output.substr(line, at - line).find("on disk: "), std::string::npos) << o.output;
        if (files::replaceheld) {
            EXPECT_EQ(o.screens.back(), "5\nEMP.DAT may not be on disk: " + why);
        }
        expectdata(t.after);
    }
}

}  // namespace
