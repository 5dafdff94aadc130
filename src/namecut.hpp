// Where a name longer than the field is cut: the first bytes of it that
// fit, cut back to the start of a UTF-8 character that would not fit whole.
// The menu's reads keep that much of a long word, and a search by a long
// name finds the name so kept as well as one that fills the field.
#pragma once

#include <cstddef>
#include <string_view>

namespace namecut {

inline bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the character that lead byte c begins; 1 for a byte that begins
// none.
inline std::size_t seqlen(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0xF8 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
}

// How many of the bytes of s, which has more than room, are kept in room:
// never half a character, backing off at most the three bytes a character
// can have before its last one; where the bytes are not UTF-8, or the
// character ended before the cut, all of room.
inline std::size_t kept(std::string_view s, std::size_t room) {
    std::size_t k = room;
    char b = s[room];  // the first byte that did not fit
    while (k > 0 && room - k < 3 && continuation(b)) b = s[--k];
    if (continuation(b) || seqlen(b) <= room - k) k = room;
    return k;
}

}  // namespace namecut
