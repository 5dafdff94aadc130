// The fast shortest form is std::to_chars's, on a sample of float bit
// patterns: salaries as files hold them, every edge the fast way has, and
// random ones (bench/run compares every float).
#include "shortest.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "seed.hpp"

namespace {

std::string want(float f) {
    char b[64];
    return {b, std::to_chars(b, b + sizeof b, f).ptr};
}

// In a buffer of just the room it may write over, which the sanitizers watch.
std::string got(float f) {
    char b[shortest::room];
    return {b, shortest::write(b, b + sizeof b, f)};
}

std::vector<float> sample(std::uint64_t seed) {
    std::vector<float> v;
    // whole cents, and few decimals, up to the fast way's end and past it
    for (int i = 0; i < 200000; ++i) v.push_back(static_cast<float>(i) / 100);
    for (int i = 0; i < 2000; ++i) v.push_back(static_cast<float>(i) / 1000);
    for (double t : {1e-4, 1e-3, 0.1, 1.0, 10.0, 1e5, 1e6, 1e7, 1e8, 16777216.0})
        for (int i = -3000; i <= 3000; ++i) v.push_back(std::nextafter(static_cast<float>(t), 0.0f) + 0.0f * i),
            v.push_back(std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(t)) + i));
    // trailing zeros, as %f or %e
    for (float w : {1.0f, 12.0f, 123.0f, 9.0f, 99.0f})
        for (float p = 1; p <= 1e7f; p *= 10) v.push_back(w * p);
    // powers of two, where the interval below is narrower, and their neighbours
    for (int e = -20; e <= 30; ++e)
        for (int d = -2; d <= 2; ++d)
            v.push_back(std::bit_cast<float>(std::bit_cast<std::uint32_t>(std::ldexp(1.0f, e)) + d));
    std::mt19937_64 gen(seed);
    for (int i = 0; i < 300000; ++i) v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(gen())));
    // random floats where the fast way works, every decade alike
    auto lo = std::bit_cast<std::uint32_t>(1e-3f), hi = std::bit_cast<std::uint32_t>(1e7f);
    for (int i = 0; i < 500000; ++i) v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(lo + gen() % (hi - lo))));
    for (int i = 0; i < 300000; ++i)
        v.push_back(static_cast<float>(static_cast<double>(gen() % 10000000000) / std::pow(10.0, gen() % 6)));
    std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    for (float f : {0.0f, -0.0f, INFINITY, -INFINITY, NAN, -NAN, 1e-45f, 3.4028235e38f}) v.push_back(f);
    return v;
}

TEST(Shortest, WritesWhatToCharsWrites) {
    int wrong = 0;
    std::vector<float> v = sample(testing_support::seedfrom("EMP_SHORTEST_SEED"));
    for (float f : v) {
        if (got(f) == want(f)) continue;
        if (++wrong <= 20)
            ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(f) << std::dec << ": "
                          << got(f) << ", not " << want(f);
    }
    EXPECT_EQ(wrong, 0);
}

// Whole cents below 100,000, as nearly every salary is, take the fast way:
// it is there for them.
TEST(Shortest, WholeCentsTakeTheFastWay) {
    for (int i = 0; i < 10000000; i += 7) {
        auto f = static_cast<float>(i / 100.0);
        char b[shortest::room];
        ASSERT_NE(shortest::fast(b, f), nullptr) << f;
        ASSERT_NE(shortest::fast(b, -f), nullptr) << -f;
    }
}

}  // namespace
