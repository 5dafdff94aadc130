// The console's reads over scripted input, as when standard input is a pipe:
// words cut at a character boundary, integers and numbers, the end of input,
// discarding and line-based keys. Every case also runs with the input
// arriving a byte or a few bytes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console.hpp"
#include "lineread.hpp"
#include "masking.hpp"
#include "records.hpp"
#include "scripted.hpp"

namespace {

using con::parsed;
using testing_support::scripted;

constexpr std::size_t chunks[] = {1 << 20, 1, 3};

struct reader {
    explicit reader(const std::string& in, std::size_t chunk) : io(in, chunk), c(io) {}
    scripted io;
    con::console c;

    // The next word as the bytes kept, up to the zero byte.
    std::string word() {
        char buf[40];
        if (c.word(buf, sizeof buf) != parsed::value) return "<none>";
        return {buf, ::strnlen(buf, sizeof buf)};
    }
};

std::string show(const std::string& s) {
    std::string r;
    char tmp[8];
    for (unsigned char ch : s) {
        if (ch >= 0x20 && ch < 0x7f) {
            r += static_cast<char>(ch);
        } else {
            std::snprintf(tmp, sizeof tmp, "\\x%02x", ch);
            r += tmp;
        }
    }
    return r;
}

std::string a(std::size_t n) { return std::string(n, 'a'); }

// ---- words ----------------------------------------------------------------

struct wordcase {
    std::string input;
    std::string kept;  // the bytes of the name, then zeros up to 40
    std::string next;  // the word read after it
};

// é, € and 😀 are 2, 3 and 4 bytes long.
const std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac", e4 = "\xf0\x9f\x98\x80";

const wordcase wordcases[] = {
    {"Ann", "Ann", "<none>"},
    {" \n\t\r\v\f Ann\nBob", "Ann", "Bob"},
    {a(39) + " z", a(39), "z"},
    {a(40) + " z", a(39), "z"},
    {a(300) + "\nz", a(39), "z"},
    {a(70000) + " z", a(39), "z"},  // longer than the input buffer
    // a character that ends exactly at byte 39 is kept, one that would end
    // after it is left out whole
    {a(37) + e2 + " z", a(37) + e2, "z"},
    {a(38) + e2 + " z", a(38), "z"},
    {a(36) + e3 + " z", a(36) + e3, "z"},
    {a(37) + e3 + " z", a(37), "z"},
    {a(38) + e3 + " z", a(38), "z"},
    {a(35) + e4 + " z", a(35) + e4, "z"},
    {a(36) + e4 + " z", a(36), "z"},
    {a(37) + e4 + " z", a(37), "z"},
    {a(38) + e4 + " z", a(38), "z"},
    {a(38) + e2 + e2 + e2 + " z", a(38), "z"},
    {e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + " z",
     e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3, "z"},
    // not UTF-8: cut where the field ends, dropping no byte before the cut
    {a(39) + "\x80\x80 z", a(39), "z"},
    {a(38) + "b\x80 z", a(38) + "b", "z"},
    {a(37) + e2 + "\x80 z", a(37) + e2, "z"},
    {a(35) + "\x80\x80\x80\x80\x80\x80 z", a(35) + "\x80\x80\x80\x80", "z"},
    {"\xff\xfe\x80 z", "\xff\xfe\x80", "z"},
};

TEST(ConsoleWord, CutsAtACharacterBoundaryAndConsumesTheWholeWord) {
    for (std::size_t chunk : chunks) {
        for (const auto& w : wordcases) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ": " + show(w.input.substr(0, 60)));
            reader r(w.input, chunk);
            char buf[40];
            std::memset(buf, '#', sizeof buf);
            ASSERT_EQ(r.c.word(buf, sizeof buf), parsed::value);
            std::string expect = w.kept + std::string(40 - w.kept.size(), '\0');
            EXPECT_EQ(show(std::string(buf, sizeof buf)), show(expect));
            EXPECT_EQ(r.word(), w.next);
        }
    }
}

