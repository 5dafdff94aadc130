// The characters that a name taken from outside (a command's argument, an
// import's field) may not hold, and how each is called in a message: the
// controls (C0, DEL, C1), the line and paragraph separators, and white
// space of every script. The one rule for them: the command line refuses
// them, the text listing masks them, CSV and JSON escape them.
#pragma once

#include <cstddef>
#include <string_view>

namespace names {

// The length of the valid UTF-8 character at p, no further than e; 0 when
// none begins there (a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, or cut off by e).
inline std::size_t utf8len(const unsigned char* p, const unsigned char* e) {
    unsigned char c = *p;
    std::size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n <= 1 || static_cast<std::size_t>(e - p) < n) return n == 1 ? 1 : 0;
    // The second byte's range rules out overlong forms, surrogates and what
    // lies past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

enum class barred { no, control, separator, space };

// What the character c is to a name.
constexpr barred rule(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return barred::control;
    if (c == 0x2028 || c == 0x2029) return barred::separator;
    // White space of any script, as Unicode's White_Space property has it
    // (beside the controls above that it counts too).
    if (c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
        c == 0x205F || c == 0x3000)
        return barred::space;
    return barred::no;
}

// The code point of the valid UTF-8 character of n bytes at p.
constexpr char32_t decode(const unsigned char* p, std::size_t n) {
    if (n == 1) return p[0];
    char32_t c = p[0] & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) c = c << 6 | (p[i] & 0x3F);
    return c;
}

// The word for a barred character in a message.
constexpr std::string_view called(barred b) {
    return b == barred::control     ? "a control character"
           : b == barred::separator ? "a line or paragraph separator"
                                    : "white space";
}

// The first character of s that a name may not hold: where it stands (its
// first byte, from 0), what it is, and its code point; what is no UTF-8
// (another program's bytes) is passed over, as it is no character.
struct flaw {
    std::size_t at = std::string_view::npos;
    barred what = barred::no;
    char32_t code = 0;
};
inline flaw first(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = b + s.size();
    for (const auto* p = b; p < e;) {
        std::size_t n = utf8len(p, e);
        if (n == 0) {
            ++p;
            continue;
        }
        char32_t c = decode(p, n);
        if (barred k = rule(c); k != barred::no) return {static_cast<std::size_t>(p - b), k, c};
        p += n;
    }
    return {};
}

}  // namespace names
