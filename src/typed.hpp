// Text typed at the Windows console, which ReadConsoleW gives as UTF-16,
// made the UTF-8 that every other input is read as. Its own unit so that
// the decoding is tested on every build, not only where a console types.
#pragma once

#include <cstddef>

namespace streams {

// One console's reads, in order. Its states: reading, with carry a high
// surrogate whose partner comes in the next read or none (0); or ended,
// once Ctrl-Z was typed, as it ends the input of the console's own tools.
struct typed {
    char16_t carry = 0;
    bool ended = false;

    // The n units at w into out, which has room for 3 * n + 3 bytes; gives
    // the bytes made. A surrogate with no partner becomes U+FFFD.
    std::size_t utf8(const char16_t* w, std::size_t n, char* out);
};

inline std::size_t typed::utf8(const char16_t* w, std::size_t n, char* out) {
    char* o = out;
    auto put = [&o](char32_t c) {
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | c >> 6);
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | c >> 12);
            *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | c >> 18);
            *o++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < n && !ended; ++i) {
        char16_t u = w[i];
        bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (carry) {
            if (low) {
                put(0x10000 + ((char32_t{carry} - 0xD800) << 10) + (u - 0xDC00));
                carry = 0;
                continue;
            }
            put(0xFFFD);
            carry = 0;
        }
        if (u == 0x1A) {
            ended = true;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            carry = u;
        } else {
            put(low ? 0xFFFD : u);
        }
    }
    if (ended && carry) {
        put(0xFFFD);
        carry = 0;
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace streams