TEST(ConsoleWord, ZeroPadsWhateverTheFieldHeld) {
    reader r("Bo", 1 << 20);
    char buf[40];
    std::memset(buf, 'X', sizeof buf);
    ASSERT_EQ(r.c.word(buf, sizeof buf), parsed::value);
    EXPECT_EQ(std::string(buf, sizeof buf), "Bo" + std::string(38, '\0'));
}

// ---- integers and numbers -------------------------------------------------

struct intcase {
    std::string input;
    parsed result;
    std::int32_t value;
    std::string next;  // the word read after it
};

const intcase intcases[] = {
    {"42", parsed::value, 42, "<none>"},
    {"  \n\t-17 x", parsed::value, -17, "x"},
    {"+5 x", parsed::value, 5, "x"},
    {"007", parsed::value, 7, "<none>"},
    {"-0", parsed::value, 0, "<none>"},
    {"2147483647", parsed::value, INT32_MAX, "<none>"},
    {"-2147483648", parsed::value, INT32_MIN, "<none>"},
    {"2147483648", parsed::none, 0, "2147483648"},
    {"-2147483649", parsed::none, 0, "-2147483649"},
    {"99999999999999999999", parsed::none, 0, "99999999999999999999"},
    {"+-1", parsed::none, 0, "+-1"},
    {"-+1", parsed::none, 0, "-+1"},
    {"++1", parsed::none, 0, "++1"},
    {"--1", parsed::none, 0, "--1"},
    {"+", parsed::none, 0, "+"},
    {"- 1", parsed::none, 0, "-"},
    {"12abc", parsed::value, 12, "abc"},
    {"1.5", parsed::value, 1, ".5"},
    {"0x10", parsed::value, 0, "x10"},
    {"1e3", parsed::value, 1, "e3"},
    {"abc 5", parsed::none, 0, "abc"},
    {"", parsed::end, 0, "<none>"},
    {" \n \n\t", parsed::end, 0, "<none>"},
    // a number is read from at most 512 bytes
    {std::string(511, '0') + "7 x", parsed::value, 7, "x"},
    {std::string(512, '0') + "7 x", parsed::none, 0, std::string(39, '0')},
    {std::string(600, '0') + "7 x", parsed::none, 0, std::string(39, '0')},
    {"1" + std::string(600, 'b'), parsed::value, 1, std::string(39, 'b')},
};

TEST(ConsoleInteger, TakesASignAndDecimalDigitsThatFit32Bits) {
    for (std::size_t chunk : chunks) {
        for (const auto& t : intcases) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ": " + show(t.input.substr(0, 60)));
            reader r(t.input, chunk);
            std::int32_t v = 12345;
            ASSERT_EQ(r.c.integer(v), t.result);
            EXPECT_EQ(v, t.result == parsed::value ? t.value : 12345);
            EXPECT_EQ(r.word(), t.next);
        }
    }
}

struct numcase {
    std::string input;
    parsed result;
    float value;
    std::string next;
};

