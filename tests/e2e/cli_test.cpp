// The command line: each subcommand's output in every format, strict values
// and their messages, all-or-none imports, exit statuses, the data file
// named by -f and EMP_FILE, and links, all on the real program.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "holder.hpp"
#include "labels.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "tempdir.hpp"
#include "wine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

class cli : public ::testing::Test {
protected:
    outcome emp(std::vector<std::string> args, std::string_view input = "", launch how = {}) {
        how.cwd = tmp.path;
        args.insert(args.begin(), EMP_BINARY);
        return run(args, input, how);
    }
    std::string data() const { return slurp(tmp.path / "EMP.DAT"); }
    void seed(const std::string& bytes) const { spit(tmp.path / "EMP.DAT", bytes); }
    bool tempgone() const { return !fs::exists(fs::symlink_status(tmp.path / "Temp.dat")); }

    tempdir tmp;
};

// A table of cases, one parameterised test over them; each case's label
// names it in the test's name and in a failure.
template <class Case>
class table : public cli, public ::testing::WithParamInterface<Case> {};

template <class Case>
    requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Names as a file may hold them: plain, with the bytes CSV and JSON quote,
// UTF-8, a control byte, a byte that begins no UTF-8 character; salaries
// that are no number.
const std::string odd = record("Ann", 30, 1200) + record("Bo,b", 41, 950.5f) +
                        record("Say\"hi\\", 2, 0.125f) + record("Zo\xc3\xab", 50, 10) +
                        record("C\x01" "d", 1, 2) + record("B\xff" "d", -3, 0.1f) +
                        record("Nan", 5, nan) + record("Inf", 6, -inf);

struct shown {
    const char* label;
    std::vector<std::string> args;
    std::string out;
};

using formats = table<shown>;

TEST_P(formats, ListEveryRecordInFileOrder) {
    seed(odd);
    outcome r = emp(GetParam().args);
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hex(r.out), hex(GetParam().out)) << r.out;
    EXPECT_EQ(data(), odd);
}

const std::string text =
    "Ann 30 1200.00\nBo,b 41 950.50\nSay\"hi\\ 2 0.12\nZo\xc3\xab 50 10.00\nC?d 1 2.00\n"
    "B\xff" "d -3 0.10\nNan 5 nan\nInf 6 -inf\n";
const std::string csv =
    "name,age,salary\r\nAnn,30,1200\r\n\"Bo,b\",41,950.5\r\n\"Say\"\"hi\\\",2,0.125\r\n"
    "Zo\xc3\xab,50,10\r\nC\xee\xbc\x81" "d,1,2\r\nB\xee\xbf\xbf" "d,-3,0.1\r\nNan,5,nan\r\n"
    "Inf,6,-inf\r\n";
const std::string json =
    "[\n{\"name\":\"Ann\",\"age\":30,\"salary\":1200},\n"
    "{\"name\":\"Bo,b\",\"age\":41,\"salary\":950.5},\n"
    "{\"name\":\"Say\\\"hi\\\\\",\"age\":2,\"salary\":0.125},\n"
    "{\"name\":\"Zo\xc3\xab\",\"age\":50,\"salary\":10},\n"
    "{\"name\":\"C\\u0001d\",\"age\":1,\"salary\":2},\n"
    "{\"name\":\"B\xee\xbf\xbf" "d\",\"age\":-3,\"salary\":0.1},\n"
    "{\"name\":\"Nan\",\"age\":5,\"salary\":null},\n"
    "{\"name\":\"Inf\",\"age\":6,\"salary\":null}\n]\n";

INSTANTIATE_TEST_SUITE_P(
    cases, formats,
    ::testing::Values(shown{"Text", {"list"}, text},
                      shown{"TextAsked", {"list", "--format=text"}, text},
                      shown{"Csv", {"list", "--format=csv"}, csv},
                      shown{"Export", {"export"}, csv},
                      shown{"Json", {"list", "--format=json"}, json}),
    bylabel{});

TEST_F(cli, AnEmptyFileListsNothingButTheFrame) {
    seed("");
    for (const shown& c : {shown{"text", {"list"}, ""}, shown{"csv", {"export"}, "name,age,salary\r\n"},
                           shown{"json", {"list", "--format=json"}, "[]\n"}}) {
        SCOPED_TRACE(c.label);
        outcome r = emp(c.args);
        EXPECT_EQ(describe(r.status), "exit 0");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The listing's text is the menu's, line for line.
TEST_F(cli, TextIsTheMenusListing) {
    seed(odd);
    outcome menu = emp({}, "2\n\n5\n");
    outcome list = emp({"list"});
    EXPECT_NE(menu.out.find("Choice: 2\n" + list.out.substr(0, list.out.size() - 1) +
                            testing_support::menu),
              std::string::npos)
        << menu.out;
}

// ---- round trips ---------------------------------------------------------------

// Valid UTF-8 names and finite salaries, as many kinds of float as there are:
// what export writes, import reads back to the same bytes.
TEST_F(cli, ExportThenImportGivesTheSameFile) {
    std::string recs;
    const float salaries[] = {0,       -0.0f,    1200,   950.5f,  0.1f,    1e-45f, 1e-38f,
                              3.4e38f, -3.4e38f, 16777216.0f, 0.3f,  123456.789f, 1e30f, 2.5e-7f};
    int i = 0;
    for (float bs : salaries) {
        const std::string names[] = {"Ann", "Bo,b", "Say\"hi\"", "Zo\xc3\xab", "\xe6\x97\xa5\xe6\x9c\xac",
                                     "a\xf0\x9f\x98\x80z", std::string(39, 'x'), "\xc2\x85"};
        for (const std::string& n : names) recs += record(n, i++ * 7919 - 50000, bs);
    }
    recs += record("Min", std::numeric_limits<std::int32_t>::min(), 1) +
            record("Max", std::numeric_limits<std::int32_t>::max(), 1);
    seed(recs);
    outcome out = emp({"export"});
    ASSERT_EQ(describe(out.status), "exit 0");
    spit(tmp.path / "copy.csv", out.out);

    fs::create_directory(tmp.path / "into");
    outcome fromfile = emp({"-f", "into/a.dat", "import", "copy.csv"});
    EXPECT_EQ(describe(fromfile.status), "exit 0") << fromfile.err;
    EXPECT_EQ(hex(slurp(tmp.path / "into" / "a.dat")), hex(recs));

    outcome fromstdin = emp({"--file=into/b.dat", "import", "--format=csv", "-"}, out.out);
    EXPECT_EQ(describe(fromstdin.status), "exit 0") << fromstdin.err;
    EXPECT_EQ(hex(slurp(tmp.path / "into" / "b.dat")), hex(recs));
    EXPECT_EQ(data(), recs);
}

// Every record the program stores or reads comes back from an export and an
// import byte for byte: names with control bytes, blanks, bytes that are not
// UTF-8, the escape's own characters, none at all, or 40 bytes with no zero
// byte; salaries of every kind of float's bits, NaN payloads among them.
// The export is valid UTF-8, as is the JSON listing of the same file.
std::string withbits(std::string rec, std::uint32_t bits) {
    for (int i = 0; i < 4; ++i) rec[44 + i] = static_cast<char>(bits >> (8 * i));
    return rec;
}

bool validutf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        auto c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F))
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST_F(cli, EveryRecordComesBackFromAnExportByteForByte) {
    const std::string names[] = {
        "Ann", "C\x01" "d", "\x1b[2J", "A b", "A\tb", "Del\x7f", "Bad\xff\xfeX", "Bad\xfe\xffX",
        std::string(14, '\xff'), "", std::string(40, 'x'), std::string(38, 'y') + "\xc3\xa9",
        std::string(39, 'z') + "\xc3",  // 40 bytes, the last a character cut short
        "Pua\xee\xbd\x81",              // U+EF41, a character of the escape's own
        "\xee\xbc\x80" "x",             // U+EF00 first, as an empty name's escape is
        "Co,m\"ma", "\xc2\x85", "ab\xed\xa0\x80",  // a C1 control; a surrogate's bytes
        "\xe6\x97\xa5\xe6\x9c\xac", "-lead", "+5"};
    const std::uint32_t salaries[] = {
        0x00000000, 0x80000000,              // 0, -0
        0x00000001, 0x80000001, 0x007fffff,  // subnormals
        0x00800000, 0x7f7fffff, 0xff7fffff,  // the smallest normal, the largest, its negative
        0x7f800000, 0xff800000,              // infinities
        0x7fc00000, 0xffc00000,              // quiet NaNs, both signs
        0x7fc00001, 0xffffffff,              // quiet NaNs with payloads
        0x7f800001, 0xff800001, 0x7fbfffff,  // signalling NaNs
        0x3f800000, 0x44960000};
    std::string recs;
    int i = 0;
    for (std::uint32_t bits : salaries)
        for (const std::string& n : names) recs += withbits(record(n, i++ * 7919 - 50000, 0), bits);
    seed(recs);
    outcome out = emp({"export"});
    ASSERT_EQ(describe(out.status), "exit 0") << out.err;
    EXPECT_TRUE(validutf8(out.out));
    EXPECT_EQ(lines(out.out), 1 + std::size(names) * std::size(salaries));
    outcome json = emp({"list", "--format=json"});
    EXPECT_TRUE(validutf8(json.out));
    spit(tmp.path / "copy.csv", out.out);
    outcome in = emp({"-f", "copy.dat", "import", "copy.csv"});
    EXPECT_EQ(describe(in.status), "exit 0") << in.err;
    const std::string copy = slurp(tmp.path / "copy.dat");
    EXPECT_EQ(copy.size(), recs.size());
    for (std::size_t at = 0; at < recs.size() && at < copy.size(); at += 48)
        EXPECT_EQ(hex(copy.substr(at, 48)), hex(recs.substr(at, 48))) << "record " << at / 48;
    std::cout << "[ figures  ] " << recs.size() / 48 << " records, " << out.out.size()
              << " bytes of CSV: " << (copy == recs ? "the same bytes" : "different bytes") << "\n";
}

