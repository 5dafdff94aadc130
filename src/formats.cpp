// The CSV and JSON writers and the CSV reader of the command line.
#include "formats.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "masking.hpp"
#include "digits.hpp"
#include "escapes.hpp"
#include "shortest.hpp"

namespace formats {

namespace {

// The shortest decimal that reads back as the same float.
char* shortest(char* p, char* end, float bs) { return ::shortest::write(p, end, bs); }

// A byte that is text in a field and nothing else: printable ASCII but for
// the comma and the quote.
constexpr struct ordinaries {
    bool is[256] = {};
    constexpr ordinaries() {
        for (int c = 0x20; c < 0x7F; ++c) is[c] = c != ',' && c != '"';
    }
} ordinarybytes;
bool ordinary(unsigned char c) { return ordinarybytes.is[c]; }

// Whether all 8 bytes at p are ordinary, in one go: none below the blank,
// none with the top bit, no DEL, comma or quote.
bool ordinaryword(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t bad = ((w - ones * 0x20) & ~w & highs) | (w & highs) | zero(w ^ (ones * 0x7F)) |
                        zero(w ^ (ones * ',')) | zero(w ^ (ones * '"'));
    return bad == 0;
}

// "byte 4 (0xe9) is not UTF-8": the byte's place in its line, from 1.
std::string notutf8(std::size_t col, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    return "byte " + std::to_string(col) + " (0x" + hex[c >> 4] + hex[c & 15] + ") is not UTF-8";
}


// The length of a name shorter than eight bytes, all printable ASCII and
// none of cs, as nearly every name is: told by its first word alone, which
// a row copies whole. 0 where the longer way must look (an empty name too).
template <char... cs>
std::size_t shortplain(const records::employee& r) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    std::uint64_t w;
    std::memcpy(&w, r.name, sizeof w);
    std::uint64_t first = records::zeros(w);
    first &= 0 - first;  // the first zero byte's flag, exact
    std::uint64_t bad = masking::unplain(w) | (records::zeros(w ^ (cs * ones)) | ...);
    return first > 0x80 && (bad & (first - 1)) == 0 ? static_cast<std::size_t>(std::countr_zero(first) / 8) : 0;
}

// Every float's bits come back: the sign, and a NaN's payload.
constexpr std::uint32_t expbits = 0x7f800000, fracbits = 0x7fffff, quietbit = 0x400000;

}  // namespace

char* nonfinite(char* p, float bs) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(bs);
    if (bits >> 31) *p++ = '-';
    std::uint32_t frac = bits & fracbits;
    if (frac == 0) {
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    std::memcpy(p, "nan", 3);
    p += 3;
    if (frac == quietbit) return p;
    std::memcpy(p, "(0x", 3);
    p = std::to_chars(p + 3, p + 16, frac, 16).ptr;
    *p++ = ')';
    return p;
}

bool readnonfinite(std::string_view v, float& bs) {
    std::uint32_t bits = expbits;
    if (!v.empty() && v[0] == '-') {
        bits |= 0x80000000;
        v.remove_prefix(1);
    }
    if (v == "nan") {
        bits |= quietbit;
    } else if (v.starts_with("nan(0x") && v.ends_with(')')) {
        std::string_view h = v.substr(6, v.size() - 7);
        std::uint32_t frac = 0;
        auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), frac, 16);
        if (h.empty() || ec != std::errc{} || p != h.data() + h.size() || frac == 0 || frac > fracbits)
            return false;
        bits |= frac;
    } else if (v != "inf") {
        return false;
    }
    std::memcpy(&bs, &bits, sizeof bs);
    return true;
}

// Every byte of a stored name is one that csvname() writes as it is:
// printable ASCII, not the blank, a comma or a quote, as nearly every name
// is. Eight bytes at a time, as masking::plain(), whose words it reads.
bool csvplain(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    std::uint64_t flags = 0;
    for (std::size_t i = 0; i < s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        std::uint64_t f = masking::unplain(w) | records::zeros(w ^ (' ' * ones)) |
                          records::zeros(w ^ (',' * ones)) | records::zeros(w ^ ('"' * ones));
        std::size_t left = s.size() - i;
        flags |= left >= 8 ? f : f & ((std::uint64_t{1} << (8 * left)) - 1);
    }
    return flags == 0;
}

// A name's field, escaped (escapes.hpp): the controls, the blank and DEL
// too, and an empty name as its zero byte, so that what import reads back
// is a word. Quoted when it holds a comma or a quote.
char* csvname(char* p, std::string_view name) {
    if (name.empty()) return escapes::escape(p, 0);
    if (csvplain(name)) {
        std::memcpy(p, name.data(), name.size());
        return p + name.size();
    }
    bool q = name.find_first_of(",\"") != std::string_view::npos;
    if (q) *p++ = '"';
    p = escapes::carry(p, name, [](unsigned char c, char* to) {
        if (c <= ' ' || c == 0x7f) return escapes::escape(to, c);
        if (c == '"') *to++ = '"';
        *to++ = static_cast<char>(c);
        return to;
    });
    if (q) *p++ = '"';
    return p;
}

char* csvrow(char* p, char* end, const records::employee& r, bool crlf) {
    if (std::size_t n = shortplain<' ', ',', '"'>(r)) {
        std::memcpy(p, r.name, 8);
        p += n;
    } else {
        p = csvname(p, records::nameof(r));
    }
    *p++ = ',';
    p = digits::decimal(p, r.age);
    *p++ = ',';
    if (std::isfinite(r.bs)) {
        p = shortest(p, end, r.bs);
    } else {
        p = nonfinite(p, r.bs);
    }
    if (crlf) *p++ = '\r';
    *p++ = '\n';
    return p;
}