const numcase numcases[] = {
    {"1200", parsed::value, 1200.0f, "<none>"},
    {"950.5 x", parsed::value, 950.5f, "x"},
    {" \n-3.25", parsed::value, -3.25f, "<none>"},
    {"+2", parsed::value, 2.0f, "<none>"},
    {"1e3", parsed::value, 1000.0f, "<none>"},
    {"1.5E-3", parsed::value, 1.5e-3f, "<none>"},
    {".5", parsed::value, 0.5f, "<none>"},
    {"5.", parsed::value, 5.0f, "<none>"},
    {"1200.456", parsed::value, 1200.456f, "<none>"},
    {"-0", parsed::value, -0.0f, "<none>"},
    {"inf", parsed::value, INFINITY, "<none>"},
    {"-Infinity", parsed::value, -INFINITY, "<none>"},
    {"nan", parsed::value, NAN, "<none>"},
    {"-nan", parsed::value, -NAN, "<none>"},
    {"nan(0x7f)", parsed::value, NAN, "<none>"},
    {"0x1p4", parsed::value, 16.0f, "<none>"},
    {"-0x1.8p1", parsed::value, -3.0f, "<none>"},
    {"3.4028234e38", parsed::value, FLT_MAX, "<none>"},
    {"1e-40", parsed::value, 1e-40f, "<none>"},  // a denormal
    {"1e-50", parsed::value, 0.0f, "<none>"},    // too small: it is 0, as in C
    {"1e39", parsed::none, 0, "1e39"},
    {"-1e39", parsed::none, 0, "-1e39"},
    {"3.5e38", parsed::none, 0, "3.5e38"},
    {"1" + std::string(60, '0'), parsed::none, 0, "1" + std::string(38, '0')},
    {"12abc", parsed::value, 12.0f, "abc"},
    {"1e", parsed::value, 1.0f, "e"},
    {"1e+", parsed::value, 1.0f, "e+"},
    {"0x", parsed::value, 0.0f, "x"},
    {"infx", parsed::value, INFINITY, "x"},
    {"nanny", parsed::value, NAN, "ny"},
    {"abc", parsed::none, 0, "abc"},
    {"+-1", parsed::none, 0, "+-1"},
    {".", parsed::none, 0, "."},
    {"-", parsed::none, 0, "-"},
    {"", parsed::end, 0, "<none>"},
    {"\n\n  ", parsed::end, 0, "<none>"},
    // a number is read from at most 512 bytes
    {std::string(511, '0') + "7 x", parsed::value, 7.0f, "x"},
    {std::string(512, '0') + "7 x", parsed::none, 0, std::string(39, '0')},
    {"0." + std::string(508, '0') + "5 x", parsed::value, 0.0f, "x"},
    {"0." + std::string(600, '0') + "5 x", parsed::none, 0, "0." + std::string(37, '0')},
    {"2" + std::string(600, 'b'), parsed::value, 2.0f, std::string(39, 'b')},
};

bool same(float x, float y) {
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) && std::isnan(y) && std::signbit(x) == std::signbit(y);
    return x == y && std::signbit(x) == std::signbit(y);
}

TEST(ConsoleNumber, TakesWhatAFloatConversionTakesShortOfOverflow) {
    for (std::size_t chunk : chunks) {
        for (const auto& t : numcases) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ": " + show(t.input.substr(0, 60)));
            reader r(t.input, chunk);
            float v = 12345.0f;
            ASSERT_EQ(r.c.number(v), t.result);
            float expect = t.result == parsed::value ? t.value : 12345.0f;
            EXPECT_TRUE(same(v, expect)) << v << " instead of " << expect;
            EXPECT_EQ(r.word(), t.next);
        }
    }
}

// A NaN typed is stored with the same bytes whatever the platform's C
// library makes of it: quiet, its sign as typed, the payload in parentheses
// where it is a whole number that fits.
TEST(ConsoleNumber, ANanHasTheSameBitsOnEveryPlatform) {
    struct nancase {
        std::string input;
        std::uint32_t bits;
        std::string next;
    };
    const nancase cases[] = {
        {"nan", 0x7fc00000, "<none>"},         {"-NaN", 0xffc00000, "<none>"},
        {"nan(123)", 0x7fc0007b, "<none>"},    {"-nan(123)", 0xffc0007b, "<none>"},
        {"+nan(0x7B)", 0x7fc0007b, "<none>"},  {"NAN(017)", 0x7fc0000f, "<none>"},
        {"nan(4194303)", 0x7fffffff, "<none>"}, {"nan(4194304)", 0x7fc00000, "<none>"},
        {"nan(99999999999999999999)", 0x7fc00000, "<none>"},
        {"nan(abc)", 0x7fc00000, "<none>"},    {"nan()", 0x7fc00000, "<none>"},
        {"nan(0)", 0x7fc00000, "<none>"},      {"nan(08)", 0x7fc00000, "<none>"},
        {"nan(1_2)", 0x7fc00000, "<none>"},
        // no closing parenthesis: the nan alone is taken
        {"nan(12", 0x7fc00000, "(12"},         {"nan(1 2)", 0x7fc00000, "(1"},
        {"nanny", 0x7fc00000, "ny"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.input);
        reader r(t.input, 1 << 20);
        float v = 0;
        ASSERT_EQ(r.c.number(v), parsed::value);
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        EXPECT_EQ(bits, t.bits) << std::hex << bits;
        EXPECT_EQ(r.word(), t.next);
    }
}