// A byte that CSV must quote or escape is found wherever it lies in the
// name, at each of the 40 places, last in a shorter name or amid one that
// fills the field; a name of nothing else but printable ASCII is written as
// it is. Export and import give the same bytes back.
TEST_F(cli, ANameByteThatNeedsCareIsFoundAtEveryPlace) {
    const char specials[] = {',', '"', ' ', '\x01', '\x7f', '\x80', '\xff'};
    std::vector<std::string> names;
    for (char c : specials)
        for (std::size_t at = 0; at < 40; ++at) {
            names.push_back(std::string(at, 'x') + c);
            names.push_back(std::string(at, 'x') + c + std::string(39 - at, 'y'));
        }
    for (std::size_t n = 1; n <= 40; ++n) names.push_back(std::string(n, '~'));
    std::string recs;
    for (const std::string& n : names) recs += record(n.substr(0, 40), 1, 2);
    seed(recs);
    outcome out = emp({"export"});
    ASSERT_EQ(describe(out.status), "exit 0") << out.err;
    std::vector<std::string> rows;
    for (std::size_t at = 0, end; (end = out.out.find("\r\n", at)) != std::string::npos; at = end + 2)
        rows.push_back(out.out.substr(at, end - at));
    ASSERT_EQ(rows.size(), names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        bool plain = std::all_of(n.begin(), n.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u > ' ' && u < 0x7f && c != ',' && c != '"';
        });
        EXPECT_EQ(rows[i + 1] == n + ",1,2", plain) << hex(n) << " as " << hex(rows[i + 1]);
    }
    spit(tmp.path / "copy.csv", out.out);
    outcome in = emp({"-f", "copy.dat", "import", "copy.csv"});
    EXPECT_EQ(describe(in.status), "exit 0") << in.err;
    EXPECT_EQ(hex(slurp(tmp.path / "copy.dat")), hex(recs));
}

// What a spreadsheet or a hand may write: CRLF or LF, no header, quotes
// around any field, blank lines, a byte-order mark, no newline at the end.
struct reading {
    const char* label;
    std::string csv;
    std::string added;
    std::string err = "";  // the note of salaries stored rounded
};

// Text as UTF-16 with its byte-order mark, as Windows tools write it.
std::string utf16(std::u16string_view text, bool little) {
    std::string b = little ? "\xff\xfe" : "\xfe\xff";
    for (char16_t c : text) {
        char lo = static_cast<char>(c & 0xff), hi = static_cast<char>(c >> 8);
        b += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return b;
}

using imports = table<reading>;

TEST_P(imports, AppendEveryRowAfterTheWholeRecords) {
    seed(ann + bob + "part");  // a partial block is no record, and is written over
    spit(tmp.path / "in.csv", GetParam().csv);
    outcome r = emp({"import", "in.csv"});
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().err);
    // Nothing to add leaves the file as it is, partial block and all.
    const std::string& added = GetParam().added;
    EXPECT_EQ(hex(data()), hex(ann + bob + (added.empty() ? "part" : added)));
    EXPECT_TRUE(tempgone());
}

INSTANTIATE_TEST_SUITE_P(
    cases, imports,
    ::testing::Values(
        reading{"HeaderAndCrlf", "name,age,salary\r\nCy,50,10\r\nDee,1,2.5\r\n", cy + record("Dee", 1, 2.5f)},
        reading{"NoHeaderLf", "Cy,50,10\nDee,1,2.5\n", cy + record("Dee", 1, 2.5f)},
        reading{"NoNewlineAtTheEnd", "Cy,50,10", cy},
        reading{"QuotedFields", "\"Cy\",\"50\",\"10\"\n\"D,\"\"e\",1,2\n", cy + record("D,\"e", 1, 2)},
        reading{"BlankLines", "\nCy,50,10\n\n\r\nDee,1,2\n\n", cy + record("Dee", 1, 2)},
        reading{"ByteOrderMark", "\xef\xbb\xbfname,age,salary\nCy,50,10\n", cy},
        reading{"Exponents", "Big,1,1e30\nSmall,2,-2.5E-3\n",
                record("Big", 1, 1e30f) + record("Small", 2, -2.5e-3f)},
        reading{"Plus", "Cy,+50,+10\n", cy},
        reading{"TooSmallForAFloat", "Zero,1,1e-50\nMinus,2,-1e-50\nSub,3,1e-45\nNear,4,8e-46\n",
                record("Zero", 1, 0) + record("Minus", 2, -0.0f) + record("Sub", 3, 1e-45f) +
                    record("Near", 4, 1e-45f),
                "emp: 3 salaries are stored rounded; the first, line 1: 1e-50 is stored as 0\n"},
        reading{"RoundedSalary", "Cy,50,10\nDee,1,1234567.89\nEd,2,0.1\n",
                cy + record("Dee", 1, 1234567.875f) + record("Ed", 2, 0.1f),
                "emp: 1 salary is stored rounded; the first, line 2: 1234567.89 is stored as 1234567.875\n"},
        // A header is its three words in any case, and passed over wherever
        // it stands: two exports joined import as one.
        reading{"HeaderInAnyCase", "Name,Age,Salary\nCy,50,10\n", cy},
        reading{"HeaderInCapitals", "NAME,AGE,SALARY\r\nCy,50,10\r\n", cy},
        reading{"TwoExportsJoined", "name,age,salary\r\nCy,50,10\r\nname,age,salary\r\nDee,1,2\r\n",
                cy + record("Dee", 1, 2)},
        reading{"SecondHeaderInAnotherCase", "name,age,salary\nCy,50,10\nNAME,Age,salary\n", cy},
        // The longest row taken: 4096 bytes (one more is refused, RowOf4097Bytes).
        reading{"RowOf4096Bytes", "Cy,50," + std::string(4087, '0') + "10\n", cy},
        reading{"QuotedHeader", "\"Name\",\"Age\",\"Salary\"\nCy,50,10\n", cy},
        reading{"Utf16LittleEndian", utf16(u"Cy,50,10\nZ\u00f3,1,2", true), cy + record("Z\xc3\xb3", 1, 2)},
        reading{"Utf16BigEndian", utf16(u"name,age,salary\r\nCy,50,10\r\n\U0001F600,1,2\r\n", false),
                cy + record("\xf0\x9f\x98\x80", 1, 2)},
        reading{"OnlyTheHeader", "name,age,salary\r\n", ""},
        reading{"Nothing", "", ""}),
    bylabel{});

// Rows, characters and line ends fall across the blocks an import reads, at
// every offset: from a file and from a pipe, in UTF-8 and in UTF-16.
TEST_F(cli, ImportsMuchTheSameFromEveryKindOfInput) {
    std::string utf8 = "name,age,salary\r\n", want;
    std::u16string wide = u"name,age,salary\r\n";
    for (int i = 0; i < 30000; ++i) {
        std::string n = (i % 3 ? "Zo\xc3\xab" : "\xe6\x97\xa5\xf0\x9f\x98\x80") + std::to_string(i);
        std::string row = n + "," + std::to_string(i) + "," + std::to_string(i) + ".5\r\n";
        utf8 += row;
        for (std::size_t k = 0; k < row.size();) {  // the same row as UTF-16
            auto c = static_cast<unsigned char>(row[k]);
            std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            char32_t cp = len == 1 ? c : c & (0x7F >> len);
            for (std::size_t j = 1; j < len; ++j) cp = cp << 6 | (static_cast<unsigned char>(row[k + j]) & 0x3F);
            if (cp >= 0x10000) {
                wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                wide += static_cast<char16_t>(cp);
            }
            k += len;
        }
        want += record(n, i, static_cast<float>(i) + 0.5f);
    }
    spit(tmp.path / "a.csv", utf8);
    spit(tmp.path / "b.csv", utf16(wide, true));
    spit(tmp.path / "c.csv", utf16(wide, false));
    struct from {
        const char* label;
        std::vector<std::string> args;
        std::string input;
    };
    const from froms[] = {{"UTF-8 file", {"import", "a.csv"}, ""},
                          {"UTF-8 pipe", {"import", "-"}, utf8},
                          {"UTF-16LE file", {"import", "b.csv"}, ""},
                          {"UTF-16BE pipe", {"import", "-"}, slurp(tmp.path / "c.csv")}};
    for (const from& f : froms) {
        SCOPED_TRACE(f.label);
        seed("");
        outcome r = emp(f.args, f.input);
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        EXPECT_TRUE(data() == want) << data().size() << " bytes";
    }
}

// A file with another name is rewritten in place, where room for every new
// record is kept first: the rows are counted ahead from a file, held from a
// pipe. All or none still, and the names stay one file.
TEST_F(cli, ImportIntoAFileOfTwoNames) {
    std::string rows, want;
    for (int i = 0; i < 30000; ++i) {
        rows += "n" + std::to_string(i) + "," + std::to_string(i) + ",1.5\n";
        want += record("n" + std::to_string(i), i, 1.5f);
    }
    spit(tmp.path / "in.csv", rows);
    spit(tmp.path / "bad.csv", rows + "Zed,x,1\n");
    struct from {
        const char* label;
        std::vector<std::string> args;
        std::string input;
        bool whole;
    };
    const from froms[] = {{"a file", {"import", "in.csv"}, "", true},
                          {"a pipe", {"import", "-"}, rows, true},
                          {"a file with a bad last row", {"import", "bad.csv"}, "", false},
                          {"a pipe with a bad last row", {"import", "-"}, rows + "Zed,x,1\n", false}};
    for (const from& f : froms) {
        SCOPED_TRACE(f.label);
        seed(ann + bob);
        fs::remove(tmp.path / "twin");
        fs::create_hard_link(tmp.path / "EMP.DAT", tmp.path / "twin");
        outcome r = emp(f.args, f.input);
        EXPECT_EQ(describe(r.status), f.whole ? "exit 0" : "exit 2") << r.err;
        EXPECT_TRUE(data() == (f.whole ? ann + bob + want : ann + bob)) << data().size() << " bytes";
        EXPECT_TRUE(fs::equivalent(tmp.path / "EMP.DAT", tmp.path / "twin"));
        EXPECT_TRUE(tempgone());
    }
}

