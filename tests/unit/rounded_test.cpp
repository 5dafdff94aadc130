// Whether a salary was stored rounded, told without writing it back where
// it is a short decimal: the same answer as the float's shortest form gives;
// and an import's names and ages judged by the quick looks as by the rule
// and by from_chars.
#include "values.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "names.hpp"
#include "records.hpp"
#include "seed.hpp"
#include "shortest.hpp"

namespace {

// Rounded as the shortest form says: it reads back as another number. Two
// decimals of nine digits or fewer that differ are different doubles.
bool byshortest(const std::string& typed, float bs) {
    char b[64];
    std::string back(b, std::to_chars(b, b + sizeof b, bs).ptr);
    return std::strtod(back.c_str(), nullptr) != std::strtod(typed.c_str(), nullptr);
}

TEST(rounded, ShortDecimalsAsTheirShortestFormTellsIt) {
    std::mt19937_64 gen(testing_support::seedfrom("EMP_ROUNDED_SEED"));
    for (int i = 0; i < 1000000; ++i) {
        std::uint64_t w = gen();
        std::size_t digits = 1 + w % 8;
        std::string s;
        for (std::size_t j = 0; j < digits; ++j) s += static_cast<char>('0' + gen() % 10);
        std::size_t point = (w >> 8) % (digits + 1);
        if (point != 0 && point != digits) s.insert(point, ".");
        if (w >> 16 & 1) s.insert(0, w >> 17 & 1 ? "-" : "+");
        float bs = std::strtof(s.c_str(), nullptr);
        ASSERT_EQ(emp::rounded(s, bs), byshortest(s, bs)) << s;
    }
}

// The quick answer, where it gives one, is the shortest form's: on decimals
// of up to twelve digits, random and at their floats' edges (each with its
// neighbours a last digit away, powers of two among the floats); and it
// gives one for every salary of whole cents below 2^17 that ends in a digit
// other than 0.
TEST(rounded, KeptDecimalsAreTheirFloatsShortestForm) {
    std::mt19937_64 gen(testing_support::seedfrom("EMP_ROUNDED_SEED"));
    std::size_t known = 0;
    auto check = [&](const std::string& s) {
        float bs = std::strtof(s.c_str(), nullptr);
        if (!shortest::kept(s, bs)) return;
        ++known;
        ASSERT_FALSE(byshortest(s, bs)) << s;
    };
    for (int i = 0; i < 300000; ++i) {
        std::uint64_t w = gen();
        std::size_t digits = 1 + w % 12;
        std::string s;
        for (std::size_t j = 0; j < digits; ++j) s += static_cast<char>('0' + gen() % 10);
        std::size_t point = (w >> 8) % (digits + 1);
        if (point != digits) s.insert(point, ".");
        if (w >> 16 & 1) s.insert(0, w >> 17 & 1 ? "-" : "+");
        check(s);
        // a float's own decimal at k decimals, and a last digit either side
        float f = std::ldexp(static_cast<float>(w >> 40 | 1), -static_cast<int>(w >> 20 & 63));
        if (w >> 28 & 1) f = std::ldexp(1.0f, static_cast<int>(w >> 29 & 31) - 8);  // a power of two
        int k = static_cast<int>(w >> 24 & 7) + 1;
        char b[64];
        std::snprintf(b, sizeof b, "%.*f", k, static_cast<double>(f));
        std::string e = b;
        if (e.size() > 10) continue;
        check(e);
        for (char step : {'1', '9'}) {
            std::string t = e;
            char& last = t.back();
            last = static_cast<char>('0' + (last - '0' + step - '0') % 10);
            check(t);
        }
    }
    EXPECT_GT(known, 100000u);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t c = gen() % 13107200;
        if (c % 10 == 0) continue;
        char b[32];
        std::snprintf(b, sizeof b, "%llu.%02llu", static_cast<unsigned long long>(c / 100),
                      static_cast<unsigned long long>(c % 100));
        float bs = std::strtof(b, nullptr);
        ASSERT_TRUE(shortest::kept(b, bs)) << b;
    }
}

// An import's name is judged by the rule of names.hpp, whichever way it
// takes: ASCII names of 1 to 44 bytes, random letters with the bytes at
// the edges of printable ASCII (the blank, '!', '~', DEL, controls) put at
// every place, each word's last byte and the name's last among them; the
// same message, or the same bytes stored.
TEST(values, ImportNamesAreJudgedByTheRule) {
    auto want = [](const std::string& v) -> std::string {
        names::flaw f = names::first(v);
        if (f.what != names::barred::no) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(f.code));
            return "bad NAME " + emp::quoted(v) + ": " + code + " at byte " + std::to_string(f.at + 1) + " is " +
                   std::string(names::called(f.what));
        }
        if (v.size() > 40) return "bad NAME " + emp::quoted(v) + ": 1 to 40 bytes";
        return {};
    };
    std::mt19937_64 gen(testing_support::seedfrom("EMP_ROUNDED_SEED"));
    const char odd[] = {' ', '!', '~', '\x7f', '\x01', '\x1f', '\t', '\0'};
    for (int i = 0; i < 20000; ++i) {
        std::size_t n = 1 + gen() % 44;
        std::string v;
        for (std::size_t j = 0; j < n; ++j) v += static_cast<char>('a' + gen() % 26);
        if (i % 4 != 0) v[i % 3 == 0 ? n - 1 : gen() % n] = odd[gen() % std::size(odd)];
        records::employee e;
        std::string why = emp::badrecord(v, "30", "1.5", e, "NAME", true);
        ASSERT_EQ(why, want(v)) << emp::quoted(v);
        if (why.empty()) {
            ASSERT_EQ(std::string(records::nameof(e)), v);
        }
    }
}

// An age is what from_chars reads of it whole, after a '+' where one comes
// first, whichever way it takes: every spelling of up to three bytes, from
// digits, signs, a point, a blank, and every byte alone.
TEST(values, AgesAreWhatFromCharsReads) {
    std::vector<std::string> ages;
    for (int c = 0; c < 256; ++c) ages.push_back(std::string(1, static_cast<char>(c)));
    const std::string some = "0159+-. /:a";
    for (char a : some)
        for (char b : some) {
            ages.push_back({a, b});
            for (char c : some) ages.push_back({a, b, c});
        }
    for (const std::string& v : ages) {
        std::string_view n = v;
        if (n.size() > 1 && n[0] == '+' && n[1] != '+' && n[1] != '-') n.remove_prefix(1);
        std::int32_t want = 0;
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), want);
        bool fine = ec == std::errc{} && p == n.data() + n.size();
        records::employee e;
        std::string why = emp::badrecord("Ann", v, "1", e, "NAME", true);
        ASSERT_EQ(why.empty(), fine) << emp::quoted(v) << ": " << why;
        if (fine) {
            ASSERT_EQ(e.age, want) << emp::quoted(v);
        }
    }
}

}  // namespace
