// Decimal digits of whole numbers, for a listing that writes millions of them.
//
// A number's digits are made at a fixed width in machine words, eight at a
// time with a few multiplications and no branch on their values, and the ones
// it has are stored with whole-word writes. The lengths of the numbers in a
// listing vary from line to line: a loop or branch on each length would be
// mispredicted on nearly every line, and a copy through a small buffer written
// a few bytes at a time makes the CPU wait before it can read the buffer back
// in one piece.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace digits {

inline constexpr std::array<std::uint64_t, 20> powers = [] {
    std::array<std::uint64_t, 20> t{};
    std::uint64_t p = 1;
    for (auto& x : t) {
        x = p;
        p *= 10;
    }
    return t;
}();

// The number of digits of v; 1 for 0. bit_width * 1233 / 4096 is the
// power of ten just below v's highest bit, or one short of it.
inline int count(std::uint64_t v) {
    v |= 1;
    int t = (std::bit_width(v) * 1233) >> 12;
    return t + 1 - (v < powers[static_cast<std::size_t>(t)]);
}

// The eight bytes of w at p, its lowest byte first.
inline void put(char* p, std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &w, sizeof w);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(w >> (8 * i));
    }
}

// The eight digits of v < 10^8, leading zeros and all, the first in the
// lowest byte. Each step splits every lane of the word in two at once: two
// lanes of four digits, four of two, eight of one. x * 10486 >> 20 is x / 100
// for x < 10^4, and x * 103 >> 10 is x / 10 for x < 100; no lane's product
// reaches the next lane.
inline std::uint64_t eight(std::uint32_t v) {
    std::uint64_t w = (v / 10000) | (std::uint64_t{v % 10000} << 32);
    std::uint64_t q = ((w * 10486) >> 20) & 0x0000007f0000007f;
    w = q | ((w - 100 * q) << 16);
    q = ((w * 103) >> 10) & 0x000f000f000f000f;
    w = q | ((w - 10 * q) << 8);
    return w | 0x3030303030303030;
}

// The two digits of each number below 100, a leading zero and all, the
// first in the lowest byte: 200 bytes, which stay in the nearest cache.
inline constexpr std::array<std::uint16_t, 100> pairs = [] {
    std::array<std::uint16_t, 100> t{};
    for (int i = 0; i < 100; ++i) t[i] = static_cast<std::uint16_t>((0x30 + i / 10) | (0x30 + i % 10) << 8);
    return t;
}();

inline std::uint64_t two(std::uint32_t v) { return pairs[v]; }

// The sixteen digits of a number below 10^16, in two words as eight() gives
// them.
struct sixteen {
    std::uint64_t hi = 0, lo = 0;
};

// Below 10^10, nearly always, the high word has at most two digits, which
// take a few steps in place of eight().
inline sixteen split(std::uint64_t v) {
    auto hi = static_cast<std::uint32_t>(v / 100000000);
    std::uint64_t lo = eight(static_cast<std::uint32_t>(v % 100000000));
    if (hi >= 100) return {eight(hi), lo};
    return {0x3030303030303030 | two(hi) << 48, lo};
}

// Room at p that the functions below may write over: up to this many bytes,
// whatever the number's length. Past the returned end the bytes are junk.
inline constexpr std::size_t room = 24;

// The last n of the sixteen digits d at p, 1 <= n <= 16; returns p + n. The
// digits of the high word go first (none when n <= 8: that write is then
// written over), then those of the low word right after them.
inline char* last(char* p, const sixteen& d, int n) {
    int k = n > 8 ? n - 8 : 0;
    int m = n - k;
    put(p, d.hi >> ((64 - 8 * k) & 63));
    put(p + k, d.lo >> (64 - 8 * m));
    return p + n;
}

// v in decimal at p, with no leading zeros.
inline char* decimal(char* p, std::uint64_t v) {
    if (v >= powers[16]) {  // 17 to 20 digits: 1 to 4 before the last 16
        std::uint64_t hi = v / powers[16];
        p = last(p, split(hi), count(hi));
        return last(p, split(v % powers[16]), 16);
    }
    return last(p, split(v), count(v));
}

// v in decimal at p, a minus sign before a negative one. Below 100 (an age,
// nearly always) it takes a short way.
inline char* decimal(char* p, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    bool minus = v < 0;
    *p = '-';
    p += minus;
    u = minus ? 0u - u : u;
    if (u >= 100) return decimal(p, std::uint64_t{u});
    bool one = u < 10;
    put(p, two(u) >> (8 * one));
    return p + 2 - one;
}

}  // namespace digits