// UTF-16 that is not whole is refused with its line, as bytes that are not
// UTF-8 are.
TEST_F(cli, BrokenUtf16IsRefusedWithItsLine) {
    seed(ann);
    const std::pair<std::string, std::string> cases[] = {
        {utf16(u"Cy,50,10\nA\xd800,1,1\n", true), "line 2: a UTF-16 surrogate with no pair"},
        {utf16(u"Cy,50,10\n\n\nA\xdc00,1,1\n", false), "line 4: a UTF-16 surrogate with no pair"},
        {utf16(u"Cy,50,10\n", true) + "x", "line 2: UTF-16 that ends part-way through a character"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(why);
        spit(tmp.path / "in.csv", text);
        outcome r = emp({"import", "in.csv"});
        EXPECT_EQ(describe(r.status), "exit 2");
        EXPECT_EQ(r.err, "emp: in.csv: " + why + "; nothing imported\n");
        EXPECT_EQ(data(), ann);
    }
}

// Input that never ends: all zeros is refused at its first row, at once
// (on Windows a device is never opened as a file); rows without end fill the
// replacement file until the file size limit, and then nothing is imported,
// EMP.DAT as it was.
TEST_F(cli, ImportOfInputThatNeverEnds) {
    seed(ann + bob);
    if (fs::exists("/dev/zero")) {
        outcome r = emp({"import", "/dev/zero"});
        if (underwine) {
            EXPECT_EQ(describe(r.status), "exit 1");
            EXPECT_EQ(r.err, "emp: read /dev/zero: a device, not a file on disk\n");
        } else {
            EXPECT_EQ(describe(r.status), "exit 2");
            EXPECT_EQ(r.err, "emp: /dev/zero: line 1: a row longer than 4096 bytes; nothing imported\n");
        }
        EXPECT_EQ(data(), ann + bob);
    }
    if (underwine) GTEST_SKIP() << "a POSIX file size limit";
    launch l;
    l.cwd = tmp.path;
    l.fsize = 4 << 20;
    outcome r = run({"/bin/bash", "-c", "yes Cy,50,10 | \"$0\" import -", EMP_BINARY}, "", l);
    EXPECT_EQ(describe(r.status), "exit 1");
    EXPECT_EQ(r.err, "emp: nothing imported: write Temp.dat: " + std::string(std::strerror(EFBIG)) + "\n");
    EXPECT_EQ(data(), ann + bob);
    EXPECT_TRUE(tempgone());
}

// ---- bad values and usage ------------------------------------------------------

struct refused {
    const char* label;
    std::vector<std::string> args;
    std::string err;  // after "emp: ", before the newline
};

using badvalues = table<refused>;

// Nothing written, and no data file made where there was none.
TEST_P(badvalues, StatusTwoAndOneLineNamingTheArgument) {
    for (bool seeded : {true, false}) {
        SCOPED_TRACE(seeded ? "EMP.DAT there" : "no EMP.DAT");
        if (seeded) {
            seed(ann + bob);
        } else {
            fs::remove(tmp.path / "EMP.DAT");
        }
        spit(tmp.path / "in.csv", "Cy,50,10\n");
        outcome r = emp(GetParam().args);
        EXPECT_EQ(describe(r.status), "exit 2");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "emp: " + GetParam().err + "\n");
        if (seeded) {
            EXPECT_EQ(data(), ann + bob);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "EMP.DAT")));
        }
        EXPECT_TRUE(tempgone());
    }
}

const std::string see = "; see emp --help";


INSTANTIATE_TEST_SUITE_P(
    cases, badvalues,
    ::testing::Values(
        refused{"EmptyName", {"add", "", "1", "1"}, "bad NAME '': 1 to 39 bytes"},
        refused{"NameOf40", {"add", std::string(40, 'n'), "1", "1"},
                "bad NAME '" + std::string(40, 'n') + "': 1 to 39 bytes"},
        refused{"NameWithASpace", {"add", "A b", "1", "1"}, "bad NAME 'A b': U+0020 at byte 2 is white space"},
        refused{"NameWithATab", {"add", "A\tb", "1", "1"}, "bad NAME 'A?b': U+0009 at byte 2 is a control character"},
        refused{"NameWithAControlByte", {"add", "A\x1b[2J", "1", "1"},
                "bad NAME 'A?[2J': U+001B at byte 2 is a control character"},
        refused{"NameWithDelete", {"add", "A\x7f", "1", "1"}, "bad NAME 'A?': U+007F at byte 2 is a control character"},
        // Every class the name rule bars, beyond ASCII too, named with the
        // byte it starts at.
        refused{"NameWithCsi", {"add", "a\xc2\x9b" "b", "1", "1"}, "bad NAME 'a?b': U+009B at byte 2 is a control character"},
        refused{"NameWithNextLine", {"add", "ab\xc2\x85", "1", "1"}, "bad NAME 'ab?': U+0085 at byte 3 is a control character"},
        refused{"NameWithNoBreakSpace", {"add", "\xc3\xa9\xc2\xa0x", "1", "1"},
                "bad NAME '\xc3\xa9?x': U+00A0 at byte 3 is white space"},
        refused{"NameWithLineSeparator", {"add", "a\xe2\x80\xa8", "1", "1"},
                "bad NAME 'a?': U+2028 at byte 2 is a line or paragraph separator"},
        refused{"NameWithParagraphSeparator", {"add", "\xe2\x80\xa9", "1", "1"},
                "bad NAME '?': U+2029 at byte 1 is a line or paragraph separator"},
        refused{"NameWithIdeographicSpace", {"add", "a\xe3\x80\x80" "b", "1", "1"},
                "bad NAME 'a?b': U+3000 at byte 2 is white space"},
        refused{"NameWithOghamSpace", {"add", "a\xe1\x9a\x80", "1", "1"}, "bad NAME 'a?': U+1680 at byte 2 is white space"},
        refused{"NameWithThinSpace", {"add", "a\xe2\x80\x89", "1", "1"}, "bad NAME 'a?': U+2009 at byte 2 is white space"},
        refused{"DeleteNameWithNoBreakSpace", {"delete", "a\xc2\xa0"}, "bad NAME 'a?': U+00A0 at byte 2 is white space"},
        refused{"AgeWithAFraction", {"add", "Cy", "30.5", "1"}, "bad AGE '30.5': a whole decimal number"},
        refused{"AgeWithTwoSigns", {"add", "Cy", "+-30", "1"}, "bad AGE '+-30': a whole decimal number"},
        refused{"SalaryWithTwoPluses", {"add", "Cy", "1", "++1"}, "bad SALARY '++1': a finite decimal number"},
        refused{"AgeWithASpace", {"add", "Cy", " 30", "1"}, "bad AGE ' 30': a whole decimal number"},
        refused{"AgeEmpty", {"add", "Cy", "", "1"}, "bad AGE '': a whole decimal number"},
        refused{"AgeWithText", {"add", "Cy", "30x", "1"}, "bad AGE '30x': a whole decimal number"},
        refused{"AgeOver32Bits", {"add", "Cy", "2147483648", "1"},
                "bad AGE '2147483648': out of the range -2147483648 to 2147483647"},
        refused{"AgeUnder32Bits", {"add", "Cy", "-2147483649", "1"},
                "bad AGE '-2147483649': out of the range -2147483648 to 2147483647"},
        refused{"SalaryEmpty", {"add", "Cy", "1", ""}, "bad SALARY '': a finite decimal number"},
        refused{"SalaryWithAComma", {"add", "Cy", "1", "1,5"}, "bad SALARY '1,5': a finite decimal number"},
        refused{"SalaryHex", {"add", "Cy", "1", "0x10"}, "bad SALARY '0x10': a finite decimal number"},
        refused{"SalaryNan", {"add", "Cy", "1", "nan"}, "bad SALARY 'nan': a finite decimal number"},
        refused{"SalaryInf", {"add", "Cy", "1", "inf"}, "bad SALARY 'inf': a finite decimal number"},
        refused{"SalaryPastAFloat", {"add", "Cy", "1", "1e39"}, "bad SALARY '1e39': out of a float's range"},
        refused{"SalaryWithText", {"add", "Cy", "1", "12abc"}, "bad SALARY '12abc': a finite decimal number"},
        refused{"AddShort", {"add", "Cy", "1"}, "add takes NAME AGE SALARY" + see},
        refused{"AddLong", {"add", "Cy", "1", "2", "3"}, "add takes NAME AGE SALARY" + see},
        refused{"ModifyBadName", {"modify", "A b", "Cy", "1", "2"}, "bad NAME 'A b': U+0020 at byte 2 is white space"},
        refused{"ModifyBadNewName", {"modify", "Ann", "A\xc2\x85", "1", "2"},
                "bad NEWNAME 'A?': U+0085 at byte 2 is a control character"},
        refused{"ModifyBadAge", {"modify", "Ann", "Cy", "x", "2"}, "bad AGE 'x': a whole decimal number"},
        refused{"ModifyShort", {"modify", "Ann", "Cy", "1"}, "modify takes NAME NEWNAME AGE SALARY" + see},
        refused{"DeleteBadName", {"delete", ""}, "bad NAME '': 1 to 39 bytes"},
        refused{"DeleteNoName", {"delete"}, "delete takes NAME" + see},
        refused{"DeleteTwoNames", {"delete", "Ann", "Bob"}, "delete takes NAME" + see},
        refused{"ListUnknownFormat", {"list", "--format=xml"}, "list takes --format=text, csv or json, not 'xml'" + see},
        refused{"ListUnknownFormatApart", {"list", "--format", "xml"},
                "list takes --format=text, csv or json, not 'xml'" + see},
        refused{"ListFormatWithoutName", {"list", "--format"}, "--format takes a format's name" + see},
        refused{"LineEndsForText", {"list", "--lf"}, "--lf and --crlf go with --format=csv only" + see},
        refused{"LineEndsForJson", {"list", "--format=json", "--crlf"}, "--lf and --crlf go with --format=csv only" + see},
        refused{"LineEndsForImport", {"import", "--lf", "in.csv"}, "no option '--lf' for import" + see},
        refused{"ListTwoFormats", {"list", "--format=csv", "--format=csv"},
                "list takes at most --format=text|csv|json" + see},
        refused{"ExportWithAnArgument", {"export", "x"}, "export takes no arguments but --lf or --crlf" + see},
        refused{"ImportNoFile", {"import"}, "import takes FILE, or - for standard input" + see},
        refused{"ImportOtherFormat", {"import", "--format=json", "in.csv"},
                "import reads --format=csv only" + see},
        refused{"UnknownCommand", {"frob"}, "no command 'frob'" + see},
        refused{"UnknownOption", {"--frob", "list"}, "no option --frob" + see},
        refused{"FileWithoutPath", {"-f"}, "-f takes the data file's path" + see},
        refused{"FileEmpty", {"--file=", "list"}, "--file takes the data file's path" + see},
        refused{"FileLongWithoutPath", {"--file"}, "--file takes the data file's path" + see},
        refused{"FileEmptyApart", {"-f", "", "list"}, "-f takes the data file's path" + see},
        refused{"ShortOptionUnknown", {"-x", "list"}, "no option -x" + see}),
    bylabel{});