// A read of a typed line on the Windows console: Ctrl-C cuts it short with
// ERROR_OPERATION_ABORTED, whether the read then succeeds with nothing or
// fails, and that is never the end of input.
TEST(ConsoleLineRead, CtrlCIsToldFromTheEndOfInput) {
    constexpr unsigned long aborted = 995, broken = 109;
    struct readcase {
        const char* label;
        bool ok;
        unsigned long got;
        unsigned first;
        unsigned long error;
        con::lineread is;
    };
    const readcase cases[] = {
        {"a line", true, 4, 'A', 0, con::lineread::text},
        {"a line, an old error left", true, 4, 'A', aborted, con::lineread::text},
        {"Ctrl-C, read succeeds empty", true, 0, 0, aborted, con::lineread::interrupted},
        {"Ctrl-C, read fails", false, 0, 0, aborted, con::lineread::interrupted},
        {"nothing more", true, 0, 0, 0, con::lineread::ended},
        {"read fails", false, 0, 0, broken, con::lineread::ended},
        {"Ctrl-Z opening the line", true, 3, 0x1A, 0, con::lineread::ended},
    };
    for (const auto& c : cases)
        EXPECT_EQ(con::outcome(c.ok, c.got, c.first, c.error, aborted), c.is) << c.label;
}

// ---- end of input ---------------------------------------------------------

TEST(ConsoleEnd, EveryReadReportsTheEndOfInput) {
    using readfn = std::function<bool(con::console&)>;  // true when it saw the end
    struct {
        const char* name;
        readfn read;
    } reads[] = {
        {"word", [](con::console& c) { char b[40]; return c.word(b, sizeof b) == parsed::end; }},
        {"integer", [](con::console& c) { std::int32_t v; return c.integer(v) == parsed::end; }},
        {"number", [](con::console& c) { float v; return c.number(v) == parsed::end; }},
        {"getch", [](con::console& c) { return c.getch() == con::end; }},
        {"getche", [](con::console& c) { return c.getche() == con::end; }},
    };
    for (std::size_t chunk : chunks) {
        for (const auto& rd : reads) {
            for (const char* in : {"", "  \n\t", "7"}) {
                SCOPED_TRACE(std::string(rd.name) + " after \"" + show(in) + "\", chunk " +
                             std::to_string(chunk));
                reader r(in, chunk);
                if (*in == '7') {
                    std::int32_t v;
                    ASSERT_EQ(r.c.integer(v), parsed::value);
                }
                if (rd.name == std::string("getch") || rd.name == std::string("getche")) {
                    // a key is a line: white space is no key, the empty
                    // line is '\n', so only a read with nothing left ends
                    if (*in == ' ') continue;
                }
                EXPECT_TRUE(rd.read(r.c));
                EXPECT_TRUE(rd.read(r.c));  // and again: the end stays
                EXPECT_EQ(r.io.output, "");
            }
        }
    }
}

// ---- discarding and keys --------------------------------------------------

struct discardcase {
    const char* name;
    std::string input;
    std::function<void(reader&)> before;  // the reads before the discard
    std::string next;                     // the word after the discard
};

const discardcase discardcases[] = {
    {"nothing read", "abc def\nghi", [](reader&) {}, "abc"},
    {"a word of the line", "abc def ghi\njkl", [](reader& r) { r.word(); }, "jkl"},
    {"the last word of the line", "abc\njkl", [](reader& r) { r.word(); }, "jkl"},
    {"the last word, then blanks", "abc  \t \njkl", [](reader& r) { r.word(); }, "jkl"},
    {"a number, leaving letters", "12abc\njkl",
     [](reader& r) { std::int32_t v; r.c.integer(v); }, "jkl"},
    {"a whole line, then the next line's start", "abc\n  def ghi\njkl",
     [](reader& r) { r.word(); r.word(); }, "jkl"},
    {"a key", "xyz\njkl", [](reader& r) { r.c.getch(); }, "jkl"},
    // The text a number did not convert from was looked at: it is dropped,
    // as the rest of any line that has been read.
    {"an integer that does not convert", "abc def\njkl",
     [](reader& r) { std::int32_t v; r.c.integer(v); }, "jkl"},
    {"a number that does not convert", "abc\njkl",
     [](reader& r) { float v; r.c.number(v); }, "jkl"},
    {"a number after blank lines that does not convert", "\n\nabc\njkl",
     [](reader& r) { float v; r.c.number(v); }, "jkl"},
    {"a line with no newline", "abc def", [](reader& r) { r.word(); }, "<none>"},
};

