// An import's CSV, read as it comes: RFC 4180 rows, each line ending in
// CRLF or LF, blank lines passed over, in UTF-8 (with or without its
// byte-order mark) or UTF-16 with its mark, little- or big-endian. Memory
// stays the same whatever the size: a block of input, and one row of at
// most rowmax bytes, longer than any row of a record can be.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pages.hpp"
#include "streams.hpp"

namespace csvin {

// A byte that is text in a field and nothing else: printable ASCII but for
// the comma and the quote.
inline constexpr struct ordinaries {
    bool is[256] = {};
    constexpr ordinaries() {
        for (int c = 0x20; c < 0x7F; ++c) is[c] = c != ',' && c != '"';
    }
} ordinarybytes;
inline bool ordinary(unsigned char c) { return ordinarybytes.is[c]; }

// Whether all 8 bytes at p are ordinary, in one go: none below the blank,
// none with the top bit, no DEL, comma or quote.
inline bool ordinaryword(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t bad = ((w - ones * 0x20) & ~w & highs) | (w & highs) | zero(w ^ (ones * 0x7F)) |
                        zero(w ^ (ones * ',')) | zero(w ^ (ones * '"'));
    return bad == 0;
}

// "byte 4 (0xe9) is not UTF-8": the byte's place in its line, from 1.
inline std::string notutf8(std::size_t col, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    return "byte " + std::to_string(col) + " (0x" + hex[c >> 4] + hex[c & 15] + ") is not UTF-8";
}

// The longest row taken, in bytes of UTF-8: a name of 40 escaped bytes, an
// age and a salary of any reasonable spelling fit many times over.
inline constexpr std::size_t rowmax = 4096;

// One row: its first three fields (valid until the next call), how many
// fields it has, and the line it begins on.
struct row {
    std::string_view field[3];
    std::size_t fields = 0;
    std::size_t line = 0;
};

// Its states: reading (why and code empty), ended (next() was false with
// neither set), refused (why set: the text is no CSV of this kind, at
// line), failed (code set: the input could not be read). Only rewind()
// leaves the last three, back to reading from the start.
class reader {
public:
    explicit reader(streams::input& in) : in(in), raw(pages::alloc<char>(block)), text(pages::alloc<char>(textroom)) {}

    // The next row; false at the end, or when refused or failed.
    bool next(row& r);

    const std::string& why() const { return at.whynot; }
    int code() const { return at.failure; }
    std::size_t line() const { return at.errline; }

    // From the start once more, where the input can be read again.
    bool rewind() {
        if (!in.rewind()) return false;
        at = {};
        return true;
    }

private:
    static constexpr std::size_t block = 65536;
    // UTF-16 turns 2 bytes into at most 3 of UTF-8, a pair of 4 into 4.
    static constexpr std::size_t textroom = block / 2 * 3 + 8;

    enum class coding { unknown, utf8, le, be };
    enum class state { start, plain, quoted, quote, cr, quotecr };

    bool refill();
    bool refuse(std::size_t where, std::string why) {
        at.errline = where;
        at.whynot = std::move(why);
        return false;
    }
    bool fromutf16(const unsigned char* b, std::size_t n);
    char* put(char* o, std::uint32_t c);

