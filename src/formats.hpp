// The command line's formats: the CSV and JSON rows that list and export
// write, and the CSV that import reads. A salary that is no number and a
// name's bytes that are no text both survive the trip (escapes.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pages.hpp"
#include "records.hpp"
#include "streams.hpp"

namespace formats {

// The most that csvrow() or jsonrow() writes for one record: a name of 40
// bytes each escaped, and the longest age and salary.
inline constexpr std::size_t rowroom = 512;

// A record as a CSV row, ending in CRLF (LF where crlf is false), at p;
// returns its end. end is the end of the room, at least rowroom bytes past p.
char* csvrow(char* p, char* end, const records::employee& r, bool crlf = true);

// A record as a JSON object, with no separator before or after it.
char* jsonrow(char* p, char* end, const records::employee& r);

// A name's CSV field: escaped where a byte is no text in a field, quoted
// where it holds a comma or a quote.
char* csvname(char* p, std::string_view name);

// Whether csvname() writes s as it is, with nothing escaped or quoted.
bool csvplain(std::string_view s);

// A salary that is no number, as an export writes it: inf, -inf, nan,
// -nan, or nan(0x...) with the 23 bits of another NaN's fraction.
char* nonfinite(char* p, float bs);

// What nonfinite() writes, read back; false for anything else.
bool readnonfinite(std::string_view v, float& bs);

// A short decimal read exactly, as std::from_chars reads it: an optional
// '-', then 1 to 9 digits with a point among them or after them; false,
// with bs as it was, for every other spelling, which the general reading
// takes.
bool shortdecimal(std::string_view v, float& bs);

// An import's CSV, read as it comes: RFC 4180 rows, each line ending in
// CRLF or LF, blank lines passed over, in UTF-8 (with or without its
// byte-order mark) or UTF-16 with its mark, little- or big-endian. Memory
// stays the same whatever the size: a block of input, and one row of at
// most rowmax bytes, longer than any row of a record can be.
//
// Its states: reading (why and code empty), ended (next() was false with
// neither set), refused (why set: the text is no CSV of this kind, at
// line), failed (code set: the input could not be read). Only rewind()
// leaves the last three, back to reading from the start.
//
// A plain row, as nearly every row of an export is (three fields of
// printable ASCII with no quote, its line end in the block read), is taken
// in one look, its fields left where they lie; every other row goes the
// byte at a time way, which gives the same rows for plain ones. quick
// false takes every row that way (for tests, which compare the two).
class csvreader {
public:
    // The longest row taken, in bytes of UTF-8: a name of 40 escaped bytes, an
    // age and a salary of any reasonable spelling fit many times over.
    static constexpr std::size_t rowmax = 4096;

    // One row: its first three fields (valid until the next call), how many
    // fields it has, and the line it begins on.
    struct row {
        std::string_view field[3];
        std::size_t fields = 0;
        std::size_t line = 0;
    };

    explicit csvreader(streams::input& in, bool quick = true)
        : in(in), raw(pages::alloc<char>(block)), text(pages::alloc<char>(textroom)), quick(quick) {}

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
    bool plainrow(row& r);
    char* put(char* o, std::uint32_t c);

    streams::input& in;
    pages::buffer<char> raw, text;
    bool quick;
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

}  // namespace formats