TEST(ConsoleDiscard, DropsOnlyTheRestOfAPartlyReadLine) {
    for (std::size_t chunk : chunks) {
        for (const auto& d : discardcases) {
            SCOPED_TRACE(std::string(d.name) + ", chunk " + std::to_string(chunk));
            reader r(d.input, chunk);
            d.before(r);
            r.c.discard();
            EXPECT_EQ(r.word(), d.next);
        }
    }
}

TEST(ConsoleDiscard, TwiceDropsNoMore) {
    reader r("abc def\nghi\njkl\n", 1 << 20);
    r.word();
    r.c.discard();
    r.c.discard();
    EXPECT_EQ(r.word(), "ghi");
}

// Without a keyboard, a key is the first byte of the next line, '\n' for an
// empty one; the rest of the line goes with it.
TEST(ConsoleKeys, AKeyIsALine) {
    struct {
        std::string input;
        std::vector<int> keys;
    } cases[] = {
        {"1\n", {'1', con::end}},
        {"1", {'1', con::end}},
        {"yes please\nn\n", {'y', 'n', con::end}},
        {"\n\nx", {'\n', '\n', 'x', con::end}},
        {" y\n", {' ', con::end}},
        {"\x1b[A\n5\n", {0x1b, '5', con::end}},
        {"\xc3\xa9\n", {0xc3, con::end}},
    };
    for (std::size_t chunk : chunks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(show(c.input) + ", chunk " + std::to_string(chunk));
            for (bool echo : {false, true}) {
                reader r(c.input, chunk);
                std::vector<int> keys;
                std::string echoed;
                for (int k = 0; k != con::end;) {
                    k = echo ? r.c.getche() : r.c.getch();
                    keys.push_back(k);
                    if (k >= 0x20 && k < 0x7f) echoed += static_cast<char>(k);
                }
                EXPECT_EQ(keys, c.keys);
                r.c.flush();
                // getche shows printable keys only; getch shows nothing
                EXPECT_EQ(show(r.io.output), echo ? show(echoed) : "");
            }
        }
    }
}

TEST(ConsoleKeys, AKeyAfterAPartReadLineTakesTheNextLine) {
    reader r("Ann 30\ny\n", 1);
    EXPECT_EQ(r.word(), "Ann");
    r.c.discard();
    EXPECT_EQ(r.c.getch(), 'y');
}

// With a keyboard, keys are single presses from the backend, and a discard
// drops all the typed input the console holds and what the terminal queued.
class keyboardlike final : public con::backend {
public:
    keyboardlike(std::string typed, std::string keys) : typed(std::move(typed)), keys(std::move(keys)) {}
    // a line at a time, as a terminal hands over typed input; text typed
    // without a line break as Ctrl-D hands it over
    std::size_t read(char* buf, std::size_t n) override {
        std::size_t nl = typed.find('\n');
        n = std::min({n, typed.size(), nl == std::string::npos ? typed.size() : nl + 1});
        std::memcpy(buf, typed.data(), n);
        typed.erase(0, n);
        return n;
    }
    int key() override {
        if (keys.empty()) return con::end;
        int k = static_cast<unsigned char>(keys[0]);
        keys.erase(0, 1);
        return k;
    }
    void write(const char* buf, std::size_t n) override { output.append(buf, n); }
    void moveto(int, int) override {}
    void blank() override {}
    bool keyboard() const override { return true; }
    bool screen() const override { return false; }
    void dropqueued() override {
        ++drops;
        typed = typed.substr(typed.find('|') + 1);  // what was queued up to '|'
    }

    std::string typed, keys, output;
    int drops = 0;
};

