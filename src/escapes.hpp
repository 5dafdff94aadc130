// The escape that carries every byte of a stored name through CSV and JSON
// as valid UTF-8, and back through an import: a byte that is no text there
// is written as the character U+EF00 plus the byte (a private-use
// character, 3 bytes of UTF-8: EE, BC + byte / 64, 80 + byte % 64).
//
// Escaped are: each byte that is not part of a valid UTF-8 character; each
// byte of a character U+EF00 to U+EFFF itself, so that the escape is never
// ambiguous; each byte of a character beyond ASCII that a name may not hold
// (names.hpp: the C1 controls, the line and paragraph separators, white
// space), so that no output carries one raw; and, as each format asks,
// ASCII bytes (in CSV the controls, the blank and DEL; an empty name is its
// ending zero byte, U+EF00).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "masking.hpp"
#include "names.hpp"

namespace escapes {

// The escape of byte b at p; returns its end.
inline char* escape(char* p, unsigned char b) {
    p[0] = '\xEE';
    p[1] = static_cast<char>(0xBC | b >> 6);
    p[2] = static_cast<char>(0x80 | (b & 0x3F));
    return p + 3;
}

// Whether the 3 bytes at p (of the e - p there) are an escape; b is its byte.
inline bool escaped(const unsigned char* p, const unsigned char* e, unsigned char& b) {
    if (e - p < 3 || p[0] != 0xEE || p[1] < 0xBC || p[1] > 0xBF || (p[2] & 0xC0) != 0x80) return false;
    b = static_cast<unsigned char>((p[1] & 3) << 6 | (p[2] & 0x3F));
    return true;
}

// The name s at p, escaped: ascii(c, to) writes what an ASCII byte c stands
// for and returns its end (escape(to, c) where the format wants it). At most
// 6 bytes for each byte of s.
template <class Ascii>
char* carry(char* p, std::string_view s, Ascii ascii) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = u + s.size();
    while (u < e) {
        if (*u < 0x80) {
            p = ascii(*u++, p);
            continue;
        }
        std::size_t n = masking::utf8len(u, e);
        unsigned char b;
        if (n == 0 || escaped(u, e, b) || names::rule(names::decode(u, n)) != names::barred::no) {
            // one byte at a time: the next may begin a valid character
            for (std::size_t i = 0, k = n == 0 ? 1 : n; i < k; ++i) p = escape(p, *u++);
        } else {
            std::memcpy(p, u, n);
            p += n;
            u += n;
        }
    }
    return p;
}

// The bytes that text (valid UTF-8) stands for, into out, which holds
// room bytes: false when they do not fit.
inline bool uncarry(std::string_view text, char* out, std::size_t room, std::size_t& n) {
    const auto* u = reinterpret_cast<const unsigned char*>(text.data());
    const auto* e = u + text.size();
    n = 0;
    while (u < e) {
        unsigned char b;
        if (escaped(u, e, b)) {
            u += 3;
        } else {
            b = *u++;
        }
        if (n == room) return false;
        out[n++] = static_cast<char>(b);
    }
    return true;
}

}  // namespace escapes