// A CSV that goes wrong at its last row: nothing of it is imported, and the
// message names the line.
struct badcsv {
    const char* label;
    std::string csv;
    std::string err;
};

using badimports = table<badcsv>;

TEST_P(badimports, LeaveTheFileAsItWas) {
    seed(ann + bob + "part");
    const std::string lead = "name,age,salary\r\nCy,50,10\r\nDee,1,2\r\n";
    spit(tmp.path / "in.csv", lead + GetParam().csv);
    outcome r = emp({"import", "in.csv"});
    EXPECT_EQ(describe(r.status), "exit 2");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "emp: in.csv: line 4: " + GetParam().err + "; nothing imported\n");
    EXPECT_EQ(data(), ann + bob + "part");
    EXPECT_TRUE(tempgone());
}

INSTANTIATE_TEST_SUITE_P(
    cases, badimports,
    ::testing::Values(
        badcsv{"BadSalary", "Eve,3,x\r\n", "bad SALARY 'x': a finite decimal number"},
        badcsv{"BadAge", "Eve,3.5,1\r\n", "bad AGE '3.5': a whole decimal number"},
        badcsv{"BadName", "E e,3,1\r\n", "bad NAME 'E e': U+0020 at byte 2 is white space"},
        // The name rule of the command line, in an import's fields; an
        // escaped byte (what an export writes of such a name) is taken.
        badcsv{"C1ControlInAName", "E\xc2\x9b" "e,3,1\r\n", "bad NAME 'E?e': U+009B at byte 2 is a control character"},
        badcsv{"NoBreakSpaceInAName", "\"E\xc2\xa0\",3,1\r\n", "bad NAME 'E?': U+00A0 at byte 2 is white space"},
        badcsv{"SeparatorInAName", "E\xe2\x80\xa8,3,1\r\n", "bad NAME 'E?': U+2028 at byte 2 is a line or paragraph separator"},
        badcsv{"IdeographicSpaceInAName", "\xe3\x80\x80,3,1\r\n", "bad NAME '?': U+3000 at byte 1 is white space"},
        badcsv{"RowOf4097Bytes", "Eve,3," + std::string(4090, '0') + "1\n", "a row longer than 4096 bytes"},
        badcsv{"NameTooLong", std::string(41, 'e') + ",3,1",
               "bad NAME '" + std::string(41, 'e') + "': 1 to 40 bytes"},
        badcsv{"LineBreakInAQuotedName", "\"E\ne\",3,1\n", "bad NAME 'E?e': U+000A at byte 2 is a control character"},
        badcsv{"OneField", "Eve\r\n", "1 field, 3 expected: name,age,salary"},
        badcsv{"TwoFields", "Eve,3\r\n", "2 fields, 3 expected: name,age,salary"},
        badcsv{"FourFields", "Eve,3,1,2\r\n", "4 fields, 3 expected: name,age,salary"},
        badcsv{"UnclosedQuote", "\"Eve,3,1\r\n", "a quoted field is not closed"},
        badcsv{"QuoteInsideAField", "E\"ve,3,1\r\n", "a quote inside a field that is not quoted"},
        badcsv{"TextAfterAQuote", "\"Eve\"x,3,1\r\n", "text after a quoted field"},
        badcsv{"AnsiByte", "Jos\xe9,7,8\r\n", "byte 4 (0xe9) is not UTF-8"},
        badcsv{"CutShortCharacter", "Ab\xc3,7,8\r\n", "byte 3 (0xc3) is not UTF-8"},
        badcsv{"SurrogateInUtf8", "Ab,7,8\xed\xa0\x80\r\n", "byte 7 (0xed) is not UTF-8"},
        badcsv{"LongerThanAnyRow", std::string(5000, 'x') + ",1,1\n", "a row longer than 4096 bytes"},
        badcsv{"ZeroByteInAName", "A\xee\xbc\x80" "B,1,1\n", "bad NAME 'A\xee\xbc\x80" "B': no zero byte, but alone for an empty name"},
        badcsv{"EscapedNameTooLong", std::string(40, 'e') + "\xee\xbc\x81,1,1\n",
               "bad NAME '" + std::string(40, 'e') + "\xee\xbc\x81': 1 to 40 bytes"},
        badcsv{"NanWithNoPayload", "Eve,3,nan(0x0)\n", "bad SALARY 'nan(0x0)': a finite decimal number"},
        badcsv{"NanPastTheFraction", "Eve,3,nan(0x800000)\n", "bad SALARY 'nan(0x800000)': a finite decimal number"},
        badcsv{"InfinitySpelledOut", "Eve,3,Infinity\n", "bad SALARY 'Infinity': a finite decimal number"}),
    bylabel{});

// ---- the subcommands' results and statuses -------------------------------------

struct step {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string data;  // EMP.DAT afterwards; it starts as ann + bob + ann at 22
    std::string err = "";  // a salary's rounding note
};

TEST_F(cli, EachSubcommandsResultAndStatus) {
    const step steps[] = {
        {{"add", "Cy", "50", "10"}, "", 0, ann + bob + ann22 + cy},
        {{"add", "Zo\xc3\xab", "-7", "0.1"}, "", 0, ann + bob + ann22 + record("Zo\xc3\xab", -7, 0.1f)},
        {{"modify", "Ann", "Dee", "1", "2.5"}, "", 0, record("Dee", 1, 2.5f) + bob + ann22},
        {{"modify", "Nobody", "Dee", "1", "2"}, "", 3, ann + bob + ann22},
        {{"modify", "ann", "Dee", "1", "2"}, "", 3, ann + bob + ann22},
        {{"delete", "Ann"}, "2\n", 0, bob},
        {{"delete", "Bob"}, "1\n", 0, ann + ann22},
        {{"delete", "Nobody"}, "0\n", 3, ann + bob + ann22},
        {{"add", "Cy", "+50", "+10"}, "", 0, ann + bob + ann22 + cy},
        {{"delete", std::string(40, 'Z')}, "1\n", 0, ann + bob + ann22},
        {{"delete", std::string(45, 'Z')}, "1\n", 0, ann + bob + ann22},
        {{"delete", std::string(39, 'Z')}, "0\n", 3, ann + bob + ann22 + record(std::string(40, 'Z'), 4, 4)},
        {{"modify", std::string(40, 'Z'), "Dee", "1", "2.5"}, "", 0, ann + bob + ann22 + record("Dee", 1, 2.5f)},
        {{"add", "Cy", "50", "1e-50"}, "", 0, ann + bob + ann22 + record("Cy", 50, 0), "emp: 1e-50 is stored as 0\n"},
        {{"add", "Cy", "50", "-1e-50"}, "", 0, ann + bob + ann22 + record("Cy", 50, -0.0f),
         "emp: -1e-50 is stored as -0\n"},
        {{"add", "Cy", "50", "1e-40"}, "", 0, ann + bob + ann22 + record("Cy", 50, 1e-40f)},
        {{"add", "Cy", "50", "3.3333333333"}, "", 0, ann + bob + ann22 + record("Cy", 50, 3.3333333333f),
         "emp: 3.3333333333 is stored as 3.3333332538604736328125\n"},
        // A salary the record cannot hold exactly is told, however it is
        // spelt; one that reads back as typed is not.
        {{"add", "Cy", "50", "1234567.89"}, "", 0, ann + bob + ann22 + record("Cy", 50, 1234567.875f),
         "emp: 1234567.89 is stored as 1234567.875\n"},
        {{"modify", "Bob", "Cy", "5", "0.3"}, "", 0, ann + record("Cy", 5, 0.3f) + ann22},
        {{"modify", "Bob", "Cy", "5", "+0.30000001"}, "", 0, ann + record("Cy", 5, 0.3f) + ann22,
         "emp: +0.30000001 is stored as 0.300000011920928955078125\n"},
        {{"modify", "Nobody", "Cy", "5", "1234567.89"}, "", 3, ann + bob + ann22},
        {{"add", "Cy", "50", "1.2e3"}, "", 0, ann + bob + ann22 + record("Cy", 50, 1200)},
        {{"add", "Cy", "50", "01200.000"}, "", 0, ann + bob + ann22 + record("Cy", 50, 1200)},
        {{"add", "Cy", "50", "-0.0"}, "", 0, ann + bob + ann22 + record("Cy", 50, -0.0f)},
        {{"add", "Cy", "50", "16777217"}, "", 0, ann + bob + ann22 + record("Cy", 50, 16777216),
         "emp: 16777217 is stored as 16777216\n"},
        {{"modify", "Ann", "Dee", "+1", "+2.5"}, "", 0, record("Dee", 1, 2.5f) + bob + ann22},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1]);
        // A name that fills the field, as another program may write it, is
        // found by its 40 bytes (or the first 40 of more), not by 39.
        bool full = s.args[1].size() >= 39;
        seed(ann + bob + ann22 + (full ? record(std::string(40, 'Z'), 4, 4) : ""));
        outcome r = emp(s.args);
        EXPECT_EQ(describe(r.status), "exit " + std::to_string(s.status));
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.status == 3 ? "emp: no record named '" + s.args[1] + "'\n" : s.err);
        EXPECT_EQ(hex(data()), hex(s.data));
        EXPECT_TRUE(tempgone());
    }
}

