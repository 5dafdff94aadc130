// The import reader's quick ways against its general ones: a plain row
// taken in one look gives the rows, lines and refusals that the byte at a
// time way gives, and a short decimal the float std::from_chars reads.
#include "formats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "seed.hpp"
#include "tempdir.hpp"

namespace {

// Every row the reader gives for text, its fields with their lengths, then
// how it ended: the reader's whole account, to be compared byte for byte.
std::string account(const std::string& text, bool quick) {
    testing_support::spit("in.csv", text);
    streams::input in;
    EXPECT_EQ(in.open("in.csv"), 0);
    formats::csvreader csv(in, quick);
    std::string s;
    formats::csvreader::row r;
    while (csv.next(r)) {
        s += "line " + std::to_string(r.line) + ", " + std::to_string(r.fields) + " fields:";
        for (std::size_t i = 0; i < std::min<std::size_t>(r.fields, 3); ++i)
            s += " " + std::to_string(r.field[i].size()) + "[" + std::string(r.field[i]) + "]";
        s += "\n";
    }
    return s + "ended: '" + csv.why() + "' at line " + std::to_string(csv.line()) + ", code " +
           std::to_string(csv.code()) + "\n";
}

void same(const std::string& text) {
    std::string general = account(text, false), quick = account(text, true);
    if (general == quick) return;
    std::size_t at = static_cast<std::size_t>(
        std::mismatch(general.begin(), general.end(), quick.begin(), quick.end()).first - general.begin());
    std::size_t from = general.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << "the quick way differs, at byte " << at << " of the account; general:\n"
                  << general.substr(from, 160) << "\nquick:\n" << quick.substr(from, 160);
}

// A row of exactly n bytes before its line end, ending ",1,1".
std::string sized(std::size_t n) { return std::string(n - 4, 'x') + ",1,1"; }

std::string utf16(const std::string& ascii, bool little) {
    std::string b = little ? "\xff\xfe" : "\xfe\xff";
    for (char c : ascii) b += little ? std::string{c, '\0'} : std::string{'\0', c};
    return b;
}

TEST(csvread, PlainRowsReadAsTheGeneralWayReadsThem) {
    testing_support::tempdir dir;
    const std::string lead = "name,age,salary\r\nCy,50,10\r\nDee,1,2.5\n";
    std::vector<std::string> texts = {
        "", "\n", "\r\n", "Cy,50,10", "Cy,50,10\n", "Cy,50,10\r\n", "\nCy,50,10\n\n\r\nDee,1,2\n\n",
        "\xef\xbb\xbfname,age,salary\nCy,50,10\n", "\"Cy\",\"50\",\"10\"\n\"D,\"\"e\",1,2\n",
        "Big,1,1e30\nSmall,2,-2.5E-3\n", "Cy,+50,+10\n", ",,\n", ",1,2\nA,,\nB,1,\n",
        utf16("Cy,50,10\nDee,1,2\n", true), utf16("name,age,salary\r\nCy,50,10\r\n", false),
    };
    // the rows an import refuses, each after plain ones
    for (std::string bad : {"Eve,3,x\r\n", "E e,3,1\r\n", "\"E\ne\",3,1\n", "Eve\r\n", "Eve,3\r\n",
                            "Eve,3,1,2\r\n", "\"Eve,3,1\r\n", "E\"ve,3,1\r\n", "\"Eve\"x,3,1\r\n",
                            "Jos\xe9,7,8\r\n", "Ab\xc3,7,8\r\n", "Ab,7,8\xed\xa0\x80\r\n", "A\xc3\xa9,1,1\n",
                            "A\tb,1,1\n", "A\x7f,1,1\n", "A\x1f,1,1\n", "A\x01,1,1\r\n", "A,1,1\r\r\n",
                            "A\rB,1,1\n", "A,1,1\r", "A\x80,1,1\n", "Ann,1,1\xff\n", "A,1,1\"\n"})
        texts.push_back(lead + bad + "Zed,9,9\n");
    // rows at the most a row may be, and one byte past it, with either end
    for (std::size_t n = formats::csvreader::rowmax - 2; n <= formats::csvreader::rowmax + 2; ++n)
        for (const char* end : {"\n", "\r\n", ""}) texts.push_back(lead + sized(n) + end + "Zed,9,9\n");
    // rows across the blocks the reader reads, at every offset near them
    std::string many;
    for (int i = 0; many.size() < 70000; ++i) many += "N" + std::to_string(i) + "," + std::to_string(i % 97) + ",1." + std::to_string(i % 7) + (i % 3 ? "\n" : "\r\n");
    for (std::size_t shift = 0; shift < 40; ++shift) texts.push_back(std::string(shift, 'p') + "," + ",1\n" + many);
    for (const std::string& t : texts) {
        SCOPED_TRACE(testing::PrintToString(t.substr(0, 80)));
        same(t);
    }
}

// A quoted field's line breaks are its bytes: a field of many of them is a
// row too long, refused at the line it begins on, and none is kept past the
// room for a row.
TEST(csvread, LineBreaksInAQuotedFieldCountTowardTheRowsLength) {
    testing_support::tempdir dir;
    for (const std::string& inside : {std::string(5000, '\n'), [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "a\n";
             return s;
         }(), std::string(2500, '\r') + std::string(2500, '\n')})
        for (bool quick : {false, true}) {
            std::string text = "Cy,50,10\n\"" + inside + "\",1,1\nZed,9,9\n";
            EXPECT_EQ(account(text, quick), "line 1, 3 fields: 2[Cy] 2[50] 2[10]\nended: 'a row longer than " +
                                                std::to_string(formats::csvreader::rowmax) + " bytes' at line 2, code 0\n");
        }
}

// Text made mostly of plain rows with, here and there, a byte of every class
// the reader tells apart, at every place in a row.
TEST(csvread, RandomTextReadsAsTheGeneralWayReadsIt) {
    testing_support::tempdir dir;
    std::mt19937_64 gen(testing_support::seedfrom("EMP_CSVREAD_SEED"));
    const std::string odd[] = {",", "\"", "\r", "\n", "\r\n", " ", "\t", "\x7f", "\x1f", "\x01", std::string(1, '\0'),
                               "\xc3\xa9", "\xe9", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xff", "\x80", "~", "\"\""};
    for (int doc = 0; doc < 400; ++doc) {
        std::string t;
        std::size_t rows = gen() % 60;
        for (std::size_t i = 0; i < rows; ++i) {
            std::string row = "n" + std::to_string(gen() % 100000) + "," + std::to_string(gen() % 200) + "," +
                              std::to_string(gen() % 100000) + "." + std::to_string(gen() % 100);
            if (gen() % 8 == 0) row.insert(gen() % (row.size() + 1), odd[gen() % std::size(odd)]);
            if (gen() % 50 == 0) row = std::string(4090 + gen() % 10, 'y') + row.substr(row.find(','));
            t += row + (gen() % 2 ? "\n" : "\r\n");
        }
        SCOPED_TRACE(doc);
        same(t);
    }
}

// std::from_chars of v as a float, or nothing where it takes not all of v.
bool general(std::string_view v, float& f) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), f, std::chars_format::general);
    return ec == std::errc{} && p == v.data() + v.size();
}

