// Text from outside the program (a data file's names, a command's
// arguments) made safe to show: no byte of it may steer the terminal it is
// written to. The one rule for every place such text is shown: the menu's
// screen, the listings and the command line's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "names.hpp"

namespace masking {

// The length of the valid UTF-8 character at p (names.hpp has it).
using names::utf8len;

// Copies text that comes from outside (a data file) to dst as it is to be
// shown: a control that would steer the terminal shows as '?'. Those are the
// bytes 0x00-0x1F and 0x7F, the C1 controls U+0080-U+009F (c2 80 to c2 9f),
// and a byte 0x80-0x9F that is not part of a valid UTF-8 character, which a
// terminal may take as a C1 control; and so do the other characters a name
// may not hold (names.hpp): the line and paragraph separators, and white
// space beyond ASCII, which would pass for the blank between a listing's
// fields. The ASCII blank is shown as it is. Everything else, UTF-8 or not,
// is copied as it is. Returns the end of the copy, at most s.size() bytes on.
inline char* mask(char* dst, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        unsigned char u = *p;
        if (u < 0x80) {
            *dst++ = u < 0x20 || u == 0x7f ? '?' : static_cast<char>(u);
            ++p;
            continue;
        }
        std::size_t n = utf8len(p, e);
        if (n == 0) {
            *dst++ = u <= 0x9f ? '?' : static_cast<char>(u);
            ++p;
        } else if (names::rule(names::decode(p, n)) != names::barred::no) {
            *dst++ = '?';
            p += n;
        } else {
            for (std::size_t i = 0; i < n; ++i) *dst++ = static_cast<char>(p[i]);
            p += n;
        }
    }
    return dst;
}

// The flags of plain(), for the eight bytes of w: the top bit of every byte
// that is not printable ASCII is set, and maybe that of a byte above such a
// byte, never of one below. The top bit flags a byte of 0x80 or more,
// (w - 0x20..20) & ~w & 0x80..80 a byte below 0x20 (and no other byte when
// there is none), and the same of w ^ 0x7f..7f a byte 0x7f.
inline std::uint64_t unplain(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    std::uint64_t d = w ^ (0x7f * ones);
    return (w | ((w - 0x20 * ones) & ~w) | ((d - ones) & ~d)) & high;
}

// Every byte of s is printable ASCII, which mask() copies as it is; false
// says only that mask() must look. Eight bytes at a time. It reads whole
// words: the bytes after s up to a multiple of eight must be readable (s lies
// in a record's field, for one).
inline bool plain(std::string_view s) {
    std::uint64_t flags = 0;
    for (std::size_t i = 0; i < s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        std::uint64_t f = unplain(w);
        std::size_t left = s.size() - i;
        // a flag counts only in a byte of s, and one below it
        flags |= left >= 8 ? f : f & ((std::uint64_t{1} << (8 * left)) - 1);
    }
    return flags == 0;
}

}  // namespace masking