// The reason is the system's own words, which differ under Wine.
void failedwith(const outcome& r, const std::string& lead) {
    EXPECT_EQ(describe(r.status), "exit 1");
    EXPECT_EQ(r.err.rfind("emp: " + lead, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(cli, StatusOneWhenTheDataFileCannotBeOpened) {
    fs::create_directory(tmp.path / "EMP.DAT");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"add", "Cy", "1", "2"}, {"modify", "Ann", "Cy", "1", "2"},
          {"delete", "Ann"}, {"export"}}) {
        SCOPED_TRACE(args[0]);
        outcome r = emp(args);
        failedwith(r, "open EMP.DAT: ");
        EXPECT_EQ(r.out, "");
    }
    spit(tmp.path / "in.csv", "Cy,50,10\n");
    failedwith(emp({"import", "in.csv"}), "open EMP.DAT: ");
    EXPECT_TRUE(fs::is_directory(tmp.path / "EMP.DAT"));
}

TEST_F(cli, StatusOneWhenTheInputCannotBeRead) {
    seed(ann);
    failedwith(emp({"import", "missing.csv"}), "read missing.csv: ");
    fs::create_directory(tmp.path / "dir.csv");
    failedwith(emp({"import", "dir.csv"}), "read dir.csv: ");
    EXPECT_EQ(data(), ann);
}

// Output that cannot be written is a failure, never a silent 0: standard
// output closed at start, a full disk. A delete that has removed records
// says how many, since the count it prints is lost. (A pipe whose reader is
// gone ends the program quietly: AClosedPipeEndsItQuietly.)
TEST_F(cli, StatusOneWhenTheOutputCannotBeWritten) {
    std::string many;
    // Far more than a pipe holds, even one widened to 1 MiB as emp widens
    // its standard output.
    for (int i = 0; i < 150000; ++i) many += ann;
    struct into {
        const char* label;
        std::string redirect;  // after the command, in sh
        bool runs;             // can be made here
    };
    const into ways[] = {
        {"closed", ">&-", true},
        {"full", ">/dev/full", fs::exists("/dev/full")},
    };
    // How much is written: where there is nothing to write, only a missing
    // output can be told.
    enum amount { none, little, much };
    struct cmd {
        std::string args;
        std::string seeded;
        amount writes;
        std::string lead;  // of the message
        std::string data;  // afterwards
    };
    const cmd cmds[] = {
        {"list", many, much, "write standard output: ", many},
        {"export", many, much, "write standard output: ", many},
        {"list --format=json", many, much, "write standard output: ", many},
        {"list", "", none, "write standard output: ", ""},
        {"--help", "", little, "cannot write the help: ", ""},
        {"help add", "", little, "cannot write the help: ", ""},
        {"delete Ann", ann + bob + ann22, little, "deleted 2 records; could not write the count: ", bob},
        {"delete Bob", ann + bob, little, "deleted 1 record; could not write the count: ", ann},
        {"delete Zed", ann + bob, little, "write standard output: ", ann + bob},
    };
    for (const into& w : ways) {
        if (!w.runs) continue;
        for (const cmd& c : cmds) {
            if (c.writes == none && w.redirect != ">&-") continue;
            SCOPED_TRACE(std::string(w.label) + ": emp " + c.args);
            seed(c.seeded);
            launch l;
            l.cwd = tmp.path;
            outcome r = run({"/bin/bash", "-c",
                             "\"$0\" " + c.args + " " + w.redirect + "; echo \"${PIPESTATUS[0]}\" >&2",
                             EMP_BINARY},
                            "", l);
            EXPECT_EQ(r.err.substr(r.err.size() - 2), "1\n") << r.err;
            EXPECT_EQ(r.err.rfind("emp: " + c.lead, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            EXPECT_TRUE(data() == c.data);
            EXPECT_TRUE(tempgone());
        }
    }
}

// A reader that takes what it wants and closes the pipe (head -1) ends the
// program quietly: killed by SIGPIPE, as cat is, so that the shell says
// nothing and a pipeline's status still tells that not all was taken (on
// Windows, which has no such signal, status 1). Only a delete that removed
// records says so, as its count is lost. Each command waits to start until
// the reader has gone, so that its first write meets the closed pipe.
TEST_F(cli, AClosedPipeEndsItQuietly) {
    std::string many;
    for (int i = 0; i < 150000; ++i) many += ann;
    struct cmd {
        std::string args;
        std::string seeded;
        std::string err;  // before the status
    };
    const cmd cmds[] = {
        {"list", many, ""},
        {"list --format=text", many, ""},
        {"list --format csv", many, ""},
        {"list --format=csv --lf", many, ""},
        {"list --format=json", many, ""},
        {"export", many, ""},
        {"export", ann, ""},
        {"--help", "", ""},
        {"-V", "", ""},
        {"help add", "", ""},
        {"delete Zed", ann + bob, ""},
        {"delete Ann", ann + bob + ann22, "emp: deleted 2 records; could not write the count: "},
    };
    const std::string gone = underwine ? "1\n" : "141\n";
    for (const cmd& c : cmds) {
        SCOPED_TRACE("emp " + c.args);
        seed(c.seeded);
        fs::remove(tmp.path / "closed");
        launch l;
        l.cwd = tmp.path;
        outcome r = run({"/bin/bash", "-c",
                         "{ while [ ! -e closed ]; do sleep 0.01; done; exec \"$0\" " + c.args +
                             "; } | { exec 0<&-; touch closed; }; echo \"${PIPESTATUS[0]}\" >&2",
                         EMP_BINARY},
                        "", l);
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), gone.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - gone.size()), gone) << r.err;
        std::string said = r.err.substr(0, r.err.size() - gone.size());
        if (c.err.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(said.rfind(c.err, 0), 0u) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
        EXPECT_TRUE(tempgone());
    }
    // Started with SIGPIPE ignored (as some parents leave it), the program
    // keeps it so: the closed pipe is a failed write like any other.
    if (!underwine) {
        seed(many);
        outcome r = run({"/bin/bash", "-c", "trap '' PIPE; \"$0\" list | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\" >&2",
                         EMP_BINARY},
                        "", [&] { launch l; l.cwd = tmp.path; return l; }());
        EXPECT_EQ(r.err.rfind("emp: write standard output: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "1\n") << r.err;
    }
}

// ---- options and where they go ------------------------------------------------

// Options before the command are emp's own (-f, --help, --version, and --
// to end them); after it, the command's (--format, --help). After the
// command an argument that begins with '-' is an option unless it reads as a
// number or follows --.
TEST_F(cli, OptionsGoWhereUsersExpectThem) {
    spit(tmp.path / "in.csv", "--help,1,1\n-x,2,2\n");
    const std::string usagedelete = "Usage: emp delete NAME\n";
    struct use {
        std::vector<std::string> args;
        std::string seeded;
        int status;
        std::string out;  // its start
        std::string err;
        std::string data;  // afterwards
    };
    const use uses[] = {
        {{"add", "--version", "1", "1"}, ann, 2, "", "emp: no option '--version' for add" + see + "\n", ann},
        {{"add", "Cy", "1", "1", "--help"}, ann, 0, "Usage: emp add NAME AGE SALARY\n", "", ann},
        {{"delete", "--help"}, ann, 0, usagedelete, "", ann},
        {{"help", "delete"}, ann, 0, usagedelete, "", ann},
        {{"--help", "delete"}, ann, 0, usagedelete, "", ann},
        {{"-f", "EMP.DAT", "--help"}, ann, 0, "Usage: emp [-f PATH]", "", ann},
        {{"help"}, ann, 0, "Usage: emp [-f PATH]", "", ann},
        {{"help", "frob"}, ann, 2, "", "emp: no command 'frob'" + see + "\n", ann},
        {{"list", "--frob"}, ann, 2, "", "emp: no option '--frob' for list" + see + "\n", ann},
        {{"delete", "-x"}, ann, 2, "", "emp: no option '-x' for delete" + see + "\n", ann},
        {{"--", "add", "--", "--help", "1", "1"}, ann, 0, "", "", ann + record("--help", 1, 1)},
        {{"delete", "--", "--help"}, ann + record("--help", 1, 1), 0, "1\n", "", ann},
        {{"modify", "--", "-x", "-y", "3", "3"}, record("-x", 2, 2), 0, "", "", record("-y", 3, 3)},
        {{"add", "Ann", "-5", "-0.5"}, "", 0, "", "", record("Ann", -5, -0.5f)},
        {{"add", "Ann", "-5", "-.5"}, "", 0, "", "", record("Ann", -5, -0.5f)},
        {{"import", "in.csv", "--format=csv"}, ann, 0, "", "", ann + record("--help", 1, 1) + record("-x", 2, 2)},
        {{"list", "--format=csv", "--"}, ann, 0, "name,age,salary\r\nAnn,30,1200\r\n", "", ann},
        {{"--", "--help"}, ann, 2, "", "emp: no command '--help'" + see + "\n", ann},
        // The spellings of getopt: a value apart or after '=', -h and -V.
        {{"list", "--format", "csv"}, ann, 0, "name,age,salary\r\nAnn,30,1200\r\n", "", ann},
        {{"list", "--format", "json"}, ann, 0, "[\n{\"name\":\"Ann\"", "", ann},
        {{"import", "--format", "csv", "in.csv"}, ann, 0, "", "", ann + record("--help", 1, 1) + record("-x", 2, 2)},
        {{"list", "--format=csv", "--lf"}, ann, 0, "name,age,salary\nAnn,30,1200\n", "", ann},
        {{"list", "--lf", "--format", "csv", "--crlf"}, ann, 0, "name,age,salary\r\nAnn,30,1200\r\n", "", ann},
        {{"export", "--lf"}, ann, 0, "name,age,salary\nAnn,30,1200\n", "", ann},
        {{"-h"}, ann, 0, "Usage: emp [-f PATH]", "", ann},
        {{"-V"}, ann, 0, "emp ", "", ann},
        {{"-h", "delete"}, ann, 0, usagedelete, "", ann},
        {{"delete", "-h"}, ann, 0, usagedelete, "", ann},
        {{"delete", "--", "-h"}, ann + record("-h", 1, 1), 0, "1\n", "", ann},
    };
    for (const use& u : uses) {
        std::string line;
        for (const std::string& a : u.args) line += " " + a;
        SCOPED_TRACE("emp" + line);
        seed(u.seeded);
        outcome r = emp(u.args);
        EXPECT_EQ(describe(r.status), "exit " + std::to_string(u.status));
        EXPECT_EQ(r.out.substr(0, u.out.size()), u.out);
        if (u.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, u.err);
        EXPECT_EQ(hex(data()), hex(u.data));
    }
    // A command's help is the same whichever way it is asked for.
    for (const char* c : {"list", "add", "modify", "delete", "import", "export", "help"}) {
        SCOPED_TRACE(c);
        outcome a = emp({"help", c}), b = emp({c, "--help"}), h = emp({"--help", c});
        EXPECT_EQ(a.out.rfind(std::string("Usage: emp ") + c, 0), 0u) << a.out;
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(h.out, a.out);
    }
}

// The data file named in each spelling of the option: each adds to it, and
// EMP.DAT is never made.
TEST_F(cli, TheFileOptionInEverySpelling) {
    const std::vector<std::string> spellings[] = {
        {"--file", "other.dat"}, {"--file=other.dat"}, {"-fother.dat"}, {"-f", "other.dat"}};
    std::string want;
    for (const auto& s : spellings) {
        SCOPED_TRACE(s[0]);
        std::vector<std::string> args = s;
        for (const char* a : {"add", "Cy", "50", "10"}) args.push_back(a);
        outcome r = emp(args);
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        want += cy;
        EXPECT_EQ(hex(slurp(tmp.path / "other.dat")), hex(want));
        std::vector<std::string> list = s;
        list.push_back("list");
        EXPECT_EQ(emp(list).out, std::string(want.size() / 48, 'x').empty() ? "" : [&] {
            std::string t;
            for (std::size_t i = 0; i < want.size() / 48; ++i) t += "Cy 50 10.00\n";
            return t;
        }());
    }
    EXPECT_FALSE(fs::exists(tmp.path / "EMP.DAT"));
}

// A read of a data file that is not there fails, naming it as given, and
// makes nothing: a mistyped name must not read as an empty file. However
// the file is named, in every format. The changes make it, as they did.
TEST_F(cli, AReadOfAMissingFileFailsAndMakesNothing) {
    struct naming {
        const char* label;
        std::vector<std::string> before;  // the options before the command
        std::string env;                  // EMP_FILE
        std::string shown;                // the file as the message names it
        fs::path made;                    // where the changes make it
    };
    fs::create_directory(tmp.path / "sub");
    const naming namings[] = {
        {"plain", {}, "", "EMP.DAT", tmp.path / "EMP.DAT"},
        {"option", {"-f", "sub/typo.dat"}, "", "sub/typo.dat", tmp.path / "sub/typo.dat"},
        {"environment", {}, "sub/env.dat", "sub/env.dat", tmp.path / "sub/env.dat"},
    };
    const std::vector<std::string> reads[] = {
        {"list"}, {"list", "--format=text"}, {"list", "--format=csv"}, {"list", "--format=json"},
        {"list", "--format", "csv", "--lf"}, {"export"}, {"export", "--crlf"}};
    for (const naming& n : namings) {
        for (const auto& read : reads) {
            std::vector<std::string> args = n.before;
            args.insert(args.end(), read.begin(), read.end());
            std::string line;
            for (const std::string& a : args) line += " " + a;
            SCOPED_TRACE(std::string(n.label) + ": emp" + line);
            std::vector<std::string> cmd = {"/usr/bin/env"};
            if (!n.env.empty()) cmd.push_back("EMP_FILE=" + n.env);
            cmd.push_back(EMP_BINARY);
            cmd.insert(cmd.end(), args.begin(), args.end());
            launch l;
            l.cwd = tmp.path;
            outcome r = run(cmd, "", l);
            EXPECT_EQ(describe(r.status), "exit 1");
            EXPECT_EQ(r.out, "");
            if (!underwine) {
                EXPECT_EQ(r.err, "emp: " + n.shown + ": No such file or directory\n");
            } else {
                EXPECT_EQ(r.err.rfind("emp: " + n.shown + ": ", 0), 0u) << r.err;
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(n.made)));
            EXPECT_TRUE(tempgone());
        }
    }
    // The changes make it, as before; then it reads.
    spit(tmp.path / "in.csv", "Cy,50,10\n");
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"add", "Cy", "50", "10"}, {"import", "in.csv"}, {"delete", "Cy"},
          {"modify", "Cy", "Dee", "1", "2"}}) {
        SCOPED_TRACE(change[0]);
        fs::remove(tmp.path / "EMP.DAT");
        outcome r = emp(change);
        EXPECT_TRUE(fs::exists(tmp.path / "EMP.DAT"));
        EXPECT_EQ(describe(emp({"list"}).status), "exit 0");
        (void)r;
    }
}

