// A record's line as listings write it, "%s %d %.2f" with the salary widened
// to double and the name masked as all text from the data file is: the
// menu's listing and the command line's text listing are the same bytes.
// The masking is masking.hpp's (masking::mask, masking::plain), the one for all such
// text; line() only skips it, a word at a time, for a name that needs none.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "digits.hpp"
#include "masking.hpp"
#include "records.hpp"

namespace listing {

// The most line() writes: 40, " ", 11, " ", 43, and the bytes a number may
// write past its end.
inline constexpr std::size_t linemax = 127;

// The exact decimal of a finite f of 2^24 or more, every one of which is
// whole: f = m * 2^e, with m put into four 32-bit words at bit e and divided
// down by 10^8 a word at a time, each remainder eight more of its digits.
// Every such float fits 128 bits, 39 digits.
inline char* integral(char* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    int e = static_cast<int>(bits >> 23 & 0xff) - 150;  // 1 to 104
    std::uint64_t m = (bits & 0x7fffff) | 0x800000;
    std::uint32_t w[4] = {};
    std::uint64_t shifted = m << (e % 32);
    w[e / 32] = static_cast<std::uint32_t>(shifted);
    if (e / 32 < 3) w[e / 32 + 1] = static_cast<std::uint32_t>(shifted >> 32);
    std::uint32_t eights[5];
    int n = 0;
    do {
        std::uint64_t rem = 0;
        for (int i = 3; i >= 0; --i) {
            std::uint64_t cur = rem << 32 | w[i];
            w[i] = static_cast<std::uint32_t>(cur / 100000000);
            rem = cur % 100000000;
        }
        eights[n++] = static_cast<std::uint32_t>(rem);
    } while (w[0] | w[1] | w[2] | w[3]);
    p = digits::decimal(p, std::uint64_t{eights[--n]});
    while (n > 0) {
        digits::put(p, digits::eight(eights[--n]));
        p += 8;
    }
    std::memcpy(p, ".00", 3);
    return p + 3;
}

// A salary's cents, worked out apart from where its line goes: a listing
// works them out for many records in a row, and the CPU overlaps the long
// arithmetic of one with that of the next. n is the number of digits, at
// least three; 0 when the salary is 10^14 or more, or no number.
struct cents {
    digits::sixteen d;
    int n;
};

// bs * 100 is exact in a double (24 + 7 significant bits), so rounding it to
// a whole number, in the rounding mode printf rounds in, gives the two
// decimals of "%.2f" exactly.
inline cents centsof(float bs) {
    double x = std::fabs(static_cast<double>(bs) * 100.0);
    if (!(x < 1e16)) return {{}, 0};
    // Below 2^52, adding 2^52 leaves no bits for a fraction. From there up to
    // 10^16 < 2^54, x is 100 times a whole float, a multiple of 4, and the
    // sum is exact.
    x = (x + 0x1p52) - 0x1p52;
    auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    return {digits::split(v), std::max(digits::count(v), 3)};
}

// "%.2f" of bs widened to double, as printf writes it, with c its cents: the
// cents as one number, the point put before the last two digits. From 10^14
// up a float is whole; only NaNs and infinities take the general way. Writes
// up to digits::room bytes at p for a salary below 10^14.
inline char* salary(char* p, char* end, float bs, const cents& c) {
    *p = '-';  // -0.00 too, and -nan
    p += std::signbit(bs);
    if (c.n == 0) {
        float f = std::fabs(bs);
        if (std::isfinite(f)) return integral(p, f);
        return std::to_chars(p, end, static_cast<double>(f), std::chars_format::fixed, 2).ptr;
    }
    p = digits::last(p, c.d, c.n);
    // the point before the last two digits, which move one place on
    digits::put(p - 2, '.' | (c.d.lo >> 48) << 8);
    return p + 1;
}

// "%s %d %.2f" of r at p, with c the cents of its salary; at least linemax
// bytes must be free at p, end being where they end.
inline char* line(char* p, char* end, const records::employee& r, const cents& c) {
    // The whole field goes first, then the end moves back to the name's;
    // only a name that needs it is copied again, masked. A plain name
    // shorter than eight bytes, as nearly all are, is told by its first word
    // alone.
    std::memcpy(p, r.name, sizeof r.name);
    std::uint64_t w;
    std::memcpy(&w, r.name, sizeof w);
    std::uint64_t z = records::zeros(w);
    if (z != 0 && (masking::unplain(w) & ((z & (0 - z)) - 1)) == 0) {
        p += std::countr_zero(z) / 8;
    } else {
        std::string_view name = records::nameof(r);
        p = masking::plain(name) ? p + name.size() : masking::mask(p, name);
    }
    *p++ = ' ';
    p = digits::decimal(p, r.age);
    *p++ = ' ';
    return salary(p, end, r.bs, c);
}

}  // namespace listing