// A key prompt echoes a printable key and nothing else: no control byte, no
// DEL (what Backspace sends), no byte of a multibyte character.
TEST(ConsoleKeys, OnlyPrintableKeysAreEchoed) {
    std::string all, printable;
    for (int k = 1; k < 256; ++k) {
        all += static_cast<char>(k);
        if (k >= ' ' && k <= '~') printable += static_cast<char>(k);
    }
    all += '\0';
    keyboardlike io("", all);
    {
        con::console c(io);
        for (unsigned char k : all) EXPECT_EQ(c.getche(), k);
        EXPECT_EQ(c.getche(), con::end);
    }
    EXPECT_EQ(show(io.output), show(printable));
}

TEST(ConsoleDiscard, WithAKeyboardDropsAllThatIsHeld) {
    keyboardlike io("abc def\nghi\n|jkl\n", "yn");
    con::console c(io);
    char buf[40];
    ASSERT_EQ(c.word(buf, sizeof buf), parsed::value);
    EXPECT_STREQ(buf, "abc");
    c.discard();
    EXPECT_EQ(io.drops, 1);
    ASSERT_EQ(c.word(buf, sizeof buf), parsed::value);
    EXPECT_STREQ(buf, "jkl");
    EXPECT_EQ(c.getch(), 'y');
    EXPECT_EQ(c.getche(), 'n');
    EXPECT_EQ(c.getch(), con::end);
}

// ---- output ---------------------------------------------------------------

TEST(ConsoleOutput, ControlBytesFromOutsideShowAsQuestionMarks) {
    scripted io("");
    {
        con::console c(io);
        c.print("\n");
        c.show(std::string("A\x01" "B\x1b[2J\x7f\x1f\x00z\xc3\xa9", 13));
        c.gotoxy(30, 24);  // no screen: nothing is sent
        c.clear();
        EXPECT_EQ(c.at().x, 30);
        EXPECT_EQ(c.at().y, 24);
    }
    EXPECT_EQ(io.output, "\nA?B?[2J???z\xc3\xa9");
}