// CSV with LF line ends through the tools that read it (a real awk, cut),
// and back through import; CRLF as before, which awk cannot compare.
TEST_F(cli, LfAndCrlfThroughAwkAndBack) {
    seed(ann + bob + cy);  // salaries 1200, 950.5 and 10
    launch l;
    l.cwd = tmp.path;
    auto sh = [&](const std::string& script) {
        return run({"/bin/bash", "-c", script, EMP_BINARY}, "", l);
    };
    struct consumer {
        const char* label;
        std::string pipeline;  // after "$0" export
        std::string lf, crlf;  // what it gives after --lf, after --crlf (empty: as this awk has it)
    };
    const consumer consumers[] = {
        {"awk", "| awk -F, 'NR>1 && $3>100 {print $1}'", "Ann\nBob\n", ""},
        {"cut", "| cut -d, -f3 | tail -n 1", "10\n", "10\r\n"},
    };
    for (const consumer& c : consumers) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sh("\"$0\" export --lf " + c.pipeline).out, c.lf);
        // mawk and nawk compare "1200\r" as text, gawk as a number
        if (c.crlf.empty()) continue;
        EXPECT_EQ(sh("\"$0\" export --crlf " + c.pipeline).out, c.crlf);
        EXPECT_EQ(sh("\"$0\" export " + c.pipeline).out, c.crlf);  // the default
    }
    for (const char* end : {"--lf", "--crlf"}) {
        SCOPED_TRACE(end);
        outcome r = sh("\"$0\" export " + std::string(end) + " > back.csv && \"$0\" -f back.dat import back.csv");
        EXPECT_EQ(describe(r.status), "exit 0") << r.err;
        EXPECT_EQ(hex(slurp(tmp.path / "back.dat")), hex(ann + bob + cy));
        fs::remove(tmp.path / "back.dat");
    }
}

// A name another program stored with characters the name rule bars: masked
// in the text listing, escaped byte by byte in CSV and JSON (no raw C1
// control, separator or white space beyond ASCII in any output), and back
// through an import byte for byte.
TEST_F(cli, AStoredBarredNameThroughEveryOutput) {
    struct stored {
        const char* label;
        std::string name, text, escaped;  // text as listed; CSV's and JSON's field
    };
    const stored names[] = {
        {"Csi", "a\xc2\x9b" "b", "a?b", "a\xee\xbf\x82\xee\xbe\x9b" "b"},
        {"NextLine", "a\xc2\x85", "a?", "a\xee\xbf\x82\xee\xbe\x85"},
        {"NoBreakSpace", "a\xc2\xa0" "b", "a?b", "a\xee\xbf\x82\xee\xbe\xa0" "b"},
        {"LineSeparator", "\xe2\x80\xa8", "?", "\xee\xbf\xa2\xee\xbe\x80\xee\xbe\xa8"},
        {"IdeographicSpace", "x\xe3\x80\x80", "x?", "x\xee\xbf\xa3\xee\xbe\x80\xee\xbe\x80"},
    };
    for (const stored& n : names) {
        SCOPED_TRACE(n.label);
        seed(record(n.name, 1, 2));
        EXPECT_EQ(hex(emp({"list"}).out), hex(n.text + " 1 2.00\n"));
        EXPECT_EQ(hex(emp({"export", "--lf"}).out), hex("name,age,salary\n" + n.escaped + ",1,2\n"));
        EXPECT_EQ(hex(emp({"list", "--format=json"}).out),
                  hex("[\n{\"name\":\"" + n.escaped + "\",\"age\":1,\"salary\":2}\n]\n"));
        spit(tmp.path / "back.csv", emp({"export"}).out);
        EXPECT_EQ(describe(emp({"-f", "back.dat", "import", "back.csv"}).status), "exit 0");
        EXPECT_EQ(hex(slurp(tmp.path / "back.dat")), hex(record(n.name, 1, 2)));
        fs::remove(tmp.path / "back.dat");
    }
}

