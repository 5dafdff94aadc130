// Bad typed input through pipes: a huge word, bytes that are not text,
// numbers out of range, and the input ending at every prompt.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "empdat.hpp"
#include "labels.hpp"
#include "records.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::abc;
using testing_support::ann;
using testing_support::ann22;
using testing_support::bob;
using testing_support::record;
using testing_support::slurp;
using testing_support::spit;

struct result {
    int status;
    std::string output, file;
    bool templeft;
};

result run(const std::string& start, const std::string& script) {
    testing_support::tempdir dir;
    spit(dir.path / records::dataname, start);
    testing_support::process c({EMP_BINARY}, testing_support::launch::merged(dir.path));
    c.send(script);
    c.endinput();
    int st = c.wait();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), c.out,
            slurp(dir.path / records::dataname), fs::exists(dir.path / records::tempname)};
}

bool plain(const std::string& out) {
    for (char ch : out) {
        auto u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\n') || u == 0x7f) return false;
    }
    return true;
}

TEST(BadInput, MegabyteWordIsCutAndFoundAgain) {
    const std::string huge(1 << 20, 'x');
    result r = run("", "1\n" + huge + " 30 1200\nn\n3\n" + huge + "\nShort 31 1300\nn\n2\n\n5\n");
    EXPECT_EQ(r.status, 0);
    // The whole word was taken as the name; the age after it still converts.
    EXPECT_EQ(r.file, record("Short", 31, 1300));
    EXPECT_NE(r.output.find("\nShort 31 1300.00"), std::string::npos);

    result s = run("", "1\n" + huge + " 30 1200\nn\n5\n");
    EXPECT_EQ(s.file, record(std::string(39, 'x'), 30, 1200));
}

TEST(BadInput, BytesThatAreNotTextAreStoredAsTypedAndListedSafely) {
    const std::string name = "\x01\x1b[2J\x7f\xff\xfe\x80";
    result r = run("", "1\n" + name + " 5 6\ny\nAb" + std::string(1, '\0') + "cd 7 8\nn\n2\n\n5\n");
    EXPECT_EQ(r.status, 0);
    // A zero byte ends the name, and nothing of what follows it is kept.
    EXPECT_EQ(r.file, record(name, 5, 6) + record("Ab", 7, 8));
    EXPECT_NE(r.output.find("\n??[2J?\xff\xfe? 5 6.00\nAb 7 8.00"), std::string::npos);
    EXPECT_TRUE(plain(r.output));
}

struct numbers {
    const char* typed;  // age then salary
    std::int32_t age;
    float bs;
};

// What does not convert is stored as 0; the text left over keeps the salary
// from converting too.
const numbers table[] = {
    {"2147483647 1", 2147483647, 1},
    {"-2147483648 1", -2147483647 - 1, 1},
    {"2147483648 1", 0, 0},
    {"-2147483649 1", 0, 0},
    {"99999999999999999999999 1", 0, 0},
    {"+-5 1", 0, 0},
    {"5 3.4e38", 5, 3.4e38f},
    {"5 1e39", 5, 0},
    {"5 -1e39", 5, 0},
    {"5 1e-60", 5, 0},
    {"abc 1", 0, 0},
};

TEST(BadInput, NumbersOutOfRangeDoNotConvert) {
    for (const numbers& n : table) {
        SCOPED_TRACE(n.typed);
        result r = run("", std::string("1\nEve ") + n.typed + " junk\nn\n5\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.file, record("Eve", n.age, n.bs));
    }
    // In Modify a value that does not convert keeps the stored one, and those
    // after it.
    result m = run(abc, "3\nBob\nRob 2147483648 5\nn\n5\n");
    EXPECT_EQ(m.file, ann + record("Rob", 41, 950.5f) + ann22);
}

struct cutoff {
    const char* label;
    std::string script;  // all the input there is
    std::string file;    // EMP.DAT afterwards, from abc
    const char* last;    // what the output ends with
};

const std::string zoe = record("Zoe", 20, 300);
const std::string cid = record("Cid", 50, 7);

const cutoff cutoffs[] = {
    {"menu", "", abc, "Your Choice: "},
    {"add name", "1\n", abc, "\nEnter name: "},
    {"add name, half typed", "1\nZo", abc, "\nEnter age: "},
    {"add age", "1\nZoe\n", abc, "\nEnter age: "},
    {"add salary", "1\nZoe 20\n", abc, "\nEnter basic salary: "},
    {"add answer", "1\nZoe 20 300\n", abc + zoe, "\nAdd another record(y/n) "},
    {"add answer, last value unended", "1\nZoe 20 300", abc + zoe, "\nAdd another record(y/n) "},
    {"list key", "2\n", abc, "\nAnn 22 10.00"},
    {"modify name", "3\n", abc, "Enter the employee name to modify: "},
    {"modify values", "3\nAnn\n", abc, "\nEnter new name,age and bs: "},
    {"modify values, half typed", "3\nAnn\nCid 50", abc, "\nEnter new name,age and bs: "},
    {"modify answer", "3\nAnn\nCid 50 7\n", cid + abc.substr(48), "\nModify another record(y/n)"},
    {"delete name", "4\n", abc, "\nEnter name of employee to delete: "},
    {"delete answer", "4\nAnn\n", bob, "Delete another record(y/n)"},
};

void PrintTo(const cutoff& c, std::ostream* os) { *os << c.label; }

class EndOfInput : public ::testing::TestWithParam<cutoff> {};

TEST_P(EndOfInput, EndsLikeExitWithNothingPartialWritten) {
    const cutoff& c = GetParam();
    result r = run(abc, c.script);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file, c.file);
    EXPECT_FALSE(r.templeft);
    EXPECT_TRUE(r.output.ends_with(c.last)) << r.output;
}

INSTANTIATE_TEST_SUITE_P(AtEveryPrompt, EndOfInput, ::testing::ValuesIn(cutoffs), testing_support::bylabel{});

}  // namespace
