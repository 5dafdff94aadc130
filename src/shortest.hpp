// The shortest decimal that reads back as the same float, as std::to_chars
// writes it with no format given: the fewest significant digits, the nearest
// of them to the float, written as %f or %e would, whichever is shorter (%f
// when they tie).
//
// Most salaries have few decimals. For 0, and for a float from 10^-3 to
// 10^7, the way below tries 0, 1, 2, ... decimals, and the first number of
// decimals that has a decimal inside the float's rounding interval gives the
// digits: that decimal is the only one there with so few, being the one
// nearest to the float. Near an edge of the interval, where the rounding of the edge itself
// would decide, and for every other float, std::to_chars decides. bench/run
// compares the two on every float.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "digits.hpp"

namespace shortest {

// Room at p that fast() may write over.
inline constexpr std::size_t room = 2 * digits::room;

// m / 10^k at p, as the shortest form writes it: m with no trailing zero
// when k > 0, m > 0 then.
inline char* put(char* p, std::uint64_t m, int k) {
    if (k > 0) {
        // Never shorter as %e: x >= 10^-3 has at most two zeros after the
        // point. The digits are written whole, then the last k, the end of
        // the low word, move one place on for the point. From 1 up k is
        // below 8: at 7 decimals half the interval is at least 2^-24 * 10^7,
        // more than 0.5, and the nearest decimal is inside.
        digits::sixteen s = digits::split(m);
        int n = digits::count(m);
        if (n <= k) {
            std::memcpy(p, "0.", 2);
            return digits::last(p + 2, s, k);
        }
        p = digits::last(p, s, n);
        digits::put(p - k, '.' | (s.lo >> (64 - 8 * k)) << 8);
        return p + 1;
    }
    // Below 10^5, fewer than five zeros at the end: never shorter as %e.
    if (m < 100000) return digits::decimal(p, m);
    std::uint64_t whole = m;
    int zeros = 0;
    while (m % 10 == 0) {
        m /= 10;
        ++zeros;
    }
    int n = digits::count(m);
    if (zeros <= 4 + (n > 1)) return digits::decimal(p, whole);
    // d.ddde+0X, X below 7
    digits::sixteen s = digits::split(m);
    p = digits::last(p, s, n);
    char* first = p - n;
    if (n > 1) {
        for (char* q = p; q > first + 1; --q) *q = q[-1];
        first[1] = '.';
        ++p;
    }
    std::memcpy(p, "e+0", 3);
    p[3] = static_cast<char>('0' + zeros + n - 1);
    return p + 4;
}

// Whether the decimal with k decimals nearest to x, c / 10^k, reads back as
// x's float; h is half the float's interval above it, times 10^k (half that
// below where low, below a power of two). x * 10^k is exact (24 bits times
// at most 5^9's 21), and so is its distance to c, below 2^52 here. Outside
// means no decimal with k decimals reads back, the neighbour on the other
// side being no nearer than h. On the interval's edge, or halfway between
// two decimals at a power of two, whose sides differ, the rounding of the
// edge decides: unsure.
enum class fit { inside, outside, unsure };

inline fit near(double x, double scale, double h, bool low, double& c) {
    double v = x * scale;
    c = (v + 0x1p52) - 0x1p52;
    double d = std::fabs(v - c);
    double bound = c < v && low ? h / 2 : h;
    if (d > bound) return 1 - d < h ? fit::unsure : fit::outside;
    // Halfway between two, both inside where the interval is alike on
    // both sides: the even one, which c is, as to_chars breaks the tie.
    return d == bound || (d == 0.5 && low) ? fit::unsure : fit::inside;
}

// The digits of |f|'s shortest form that the fast way finds: m / 10^k, as
// put() takes them; k < 0 where it leaves f to std::to_chars.
struct found {
    std::uint64_t m;
    int k;
};

inline found find(float f) {
    double x = std::fabs(static_cast<double>(f));
    if (!(x >= 1e-3 && x < 1e7)) return {0, x == 0 ? 0 : -1};  // no number, too small or too large
    auto bits = std::bit_cast<std::uint32_t>(f);
    bool low = (bits & 0x7fffff) == 0;  // a power of two
    // half the spacing of floats at x, a power of two: x is normal here
    auto half = std::bit_cast<double>(std::uint64_t{(bits >> 23 & 0xff) - 151 + 1023} << 52);
    double c;
    int k = 0;
    // Two decimals first, as most salaries have. Where the interval is
    // narrower than a cent, a decimal with fewer that reads back is one of
    // them too, the only one: its trailing zeros go, dropped without a
    // branch, as they come and go from salary to salary. Where none reads
    // back, none with fewer does (but below a power of two, where the
    // narrow side may miss it).
    if (half * 100 < 0.5) {
        fit two = near(x, 100, half * 100, low, c);
        if (two == fit::inside) {
            auto m = static_cast<std::uint64_t>(c);
            bool z1 = m % 10 == 0, z2 = m % 100 == 0;
            return {z2 ? m / 100 : z1 ? m / 10 : m, 2 - z1 - z2};
        }
        if (two == fit::unsure) return {0, -1};
        if (!low) k = 3;
    }
    for (double scale = digits::powers[static_cast<std::size_t>(k)]; k <= 9; ++k, scale *= 10) {
        if (x * scale >= 1e9) return {0, -1};
        switch (near(x, scale, half * scale, low, c)) {
            case fit::inside: return {static_cast<std::uint64_t>(c), k};
            case fit::outside: continue;
            case fit::unsure: return {0, -1};
        }
    }
    return {0, -1};
}

// The fast way's result at p, or nullptr where it leaves f to
// std::to_chars.
inline char* fast(char* p, float f) {
    found d = find(f);
    *p = '-';
    p += std::signbit(f);
    return d.k < 0 ? nullptr : put(p, d.m, d.k);
}

// std::to_chars(p, end, f).ptr, the same bytes, faster for most salaries.
inline char* write(char* p, char* end, float f) {
    if (char* q = fast(p, f)) return q;
    return std::to_chars(p, end, f).ptr;
}

// Whether the plain decimal typed ([+-]digits[.digits], at most nine
// digits), read as bs, the float nearest to it, is bs's shortest form in
// value, told without writing the form: true where it is known to be, false
// where the form must tell. In units of 10^-k 2^-s, k typed decimals and bs
// = m 2^-s, a normal float: typed is d 2^s, bs is m 10^k, the next float up
// is 10^k away (the one down too, or half that below a power of two), and
// typed's neighbours 2^s. typed is the form where it is the nearest decimal
// with k decimals to bs, by less than half of 2^s, and no decimal with
// fewer lies within 10^k / 2 of bs, which takes in the rounding interval:
// none on the grid of k - 1 decimals (typed with a trailing 0 being one).
// A shorter decimal of another magnitude lies beyond a power of ten, which
// is on that grid, and the interval would hold the power too.
inline bool kept(std::string_view typed, float bs) {
    std::size_t i = typed.starts_with('+') || typed.starts_with('-');
    std::uint64_t d = 0;
    int k = 0, n = 0;
    bool point = false;
    for (; i < typed.size(); ++i) {
        char c = typed[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9' || ++n > 9) return false;
        d = d * 10 + static_cast<std::uint64_t>(c - '0');
        k += point;
    }
    auto bits = std::bit_cast<std::uint32_t>(bs);
    int s = 150 - static_cast<int>(bits >> 23 & 0xff);  // bs = m * 2^-s for a normal float
    if (s < 1 || s > 30) return false;
    std::uint64_t m = (bits & 0x7fffff) | 0x800000;
    std::uint64_t v = m * digits::powers[static_cast<std::size_t>(k)];  // below 2^24 * 10^9 < 2^54
    std::uint64_t x = d << s;                                           // below 10^9 * 2^30 < 2^60
    std::uint64_t gap = x > v ? x - v : v - x;
    if (2 * gap >= std::uint64_t{1} << s) return false;
    // v's distance above the coarse decimal below it, v mod 10 * 2^s
    std::uint64_t coarse = std::uint64_t{10} << s;
    std::uint64_t below = (v >> s) % 10 << s | (v & ((std::uint64_t{1} << s) - 1));
    return 2 * below > digits::powers[static_cast<std::size_t>(k)] &&
           2 * (coarse - below) > digits::powers[static_cast<std::size_t>(k)];
}

}  // namespace shortest