namespace {

// A name's JSON string, without its quotes: a quote and a backslash after
// a backslash, the controls as \u00XX, what is no text escaped (escapes.hpp).
char* jsonname(char* p, std::string_view name) {
    return escapes::carry(p, name, [](unsigned char ch, char* to) {
        if (ch == '"' || ch == '\\') {
            *to++ = '\\';
            *to++ = static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            std::memcpy(to, "\\u00", 4);
            to[4] = hex[ch >> 4];
            to[5] = hex[ch & 15];
            to += 6;
        } else {
            *to++ = static_cast<char>(ch);
        }
        return to;
    });
}

}  // namespace

char* jsonrow(char* p, char* end, const records::employee& r) {
    constexpr std::string_view a = "{\"name\":\"", b = "\",\"age\":", c = ",\"salary\":";
    std::memcpy(p, a.data(), a.size());
    p += a.size();
    if (std::size_t n = shortplain<'"', '\\'>(r)) {
        std::memcpy(p, r.name, 8);
        p += n;
    } else {
        p = jsonname(p, records::nameof(r));
    }
    std::memcpy(p, b.data(), b.size());
    p += b.size();
    p = digits::decimal(p, r.age);
    std::memcpy(p, c.data(), c.size());
    p += c.size();
    if (std::isfinite(r.bs)) {
        p = shortest(p, end, r.bs);
    } else {
        std::memcpy(p, "null", 4);
        p += 4;
    }
    *p++ = '}';
    return p;
}

bool shortdecimal(std::string_view v, float& bs) {
    static constexpr float tens[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
    bool minus = !v.empty() && v[0] == '-';
    v.remove_prefix(minus);
    if (v.empty() || v.size() > 10 || v[0] == '.' || v.back() == '.') return false;
    std::uint32_t m = 0;
    std::size_t point = v.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
        unsigned d = static_cast<unsigned char>(v[i]) - unsigned{'0'};
        if (d > 9) {
            if (v[i] != '.' || point != v.size()) return false;
            point = i;
            continue;
        }
        m = m * 10 + d;
    }
    std::size_t digits = v.size() - (point != v.size());
    std::size_t k = v.size() - point - (point != v.size());
    if (digits > 9) return false;
    float f;
    if (digits <= 7) {
        // m < 10^7 < 2^24 and 10^k are exact floats, and the quotient of two
        // exact floats is the float nearest to it: the decimal read exactly.
        f = static_cast<float>(m) / tens[k];
    } else {
        // m < 10^9 and 10^k are exact doubles, and their quotient is the
        // double nearest to the decimal. Rounded to a float it gives the
        // float nearest to the decimal, as no float's midpoint (a double)
        // lies between the two, unless it is one and not the decimal
        // itself: then the general reading decides. From 10^-9 to 10^9
        // every float is normal.
        static constexpr double dtens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
        double q = static_cast<double>(m) / dtens[k];
        if ((std::bit_cast<std::uint64_t>(q) & 0x1fffffff) == 0x10000000 &&
            std::fma(q, dtens[k], -static_cast<double>(m)) != 0)
            return false;
        f = static_cast<float>(q);
    }
    bs = minus ? -f : f;
    return true;
}

char* csvreader::put(char* o, std::uint32_t c) {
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
bool csvreader::fromutf16(const unsigned char* b, std::size_t n) {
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
bool csvreader::refill() {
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

namespace {

// Whether each of p[0, n) is printable ASCII other than the quote: a byte a
// plain row may hold (its commas are counted apart). Eight at a time.
bool plainbytes(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    auto zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if ((((w - ones * 0x20) & ~w) | w | zero(w ^ (ones * 0x7F)) | zero(w ^ (ones * '"'))) & highs) return false;
    }
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x7F || c == '"') return false;
    }
    return true;
}

}  // namespace

// A plain row at at.p, whole: its bytes before the '\n' (a CR among them,
// as the byte at a time way counts it) no more than rowmax, every one
// printable ASCII, no quote, and two commas.
bool csvreader::plainrow(row& r) {
    std::size_t left = static_cast<std::size_t>(at.e - at.p);
    if (left == 0) return false;  // nothing read yet, or all of it taken
    const char* p = at.p;
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', std::min(left, rowmax + 1)));
    if (!nl) return false;
    const char* end = nl > p && nl[-1] == '\r' ? nl - 1 : nl;
    std::size_t n = static_cast<std::size_t>(end - p);
    const auto* a = static_cast<const char*>(std::memchr(p, ',', n));
    if (!a) return false;
    const auto* b = static_cast<const char*>(std::memchr(a + 1, ',', static_cast<std::size_t>(end - a - 1)));
    if (!b || std::memchr(b + 1, ',', static_cast<std::size_t>(end - b - 1)) || !plainbytes(p, n)) return false;
    r.field[0] = std::string_view(p, static_cast<std::size_t>(a - p));
    r.field[1] = std::string_view(a + 1, static_cast<std::size_t>(b - a - 1));
    r.field[2] = std::string_view(b + 1, static_cast<std::size_t>(end - b - 1));
    r.fields = 3;
    r.line = at.line++;
    at.col = 0;
    at.p = nl + 1;
    return true;
}

bool csvreader::next(row& r) {
    if (!at.whynot.empty() || at.failure) return false;
    if (quick && at.need == 0 && plainrow(r)) return true;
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
        // A line break in a quoted field is the field's, and counts as its
        // other bytes do: the row's own line end does not.
        if ((c != '\n' || s == state::quoted) && ++bytes > rowmax)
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

}  // namespace formats