// Every short decimal it takes is the float from_chars reads, bit for bit;
// it takes every short decimal of up to 7 digits with a point among them,
// nearly every one of 8 or 9 (all but those whose double falls on a
// floats' midpoint that is not the decimal), and no other spelling.
TEST(csvread, ShortDecimalsAreTheFloatsFromCharsReads) {
    std::mt19937_64 gen(testing_support::seedfrom("EMP_CSVREAD_SEED"));
    std::size_t longs = 0, taken = 0;  // decimals of 8 or 9 digits, and those taken
    auto check = [&](const std::string& s, bool shaped) {
        float want = 0, got = 7.0f;
        bool took = formats::shortdecimal(s, got);
        if (!took) {
            EXPECT_EQ(got, 7.0f) << s << ": changed where not taken";
            EXPECT_FALSE(shaped) << s << ": a short decimal left to the general way";
            return;
        }
        ASSERT_TRUE(general(s, want)) << s << ": taken, but from_chars does not read it all";
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << s;
    };
    // halves and their neighbours at every scale, the edges of 7 and 9
    // digits, floats' midpoints (2^24 + 1, 2^25 + 2, and with one and two
    // decimals 8388608.5, 9999999.5, 12345678.5, 4194304.25, 8388607.75)
    // and their neighbours
    for (std::uint32_t m : {0u, 1u, 5u, 9u, 15u, 25u, 99u, 125u, 999u, 1005u, 2675u, 99995u, 123456u, 999999u,
                            1000000u, 1234565u, 8388607u, 8388608u, 8388609u, 9999999u, 10000000u, 16777215u,
                            16777216u, 16777217u, 16777218u, 16777219u, 33554434u, 33554435u, 12345678u,
                            99999999u, 123456789u, 536870913u, 999999999u, 83886084u, 83886085u, 83886086u,
                            99999995u, 123456785u, 419430425u, 419430426u, 838860775u, 838860774u})
        for (int k = 0; k <= 9; ++k) {
            std::string d = std::to_string(m);
            if (d.size() < static_cast<std::size_t>(k) + 1) d.insert(0, static_cast<std::size_t>(k) + 1 - d.size(), '0');
            if (d.size() > 9) continue;
            std::string s = k ? d.substr(0, d.size() - k) + "." + d.substr(d.size() - k) : d;
            check(s, d.size() <= 7);
            check("-" + s, d.size() <= 7);
        }
    for (const char* s : {"", "-", ".", "-.", ".5", "5.", "1..2", "1.2.3", "12345678", "1234.5678", "+1", "--1",
                          "1e5", "0x1", "inf", "nan", " 1", "1 ", "1,5", "00000001", "0.0000001", "1234567.0"})
        check(s, false);
    for (int i = 0; i < 2000000; ++i) {
        std::uint64_t w = gen();
        std::size_t digits = 1 + w % 10;
        std::string s;
        for (std::size_t j = 0; j < digits; ++j) s += static_cast<char>('0' + gen() % 10);
        std::size_t point = w >> 8 & 1 ? (w >> 9) % (digits + 1) : digits;
        if (point != digits && point != 0) s.insert(point, ".");
        if (w >> 16 & 1) s.insert(0, "-");
        check(s, digits <= 7);
        if (digits == 8 || digits == 9) {
            float f;
            ++longs;
            taken += formats::shortdecimal(s, f);
        }
    }
    EXPECT_GT(taken, longs * 99 / 100) << "decimals of 8 or 9 digits left to the general way";
}

}  // namespace
