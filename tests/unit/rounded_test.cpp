// Whether a salary was stored rounded, told without writing it back where
// it is a short decimal: the same answer as the float's shortest form gives.
#include "values.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>

#include "seed.hpp"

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

}  // namespace
