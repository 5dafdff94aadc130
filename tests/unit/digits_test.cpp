// The listing's decimal digits of whole numbers are std::to_chars's, at every
// length and its edges, signed and unsigned.
#include "digits.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

template <class T>
std::string expected(T v) {
    char buf[32];
    return {buf, std::to_chars(buf, buf + sizeof buf, v).ptr};
}

// In a buffer of just the room it may write over, which the sanitizers
// watch.
template <class T>
std::string written(T v) {
    char buf[digits::room];
    return {buf, digits::decimal(buf, v)};
}

// Every length from 1 to 20 digits, at its edges (10^k - 1, 10^k, 10^k + 1),
// the edges of the short ways, and random values of every width.
std::vector<std::uint64_t> edges() {
    std::vector<std::uint64_t> v = {0, 1, 2, 5, 8, 9, 10, 11, 99, 100, 101,
                                    std::numeric_limits<std::uint64_t>::max(),
                                    std::numeric_limits<std::uint32_t>::max()};
    for (std::uint64_t p : digits::powers)
        for (std::uint64_t d : {p - 1, p, p + 1, 2 * p, 9 * p, 9 * p + p - 1}) v.push_back(d);
    std::mt19937_64 gen(5);
    for (int bits = 1; bits <= 64; ++bits)
        for (int i = 0; i < 50; ++i) v.push_back(gen() >> (64 - bits));
    return v;
}

TEST(Digits, WritesWhatToCharsWrites) {
    for (std::uint64_t v : edges()) {
        EXPECT_EQ(written(v), expected(v)) << v;
        EXPECT_EQ(digits::count(v), static_cast<int>(expected(v).size())) << v;
    }
}

TEST(Digits, SignedWithTheSignAndTheShortWay) {
    std::vector<std::int32_t> v = {std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::min() + 1,
                                   std::numeric_limits<std::int32_t>::max()};
    for (std::int32_t a = -1001; a <= 1001; ++a) v.push_back(a);
    for (std::uint64_t e : edges())
        if (e <= std::numeric_limits<std::int32_t>::max()) {
            v.push_back(static_cast<std::int32_t>(e));
            v.push_back(-static_cast<std::int32_t>(e));
        }
    for (std::int32_t a : v) EXPECT_EQ(written(a), expected(a)) << a;
}

}  // namespace