// A listing large enough to be made by several threads, its reader gone a
// few MB in, or its file refused more past 2 MiB: the listing's start and
// nothing after it, the failure told in one line, status 1.
TEST_F(cli, AListingCutShortOnAnyThreadIsTheListingsStartAndOneLine) {
    std::string many, want;
    for (int i = 0; i < 300000; ++i) {  // 5 MB of text, far more than a pipe holds
        std::string name = "n" + std::to_string(i % 977);
        many += record(name, i % 90, static_cast<float>(i) / 8);
        want += name + " " + std::to_string(i % 90) + " " + std::to_string(i / 8) + "." +
                (i % 8 == 0 ? "00" : i % 8 == 1 ? "12" : i % 8 == 2 ? "25" : i % 8 == 3 ? "38" :
                 i % 8 == 4 ? "50" : i % 8 == 5 ? "62" : i % 8 == 6 ? "75" : "88") + "\n";
    }
    seed(many);
    outcome whole = emp({"list"});
    ASSERT_EQ(describe(whole.status), "exit 0");
    ASSERT_TRUE(whole.out == want) << "the listing differs from printf's";
    for (int mb : {1, 2, 3}) {
        SCOPED_TRACE(mb);
        outcome cut = run({"/bin/bash", "-c",
                           "\"$0\" list | { head -c " + std::to_string(mb << 20) +
                               " > part; cat part; exec 0<&-; sleep 0.2; }; echo \"${PIPESTATUS[0]}\" >&2",
                           EMP_BINARY},
                          "", [&] { launch l; l.cwd = tmp.path; return l; }());
        EXPECT_EQ(cut.out, want.substr(0, std::size_t(mb) << 20));
        // quietly, as a closed pipe ends cat (AClosedPipeEndsItQuietly)
        EXPECT_EQ(cut.err, underwine ? "1\n" : "141\n") << cut.err;
    }
    if (!underwine) {
        // a file that may grow no more past 2 MiB, well into the threads' blocks
        outcome full = run({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$0\" list > out", EMP_BINARY},
                           "", [&] { launch l; l.cwd = tmp.path; return l; }());
        failedwith(full, "write standard output: ");
        std::string out = slurp(tmp.path / "out");
        EXPECT_EQ(out.size(), 2u << 20);
        EXPECT_TRUE(want.compare(0, out.size(), out) == 0) << "not the listing's start";
    }
    EXPECT_EQ(data(), many);
}

// ---- the data file -------------------------------------------------------------

TEST_F(cli, TheDataFileIsNamedByAnOptionOrTheEnvironment) {
    fs::create_directory(tmp.path / "sub");
    seed(ann);
    struct named {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> env;
        fs::path file;
    };
    const named cases[] = {
        {"-f", {"-f", "sub/a.dat"}, {}, "sub/a.dat"},
        {"--file=", {"--file=sub/b.dat"}, {}, "sub/b.dat"},
        {"EMP_FILE", {}, {"EMP_FILE=sub/c.dat"}, "sub/c.dat"},
        {"-f over EMP_FILE", {"-f", "sub/d.dat"}, {"EMP_FILE=sub/nothere.dat"}, "sub/d.dat"},
        {"absolute", {"-f", (tmp.path / "sub" / "e.dat").string()}, {}, "sub/e.dat"},
        {"empty EMP_FILE", {}, {"EMP_FILE="}, "EMP.DAT"},
    };
    for (const named& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = slurp(tmp.path / c.file);
        launch how;
        how.env = c.env;
        std::vector<std::string> add = c.args, list = c.args, del = c.args;
        add.insert(add.end(), {"add", "Cy", "50", "10"});
        list.push_back("list");
        outcome a = emp(add, "", how);
        EXPECT_EQ(describe(a.status), "exit 0") << a.err;
        EXPECT_EQ(slurp(tmp.path / c.file), before + cy);
        outcome l = emp(list, "", how);
        EXPECT_EQ(l.out.substr(l.out.size() - 12), "Cy 50 10.00\n");
        // The menu takes the same file.
        outcome m = emp(c.args, "1\nDee 1 2\nn\n5\n", how);
        EXPECT_EQ(describe(m.status), "exit 0");
        EXPECT_EQ(slurp(tmp.path / c.file), before + cy + record("Dee", 1, 2));
        del.insert(del.end(), {"delete", "Cy"});
        outcome d = emp(del, "", how);
        EXPECT_EQ(d.out, "1\n");
        EXPECT_EQ(slurp(tmp.path / c.file), before + record("Dee", 1, 2));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "sub" / "Temp.dat")));
        if (c.file != "EMP.DAT") {
            EXPECT_EQ(data(), ann);
        }
    }
    EXPECT_TRUE(tempgone());
}

// Reports name the file as it was given.
TEST_F(cli, MessagesNameTheFileGiven) {
    fs::create_directory(tmp.path / "sub.dat");
    failedwith(emp({"-f", "sub.dat", "list"}), "open sub.dat: ");
    outcome menu = emp({"-f", "sub.dat"}, "5\n");
    EXPECT_EQ(describe(menu.status), "exit 1");
    EXPECT_EQ(menu.out, "Connot open file");
}

// Every message names the file it is about: the data file as -f or
// EMP_FILE gave it, or as its link led there, and the replacement file by the
// name it was made under beside it; the menu's as the command line's. The
// command runs in a directory with sub/ in it; no EMP.DAT is there.
TEST_F(cli, MessagesNameTheFileUsed) {
    struct way {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const way ways[] = {{"-f", {"-f", "sub/staff.dat"}, {}},
                        {"EMP_FILE", {}, {"EMP_FILE=sub/staff.dat"}}};
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "Cy,50,10\n";
    spit(tmp.path / "in.csv", rows);  // 96,000 bytes of records
    const fs::path sub = tmp.path / "sub", store = tmp.path / "store";
    struct said {
        const char* label;
        bool posix;  // a file size limit, a device node or a link, none of which Wine shows
        // Makes what is in sub/ (and store/); false where it cannot.
        std::function<bool()> make;
        std::vector<std::string> command;  // empty: the menu, given input
        std::string input;
        std::string out;  // what standard output holds, among the rest for the menu
        std::string err;  // all of standard error, with the reason as the system gives it
        int status;
    };
    auto dir = [&](const fs::path& p) { return [p] { return fs::create_directory(p); }; };
    auto withdir = [&](const fs::path& p) {
        return [p] {
            spit(p.parent_path() / "staff.dat", ann);
            fs::create_directory(p);
            spit(p / "inside", "x");
            return true;
        };
    };
    auto seeded = [&] { spit(sub / "staff.dat", ann); return true; };
    auto device = [&] { return ::mknod((sub / "staff.dat").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; };
    auto linked = [&] {
        fs::create_directory(store);
        spit(store / "real.dat", ann);
        fs::create_symlink("../store/real.dat", sub / "staff.dat");
        return true;
    };
    const std::string big = std::strerror(EFBIG), isdir = std::strerror(EISDIR), inval = std::strerror(EINVAL);
    const said cases[] = {
        {"a directory for a data file, on the command line", false, dir(sub / "staff.dat"), {"list"}, "", "",
         "emp: open sub/staff.dat: " + isdir + "\n", 1},
        {"a directory for a data file, in the menu", false, dir(sub / "staff.dat"), {}, "5\n",
         "Connot open file", "emp: open sub/staff.dat: " + isdir + "\n", 1},
        {"an import past the size limit in the replacement file", true, seeded, {"import", "in.csv"}, "", "",
         "emp: nothing imported: write sub/staff.dat.Temp.dat: " + big + "\n", 1},
        {"a directory at the replacement file's name: a delete in place", false,
         withdir(sub / "staff.dat.Temp.dat"), {"delete", "Ann"}, "", "1\n", "", 0},
        {"a directory at the replacement file's name: an import in place past the limit", true,
         withdir(sub / "staff.dat.Temp.dat"), {"import", "in.csv"}, "", "",
         "emp: nothing imported: write sub/staff.dat: " + big + "\n", 1},
        {"a link: the replacement file beside the file it leads to", true, linked, {"import", "in.csv"}, "",
         "", "emp: nothing imported: write " + (fs::canonical(tmp.path) / "store" / "real.dat").string() +
                 ".Temp.dat: " + big + "\n", 1},
        {"a failed sync on the command line", true, device, {"add", "Dee", "1", "2"}, "", "",
         "emp: sub/staff.dat may not be on disk: sync sub/staff.dat: " + inval + "\n", 1},
        {"a failed sync in the menu", true, device, {}, "1\nDee 1 2\nn\n5\n",
         "sub/staff.dat may not be on disk: sync sub/staff.dat: " + inval, "", 0},
    };
    for (const way& w : ways) {
        for (const said& c : cases) {
            SCOPED_TRACE(std::string(w.label) + ", " + c.label);
            if (c.posix && underwine) continue;
            fs::remove_all(sub);
            fs::remove_all(store);
            fs::create_directory(sub);
            if (!c.make()) continue;  // no device nodes here
            launch how;
            how.env = w.env;
            how.fsize = 64 << 10;
            std::vector<std::string> args = w.args;
            args.insert(args.end(), c.command.begin(), c.command.end());
            outcome r = emp(args, c.input, how);
            EXPECT_EQ(describe(r.status), "exit " + std::to_string(c.status)) << r.err;
            if (underwine) {
                // The reason in the system's words.
                const std::string lead = c.err.substr(0, c.err.rfind(": ") + 2);
                EXPECT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
            } else {
                EXPECT_EQ(r.err, c.err);
            }
            if (c.command.empty()) {
                EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.out, c.out);
            }
            if (fs::is_regular_file(sub / "staff.dat") && c.status != 0) {
                EXPECT_EQ(slurp(sub / "staff.dat"), ann);
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "EMP.DAT")));
        }
    }
}