// C1 controls, and bytes that a terminal may take for them, show as '?';
// every other byte, valid UTF-8 or not, shows as stored.
TEST(ConsoleOutput, MaskingDecodesUtf8AndMasksC1Controls) {
    struct {
        std::string stored, shown;
    } cases[] = {
        {"\xc2\x80", "?"},                       // U+0080
        {"\xc2\x9b" "2J", "?2J"},                // U+009B, the C1 CSI
        {"\xc2\x9f", "?"},                       // U+009F
        {"\xc2\xa0\xc3\xa9", "?\xc3\xa9"},   // U+00A0, white space a name may not hold; U+00E9
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a?b?"},  // the line and paragraph separators
        {"\xe3\x80\x80\xe1\x9a\x80", "??"},      // U+3000, U+1680: white space of other scripts
        {"\xe2\x80\x8b", "\xe2\x80\x8b"},        // U+200B, no white space
        {"\xe5\xad\x97", "\xe5\xad\x97"},        // a character with 0x97 inside it
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\x9b" "2J", "?2J"},                     // a lone 0x9B
        {"a\x80\x9f\xa0\xbf", "a??\xa0\xbf"},   // stray continuation bytes
        {"\xe5\x97", "\xe5?"},                   // cut short: 0x97 is on its own
        {"\xe5\xad", "\xe5\xad"},
        {"\xc0\x9b", "\xc0?"},                   // overlong forms
        {"\xe0\x80\x9b", "\xe0??"},
        {"\xf0\x80\x80\x9b", "\xf0???"},
        {"\xed\xa0\x80", "\xed\xa0?"},          // a surrogate
        {"\xf4\x90\x80\x80", "\xf4???"},        // past U+10FFFF
        {"\xff\xfe\xf8", "\xff\xfe\xf8"},
        {"\xc2", "\xc2"},
        {"\x1b[2J\x7f", "?[2J?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.stored));
        char out[64];
        char* e = masking::mask(out, c.stored);
        EXPECT_EQ(show(std::string(out, e)), show(c.shown));
    }
    // Decoding stops at the end of the text: in a 40-byte name with no zero,
    // a character begun in the last byte is not completed by the age that
    // follows it in the record.
    std::string rec = a(39) + "\xc2\x85";
    char out[64];
    char* e = masking::mask(out, std::string_view(rec).substr(0, 40));
    EXPECT_EQ(show(std::string(out, e)), show(a(39) + "\xc2"));
}

// Once a read has met the end of input, from a keyboard too, every later
// read meets it: a key read does not go back to the keyboard.
TEST(ConsoleEnd, TheEndOfInputIsLastingForEveryKindOfRead) {
    keyboardlike io("Ann 30 1200", "yy");
    con::console c(io);
    records::employee e{};
    ASSERT_EQ(c.word(e.name, sizeof e.name), parsed::value);
    ASSERT_EQ(c.integer(e.age), parsed::value);
    ASSERT_EQ(c.number(e.bs), parsed::value);  // looks past 1200 and meets the end
    EXPECT_EQ(e.bs, 1200.0f);
    EXPECT_EQ(c.getche(), con::end);
    EXPECT_EQ(io.keys, "yy");  // none taken
    c.discard();
    EXPECT_EQ(c.word(e.name, sizeof e.name), parsed::end);

    // The end met at a key read lasts for a word read.
    keyboardlike k("Bob\n", "");
    con::console d(k);
    EXPECT_EQ(d.getch(), con::end);
    EXPECT_EQ(d.word(e.name, sizeof e.name), parsed::end);
}

// When the screen has been lost while a read waits, the console shows again
// what was registered for it, or else the line the cursor is on.
class losing final : public testing_support::piped {
public:
    explicit losing(int times) : times(times) {}
    std::size_t read(char*, std::size_t) override {
        for (int i = 0; i < times; ++i) lost();
        return 0;
    }
    int times;
};

void menulike(con::console& c) {
    c.clear();
    c.print("MENU: ");
    c.redrawwith(menulike);
}

TEST(ConsoleRedraw, ThePromptOrTheRegisteredScreenIsShownAgain) {
    struct {
        const char* label;
        std::function<void(con::console&)> before;
        std::string shown;  // the output after the read
    } cases[] = {
        {"a prompt", [](con::console& c) { c.print("\nEnter name: "); }, "\nEnter name: \nEnter name: "},
        {"a prompt in parts, with an echoed key",
         [](con::console& c) {
             c.print("A\nAdd another");
             c.print(" record(y/n) y\nEnter");
             c.print(" age: ");
         },
         "A\nAdd another record(y/n) y\nEnter age: \nEnter age: "},
        {"masked text", [](con::console& c) { c.show("x\x1b"); }, "x?\nx?"},
        {"the registered screen", menulike, "MENU: MENU: "},
        {"printed after registering", [](con::console& c) { menulike(c); c.print("1\nName: "); },
         "MENU: 1\nName: \nName: "},
        {"after a cursor move", [](con::console& c) { c.print("\nabc"); c.gotoxy(1, 1); }, "\nabc"},
        {"a line too long to be a prompt", [](con::console& c) { c.print("\n" + a(300)); },
         "\n" + a(300)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        losing io(1);
        {
            con::console c(io);
            k.before(c);
            char w[40];
            EXPECT_EQ(c.word(w, sizeof w), parsed::end);
        }
        EXPECT_EQ(show(io.output), show(k.shown));
    }
    // Each loss shows it again once.
    losing twice(2);
    {
        con::console c(twice);
        c.print("\nEnter age: ");
        EXPECT_EQ(c.getch(), con::end);
    }
    EXPECT_EQ(twice.output, "\nEnter age: \nEnter age: \nEnter age: ");
}

}  // namespace

// Input handed over in parts, each either at hand (a read returns at once) or
// still to come (a read would wait). Each read notes what had been written by
// then.
class arriving final : public testing_support::piped {
public:
    struct part {
        std::string bytes;
        bool athand;
    };
    explicit arriving(std::vector<part> parts, bool keys = false)
        : parts(std::move(parts)), keys(keys) {}

    std::size_t read(char* buf, std::size_t n) override {
        seen.push_back(output);
        if (next == parts.size()) return 0;
        const std::string& b = parts[next++].bytes;
        n = std::min(n, b.size());
        std::memcpy(buf, b.data(), n);
        return n;
    }
    int key() override {
        seen.push_back(output);
        return next < parts.size() ? static_cast<unsigned char>(parts[next++].bytes[0]) : con::end;
    }
    bool keyboard() const override { return keys; }
    bool ready() override { return next == parts.size() || parts[next].athand; }

    std::vector<part> parts;
    bool keys;
    std::size_t next = 0;
    std::vector<std::string> seen;  // the output at each read
};

// What has been written is out before a read that waits; while input is at
// hand, output stays in the buffer, across reads and keys alike.
TEST(ConsoleOutput, GoesOutBeforeAReadThatWaitsAndWaitsWhileInputIsAtHand) {
    struct outcase {
        const char* label;
        std::vector<arriving::part> parts;
        bool keys;
        std::vector<std::string> seen;
    };
    const outcase cases[] = {
        // the first part holds two keys' lines: the second read is for z
        {"every part at hand", {{"x\ny\n", true}, {"z\n", true}}, false, {"", "", ""}},
        {"each part waited for", {{"x\ny\n", false}, {"z\n", false}}, false, {"A", "ABC", "ABC"}},
        {"the second part waited for", {{"x\ny\n", true}, {"z\n", false}}, false, {"", "ABC", "ABC"}},
        {"keys from a keyboard, always waited for", {{"x", true}, {"y", true}, {"z", true}}, true,
         {"A", "AB", "ABC", "ABC"}},
    };
    for (const outcase& t : cases) {
        SCOPED_TRACE(t.label);
        arriving io(t.parts, t.keys);
        {
            con::console c(io);
            c.print("A");
            EXPECT_EQ(c.getch(), 'x');
            c.print("B");
            EXPECT_EQ(c.getch(), 'y');
            c.print("C");
            EXPECT_EQ(c.getch(), 'z');
            EXPECT_EQ(c.getch(), con::end);
        }
        EXPECT_EQ(io.output, "ABC");
        EXPECT_EQ(io.seen, t.seen);
    }
}

// Large blocks go out as they are, after what was buffered before them, and
// many small prints make few writes.
TEST(ConsoleOutput, KeepsTheOrderOfSmallAndLargePrints) {
    struct counting final : testing_support::piped {
        std::size_t read(char*, std::size_t) override { return 0; }
        void write(const char* buf, std::size_t n) override {
            ++writes;
            output.append(buf, n);
        }
        int writes = 0;
    } io;
    std::string want;
    {
        con::console c(io);
        for (int i = 0; i < 20000; ++i) {
            std::string small = "line " + std::to_string(i) + "\n";
            c.print(small);
            want += small;
            if (i % 5000 == 0) {
                std::string large(40000 + static_cast<std::size_t>(i), static_cast<char>('a' + i / 5000));
                c.print(large);
                want += large;
            }
        }
    }
    EXPECT_EQ(io.output, want);
    EXPECT_LT(io.writes, 20);
}

// plain() is true only where mask() changes nothing, and for every ASCII byte
// exactly then, at every place of a record's name field, with the bytes after
// the name (a zero, or anything) not counted.
TEST(ConsoleOutput, PlainIsTrueExactlyWhenMaskChangesNothing) {
    char field[40];
    char masked[40];
    for (int b = 0; b < 256; ++b) {
        for (std::size_t n = 1; n <= sizeof field; ++n) {
            for (std::size_t at = 0; at < n; at += (n > 9 ? 3 : 1)) {
                std::memset(field, 'a', sizeof field);
                field[at] = static_cast<char>(b);
                if (n < sizeof field) field[n] = static_cast<char>(b == 0 ? 1 : 0);  // after the name
                std::string_view s(field, n);
                masking::mask(masked, s);
                bool same = std::string_view(masked, n) == s;
                if (b < 0x80) {
                    ASSERT_EQ(masking::plain(s), same) << "byte " << b << " at " << at << " of " << n;
                } else {
                    ASSERT_FALSE(masking::plain(s)) << "byte " << b << " at " << at << " of " << n;
                }
            }
        }
    }
}