    streams::input& in;
    pages::buffer<char> raw, text;
    // Where the reading is; rewind() starts it afresh.
    struct place {
        coding code16 = coding::unknown;
        const char* p = nullptr;    // the UTF-8 text not yet taken
        const char* e = nullptr;
        bool eof = false;
        std::size_t line = 1;       // of the next byte
        std::size_t col = 0;        // bytes of its line before it
        std::string whynot;
        int failure = 0;
        std::size_t errline = 0;
        int odd = -1;               // a UTF-16 unit's first byte, waiting for its second
        std::uint32_t high = 0;     // a high surrogate, waiting for its low one
        std::size_t u16line = 1;    // the line UTF-16 decoding has reached
        // UTF-8: continuation bytes still to come, the range of the next,
        // and the byte that began them, with its place in its line.
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF, lead = 0;
        std::size_t leadcol = 0;
    } at;
    // One byte over: the byte that makes a row too long is copied before
    // the row is refused.
    char scratch[rowmax + 1];
};

inline char* reader::put(char* o, std::uint32_t c) {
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
    return o;
}

// n bytes of UTF-16 into text as UTF-8; false, refused, at a surrogate
// without its pair.
inline bool reader::fromutf16(const unsigned char* b, std::size_t n) {
    char* o = text.get();
    for (std::size_t i = 0; i < n; ++i) {
        if (at.odd < 0) {
            at.odd = b[i];
            continue;
        }
        std::uint32_t u = at.code16 == coding::le ? static_cast<std::uint32_t>(at.odd | b[i] << 8)
                                               : static_cast<std::uint32_t>(at.odd << 8 | b[i]);
        at.odd = -1;
        if (at.high) {
            if (u < 0xDC00 || u > 0xDFFF)
                return refuse(at.u16line, "a UTF-16 surrogate with no pair");
            o = put(o, 0x10000 + ((at.high - 0xD800) << 10) + (u - 0xDC00));
            at.high = 0;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            at.high = u;
            continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return refuse(at.u16line, "a UTF-16 surrogate with no pair");
        if (u == '\n') ++at.u16line;
        o = put(o, u);
    }
    at.p = text.get();
    at.e = o;
    return true;
}

// More text at [at.p, at.e); false at the end of the input, or refused or failed.
inline bool reader::refill() {
    for (;;) {
        if (at.eof) return false;
        std::size_t got = 0;
        if (int c = in.read(raw.get(), block, got)) {
            at.failure = c;
            return false;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(raw.get());
        std::size_t n = got;
        if (got == 0) {
            at.eof = true;
            if (at.odd >= 0 || at.high) return refuse(at.u16line, "UTF-16 that ends part-way through a character");
            return false;
        }
        if (at.code16 == coding::unknown) {
            // The byte-order mark, if any, in the first block: a read gives
            // more than three bytes of a file or pipe unless that is all.
            at.code16 = coding::utf8;
            if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) at.code16 = coding::le;
            if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) at.code16 = coding::be;
            std::size_t skip = at.code16 != coding::utf8 ? 2
                               : n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3
                                                                                         : 0;
            b += skip;
            n -= skip;
        }
        if (at.code16 == coding::utf8) {
            at.p = reinterpret_cast<const char*>(b);
            at.e = at.p + n;
        } else if (!fromutf16(b, n)) {
            return false;
        }
        if (at.p < at.e) return true;
    }
}

inline bool reader::next(row& r) {
    if (!at.whynot.empty() || at.failure) return false;
    state s = state::start;
    std::size_t used = 0;       // bytes of scratch
    std::size_t begun = 0;      // where the field being read begins in scratch
    std::size_t bytes = 0;      // of the row so far, its line ends not counted
    r.fields = 0;
    r.line = at.line;
    auto endfield = [&] {
        if (r.fields < 3) r.field[r.fields] = std::string_view(scratch + begun, used - begun);
        ++r.fields;
        begun = used;
    };
    auto keep = [&](char c) {
        if (r.fields < 3) scratch[used++] = c;
    };
    for (;;) {
        if (at.p == at.e && !refill()) {
            if (!at.whynot.empty() || at.failure) return false;
            if (at.need) return refuse(at.line, notutf8(at.leadcol, at.lead));
            if (s == state::quoted) return refuse(r.line, "a quoted field is not closed");
            if (s == state::cr) keep('\r');
            if (s == state::start && r.fields == 0 && bytes == 0) return false;
            endfield();
            return true;
        }
        if ((s == state::plain || s == state::start) && at.need == 0) {
            // A run of bytes that are only text, as nearly all are, in one go.
            const char* q = at.p;
            std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(at.e - q), rowmax + 1 - bytes);
            const char* stop = q + most;
            while (stop - q >= 8 && ordinaryword(q)) q += 8;
            while (q < stop && ordinary(static_cast<unsigned char>(*q))) ++q;
            if (std::size_t n = static_cast<std::size_t>(q - at.p); n > 0) {
                if (r.fields < 3) {
                    std::memcpy(scratch + used, at.p, n);
                    used += n;
                }
                at.p = q;
                at.col += n;
                bytes += n;
                if (bytes > rowmax) return refuse(r.line, "a row longer than " + std::to_string(rowmax) + " bytes");
                s = state::plain;
                continue;
            }
        }
        const unsigned char c = static_cast<unsigned char>(*at.p++);
        ++at.col;
        // The text must be UTF-8, a character at a time.
        if (at.need) {
            if (c < at.lo || c > at.hi) return refuse(at.line, notutf8(at.leadcol, at.lead));
            at.lo = 0x80;
            at.hi = 0xBF;
            --at.need;
        } else if (c >= 0x80) {
            at.lead = c;
            at.leadcol = at.col;
            at.lo = 0x80;
            at.hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) at.need = 1;
            else if (c >= 0xE0 && c <= 0xEF) at.need = 2;
            else if (c >= 0xF0 && c <= 0xF4) at.need = 3;
            else return refuse(at.line, notutf8(at.col, c));
            if (c == 0xE0) at.lo = 0xA0;
            if (c == 0xED) at.hi = 0x9F;
            if (c == 0xF0) at.lo = 0x90;
            if (c == 0xF4) at.hi = 0x8F;
        }
        if (c == '\n') {
            ++at.line;
            at.col = 0;
        }
        if (c != '\n' && ++bytes > rowmax)
            return refuse(r.line, "a row longer than " + std::to_string(rowmax) + " bytes");
        switch (s) {
            case state::cr:
                if (c == '\n') {
                    --bytes;  // the CR was the line's end
                    if (r.fields == 0 && bytes == 0) {
                        r.line = at.line;
                        s = state::start;
                        continue;
                    }
                    endfield();
                    return true;
                }
                keep('\r');
                s = state::plain;
                [[fallthrough]];
            case state::start:
            case state::plain:
                if (c == '"') {
                    if (s == state::plain) return refuse(r.line, "a quote inside a field that is not quoted");
                    s = state::quoted;
                } else if (c == ',') {
                    endfield();
                    s = state::start;
                } else if (c == '\n') {
                    if (r.fields == 0 && bytes == 0 && s == state::start) {
                        r.line = at.line;
                        continue;  // a blank line
                    }
                    endfield();
                    return true;
                } else if (c == '\r') {
                    s = state::cr;
                } else {
                    keep(static_cast<char>(c));
                    s = state::plain;
                }
                break;
            case state::quoted:
                if (c == '"') s = state::quote;
                else keep(static_cast<char>(c));
                break;
            case state::quote:
                if (c == '"') {
                    keep('"');
                    s = state::quoted;
                } else if (c == ',') {
                    endfield();
                    s = state::start;
                } else if (c == '\n') {
                    endfield();
                    return true;
                } else if (c == '\r') {
                    s = state::quotecr;
                } else {
                    return refuse(r.line, "text after a quoted field");
                }
                break;
            case state::quotecr:
                if (c != '\n') return refuse(r.line, "text after a quoted field");
                endfield();
                return true;
        }
    }
}

}  // namespace csvin