// EMP.DAT leads through a link to a file in another directory: a delete or an
// import replaces that file, through a Temp.dat beside it, and the link stays,
// as the menu's delete does.
TEST_F(cli, ReplacingPassesKeepTheLinks) {
    if (underwine)
        GTEST_SKIP() << "Wine shows a POSIX symbolic link to a Windows program as the file it "
                        "points to";
    fs::create_directory(tmp.path / "store");
    fs::create_symlink("store/real.dat", tmp.path / "EMP.DAT");
    spit(tmp.path / "store" / "real.dat", ann + bob);
    fs::permissions(tmp.path / "store" / "real.dat", fs::perms(0640));
    spit(tmp.path / "in.csv", "Cy,50,10\n");
    EXPECT_EQ(describe(emp({"import", "in.csv"}).status), "exit 0");
    EXPECT_EQ(emp({"delete", "Bob"}).out, "1\n");
    EXPECT_EQ(slurp(tmp.path / "store" / "real.dat"), ann + cy);
    EXPECT_TRUE(fs::is_symlink(tmp.path / "EMP.DAT"));
    EXPECT_EQ(fs::status(tmp.path / "store" / "real.dat").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "store" / "Temp.dat")));
    EXPECT_TRUE(tempgone());
    // And through -f, a link in another directory.
    fs::create_directory(tmp.path / "other");
    fs::create_symlink("../store/real.dat", tmp.path / "other" / "link.dat");
    EXPECT_EQ(emp({"-f", "other/link.dat", "delete", "Cy"}).out, "1\n");
    EXPECT_EQ(slurp(tmp.path / "store" / "real.dat"), ann);
    EXPECT_TRUE(fs::is_symlink(tmp.path / "other" / "link.dat"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "other" / "Temp.dat")));
}

// ---- beside other processes ----------------------------------------------------

// A menu waiting at a prompt holds no lock and no handle: every command goes
// through meanwhile, and the menu's next pass works on what they left.
TEST_F(cli, CommandsGoThroughWhileAMenuWaits) {
    seed(ann + bob);
    spit(tmp.path / "in.csv", "Cy,50,10\n");
    launch how;
    how.cwd = tmp.path;
    process menu({EMP_BINARY}, how);
    menu.send("1\n");
    ASSERT_TRUE(menu.waitout("Enter name: "));
    const std::vector<std::vector<std::string>> commands = {
        {"import", "in.csv"}, {"delete", "Bob"}, {"modify", "Ann", "Ann", "3", "3"},
        {"add", "Zed", "1", "1"}, {"list"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {EMP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        process p(argv, how);
        p.endinput();
        EXPECT_EQ(describe(p.wait(20s)), "exit 0") << p.err;
    }
    EXPECT_EQ(hex(data()), hex(record("Ann", 3, 3) + cy + zed));
    menu.send("Dee 1 2\nn\n2\n\n5\n");
    menu.endinput();
    EXPECT_EQ(describe(menu.wait(20s)), "exit 0");
    EXPECT_NE(menu.out.find("\nAnn 3 3.00\nCy 50 10.00\nZed 1 1.00\nDee 1 2.00"), std::string::npos)
        << menu.out;
    EXPECT_TRUE(tempgone());
}

// A listing whose output nobody reads waits on a full pipe with no lock:
// another process's add and delete go through, and the listing then goes on.
// Where a file held open cannot be renamed over (Windows without a rename by
// handle, as under Wine), the delete rewrites in place, which waits, saying
// so, until the listing has ended.
TEST_F(cli, AListingStuckOnAFullPipeHoldsNoLock) {
    std::string many;
    for (int i = 0; i < 100000; ++i) many += ann;
    seed(many + bob);
    launch how;
    how.cwd = tmp.path;
    process stuck({EMP_BINARY, "list", "--format=csv"}, how);
    stuck.endinput();
    // Nothing of its output is read until the others are done.
    std::unique_ptr<process> waiting;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "Cy", "50", "10"}, {"delete", "Bob"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {EMP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<process>(argv, how);
        p->endinput();
        if (underwine && args[0] == "delete") {
            EXPECT_TRUE(pollfor([&] { return p->pump(20), p->err.find("in use by another program") != std::string::npos; }, 20s))
                << p->err;
            waiting = std::move(p);
            continue;
        }
        EXPECT_EQ(describe(p->wait(20s)), "exit 0") << p->err;
    }
    if (!waiting) {
        EXPECT_TRUE(data() == many + cy) << data().size() << " bytes";
    }
    stuck.keep = 4096;
    int st = stuck.wait(60s);
    // What it lists is what it began to read, and whole: the header, and the
    // records with Cy or without, as the add came before or after the scan's
    // read of the end.
    EXPECT_EQ(describe(st), "exit 0") << stuck.err;
    std::size_t n = stuck.droppedlines + lines(stuck.out);
    EXPECT_TRUE(n == 100002 || n == 100003) << n;
    if (waiting) {
        EXPECT_EQ(describe(waiting->wait(20s)), "exit 0") << waiting->err;
        EXPECT_TRUE(data() == many + cy) << data().size() << " bytes";
    }
}

// A command that meets another program's lock waits for it, says so once on
// standard error, and then does its work: nothing of the wait is in the
// output that a script reads.
TEST_F(cli, AWaitForAnotherProgramsLockIsToldOnceAndTheCommandGoesThrough) {
    seed(ann);
    holder other(tmp.path / "EMP.DAT");
    ASSERT_TRUE(other.ok());
    launch how;
    how.cwd = tmp.path;
    process p({EMP_BINARY, "add", "Bob", "41", "950.5"}, how);
    p.endinput();
    ASSERT_TRUE(pollfor([&] {
        p.pump(10);
        return p.err.find("in use by another program") != std::string::npos;
    })) << p.err;
    std::this_thread::sleep_for(1s);
    other.release();
    EXPECT_EQ(describe(p.wait(20s)), "exit 0") << p.err;
    // The command line's messages end in a bare LF on every platform.
    EXPECT_EQ(p.err, "emp: EMP.DAT is in use by another program; waiting for it to finish\n");
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(data() == ann + bob);
}

// Records whose bytes look like a tail's head, as two adds and an import
// can store them (the last byte of a zero salary and the next record's name
// and numbers): a file of whole records holds no tail, so every record is
// listed and a later add goes after them all.
TEST_F(cli, RecordsThatLookLikeATailsHeadAreRecords) {
    seed("");
    EXPECT_EQ(describe(emp({"add", "Zed", "30", "0"}).status), "exit 0");
    EXPECT_EQ(describe(emp({"add", "empheadAAAAABBM/", "496741629", "68.727356"}).status), "exit 0");
    outcome r = emp({"import", "-"}, "name,age,salary\nZed,30,0\nempheadAAAAABBM/,496741629,68.727356\n");
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(describe(emp({"add", "Carol", "25", "10"}).status), "exit 0");
    const std::string two = "Zed 30 0.00\nempheadAAAAABBM/ 496741629 68.73\n";
    r = emp({"list"});
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, two + two + "Carol 25 10.00\n");
}

// Bytes past the records that end in a sealed trailer of Modify's whose head
// is not there, as another program could leave them: each command reads the
// file as it stands and says so once, in one line on standard error.
TEST_F(cli, ATailThatCannotBeRightIsToldOnceAndStopsNoCommand) {
    const std::string file = headlesstail(record("Ann", 30, 1200) + record("Bob", 41, 950.5f));
    ASSERT_EQ(file.size() % 48, 8u);
    const std::string whole = file.substr(0, file.size() / 48 * 48);
    const std::string told = badtailtold + "\n";
    seed(file);
    outcome r = emp({"list"});
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.err, "emp: " + told);
    EXPECT_EQ(r.out.substr(0, 29), "Ann 30 1200.00\nBob 41 950.50\n");
    EXPECT_EQ(data(), file);
    r = emp({"add", "Cy", "1", "1"});
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.err, "emp: " + told);
    EXPECT_EQ(hex(data()), hex(whole + record("Cy", 1, 1)));
    // The menu off a screen tells it as it tells a wait for a lock (through
    // the C library's text stream: CRLF on Windows).
    seed(file);
    r = emp({}, "2\n\n5\n");
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.err, badtailtold + (underwine ? "\r\n" : "\n"));
    EXPECT_NE(r.out.find("Ann 30 1200.00"), std::string::npos);
}

// Help names every command; the menu is the same program with none.
TEST_F(cli, HelpListsTheCommandsAndStatuses) {
    outcome r = emp({"--help"});
    EXPECT_EQ(describe(r.status), "exit 0");
    for (const char* s : {"list [--format=text|csv|json]", "add NAME AGE SALARY",
                          "modify NAME NEWNAME AGE SALARY", "delete NAME", "import [--format=csv] FILE|-",
                          "export", "-f PATH", "EMP_FILE", "Exit status: 0", "3 no record"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    EXPECT_FALSE(fs::exists(tmp.path / "EMP.DAT"));
}

}  // namespace
