// The console's platform-neutral half: output buffering, the cursor's
// position, typed input and its conversions, and the redraw of a lost screen.
#include "console.hpp"

#include "masking.hpp"
#include "namecut.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace con {

namespace {

constexpr std::size_t insize = 64 * 1024;
constexpr std::size_t outsize = 64 * 1024;
// A number is read from at most this many bytes; a longer one does not
// convert.
constexpr std::size_t numbermax = 512;
// A line printed last is kept to be shown again up to this many bytes; a
// prompt is far shorter.
constexpr std::size_t linemax = 256;

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

console::console(backend& b)
    : io(b), out(pages::alloc<char>(outsize)), in(pages::alloc<char>(insize)) {
    io.lost = [this] { again(); };
}

console::~console() {
    io.lost = nullptr;
    flush();
}

// ---- output --------------------------------------------------------------

void console::gotoxy(int x, int y) {
    pos.x = static_cast<std::int16_t>(x);
    pos.y = static_cast<std::int16_t>(y);
    if (io.screen()) {
        flush();
        tellwait();
        io.moveto(pos.x, pos.y);
    }
    moved();
}

void console::clear() {
    if (io.screen()) {
        flush();
        tellwait();
        io.blank();
    }
    moved();
}

coord console::window() const {
    int cols = 0, rows = 0;
    if (!io.screen() || !io.window(cols, rows) || cols <= 0 || rows <= 0) return {80, 25};
    return {static_cast<std::int16_t>(std::min(cols, 32767)),
            static_cast<std::int16_t>(std::min(rows, 32767))};
}

// The cursor is somewhere new: no line of text leads up to it.
void console::moved() {
    redraw = nullptr;
    line.clear();
    longline = false;
}

// A block of half the buffer or more is not copied: what is buffered goes
// out first, then the block as it is.
void console::print(std::string_view s) {
    printed(s);
    if (s.size() >= outsize / 2) {
        flush();
        tellwait();
        io.write(s.data(), s.size());
        return;
    }
    if (used + s.size() > outsize) flush();
    std::memcpy(out.get() + used, s.data(), s.size());
    used += s.size();
}

// Masked text is never longer than s. It is masked whole, so that no
// character is cut in two and taken for two stray bytes.
void console::show(std::string_view s) {
    if (s.size() > outsize - used) flush();
    if (s.size() > outsize) {
        std::string masked(s.size(), '\0');
        masked.resize(static_cast<std::size_t>(masking::mask(masked.data(), s) - masked.data()));
        print(masked);
        return;
    }
    char* from = out.get() + used;
    char* to = masking::mask(from, s);
    printed({from, static_cast<std::size_t>(to - from)});
    used += static_cast<std::size_t>(to - from);
}

void console::printed(std::string_view s) {
    redraw = nullptr;
    if (s.empty()) return;
    typed.clear();
    if (fresh) {
        fresh = false;
        line.clear();
        longline = false;
    }
    std::size_t nl = s.rfind('\n');
    if (nl != std::string_view::npos) {
        s.remove_prefix(nl + 1);
        line.clear();
        longline = false;
    }
    if (longline) return;
    if (line.size() + s.size() > linemax) {
        line.clear();
        longline = true;
        return;
    }
    line.append(s);
}

// The values taken, one blank after each: white space as typed (a line's
// end, several blanks) shows as one blank, and none leads.
static std::string shownvalues(std::string_view typed) {
    std::string v;
    bool gap = false;
    for (char c : typed) {
        if (space(c)) {
            gap = !v.empty();
            continue;
        }
        if (gap) v += ' ';
        gap = false;
        v += c;
    }
    if (gap) v += ' ';
    return v;
}

// Only the backend's waits call it, with nothing left unwritten in out.
// Typed text the terminal still holds was never shown after the prompt
// drawn below, so it goes; what the program has taken is shown.
void console::again() {
    io.dropqueued();
    if (redraw) {
        redraw(*this);
    } else {
        std::string prompt = line;
        std::string values = shownvalues(typed);
        fresh = false;
        if (!prompt.empty() || !values.empty()) {
            print("\n");
            print(prompt);
            show(values);
        }
    }
    flush();
}

void console::rawflush() {
    if (used == 0) return;
    io.write(out.get(), used);
    used = 0;
}

// The cursor is at the start of a line when nothing has been printed on it
// since a line break, or the terminal has echoed one since.
void console::note(std::string_view s) {
    rawflush();
    if (!fresh && (!line.empty() || longline)) {
        io.write("\n", 1);
        line.clear();
        longline = false;
    }
    noted = s.size();
    io.write(s.data(), s.size());
}

void console::unnote() {
    if (noted == 0) return;
    // The note's width of blanks between two carriage returns.
    std::string blank(noted + 2, ' ');
    blank.front() = blank.back() = '\r';
    noted = 0;
    rawflush();
    io.write(blank.data(), blank.size());
}

void console::flush() {
    if (used == 0) return;
    tellwait();
    io.write(out.get(), used);
    used = 0;
}

// What has been written is on the screen before the program waits for input.
// While input is already at hand, output stays in the buffer and goes out in
// large blocks. A key from a keyboard is always waited for.
void console::flushbeforewait() {
    if (io.keyboard() || !io.ready()) flush();
}

// ---- input buffer --------------------------------------------------------

bool console::fill() {
    if (ended) return false;
    if (head == tail) {
        head = tail = 0;
    } else if (tail == insize) {
        std::memmove(in.get(), in.get() + head, tail - head);
        tail -= head;
        head = 0;
    }
    if (tail == insize) return false;
    flushbeforewait();
    tellwait();
    std::size_t n = io.read(in.get() + tail, insize - tail);
    if (n == 0) {
        ended = true;
        return false;
    }
    tail += n;
    // A line typed in the terminal's line editing is echoed with its end.
    if (io.keyboard() && in[tail - 1] == '\n') fresh = true;
    return true;
}

int console::peek() {
    if (head == tail && !fill()) return end;
    return static_cast<unsigned char>(in[head]);
}

void console::take(std::size_t n) {
    if (n == 0) return;
    if (typed.size() + n <= linemax) typed.append(in.get() + head, n);
    head += n;
    midline = in[head - 1] != '\n';
}

bool console::skipspace() {
    for (;;) {
        if (head == tail && !fill()) return false;
        std::size_t i = head;
        while (i < tail && space(in[i])) ++i;
        take(i - head);
        if (head < tail) return true;
    }
}

// One byte past numbermax is looked at, to tell a token that just fits from a
// longer one.
std::string_view console::token() {
    for (;;) {
        std::size_t limit = std::min(tail, head + numbermax + 1);
        std::size_t i = head;
        while (i < limit && !space(in[i])) ++i;
        if (i < limit || i - head > numbermax || !fill()) return {in.get() + head, i - head};
    }
}

void console::tellwait() {
    if (waiting) waiting();
}

void console::discard() {
    if (io.keyboard()) {
        head = tail = 0;
        midline = false;
        io.dropqueued();
        return;
    }
    // Scripted input: drop what is left of a line that has been read in part.
    while (midline) {
        if (head == tail && !fill()) return;
        auto* nl = static_cast<char*>(std::memchr(in.get() + head, '\n', tail - head));
        take(nl ? static_cast<std::size_t>(nl - in.get()) + 1 - head : tail - head);
    }
}

// ---- keys ----------------------------------------------------------------

// Without a keyboard a key is a line: its first byte, or '\n' when it is empty.
int console::linekey() {
    int c = peek();
    if (c == end) return end;
    midline = true;
    discard();
    return c;
}

// A line key that is already read ahead needs no wait, so nothing need be
// written before it is taken: output piles up in the buffer until more input
// has to be read. The end of input is lasting: once a read has met it, from a
// keyboard as from a pipe, every later read meets it too.
int console::getch() {
    if (ended) return end;
    if (!io.keyboard()) return linekey();
    flushbeforewait();
    tellwait();
    int c = io.key();
    if (c == end) ended = true;
    return c;
}

int console::getche() {
    int c = getch();
    // Only printable keys are echoed: a control key or half of a multibyte
    // character must not reach the terminal as it is.
    if (c != end && c >= 0x20 && c < 0x7f) {
        char ch = static_cast<char>(c);
        print({&ch, 1});
    }
    // What is printed next is a prompt of its own, drawn again as itself.
    fresh = true;
    return c;
}

// ---- formatted reads -----------------------------------------------------

parsed console::word(char* dst, std::size_t cap) {
    if (!skipspace()) return parsed::end;
    std::memset(dst, 0, cap);
    std::size_t n = 0;
    bool more = false;
    char first = 0;  // the first byte that did not fit
    for (;;) {
        if (head == tail && !fill()) break;
        std::size_t i = head;
        for (; i < tail && !space(in[i]); ++i) {
            if (n + 1 < cap) {
                dst[n++] = in[i];
            } else if (!more) {
                more = true;
                first = in[i];
            }
        }
        bool stop = i < tail;
        take(i - head);
        if (stop) break;
    }
    if (more) {
        // Never keep half a character (namecut.hpp); n is cap - 1.
        dst[n] = first;
        std::size_t k = namecut::kept({dst, n + 1}, n);
        std::memset(dst + k, 0, cap - k);
    }
    // A zero byte typed inside the word ends the name there: nothing after it
    // may reach the file behind the name's end.
    std::size_t z = ::strnlen(dst, cap);
    std::memset(dst + z, 0, cap - z);
    return parsed::value;
}

parsed console::integer(std::int32_t& v) {
    if (!skipspace()) return parsed::end;
    std::string_view t = token();
    midline = true;  // looked at: a discard drops it, converted or not
    const char* b = t.data();
    const char* e = b + t.size();
    if (b < e && *b == '+') {
        ++b;
        if (b < e && *b == '-') return parsed::none;
    }
    std::int32_t x;
    auto r = std::from_chars(b, e, x);
    if (r.ec != std::errc{}) return parsed::none;
    if (t.size() > numbermax && r.ptr == e) return parsed::none;
    take(static_cast<std::size_t>(r.ptr - t.data()));
    v = x;
    return parsed::value;
}

// A NaN as C reads one, [+-]nan or [+-]nan(chars), the case of the letters
// free, with its bits worked out here: the C libraries differ in them. It is
// quiet, its sign as typed, and its payload the chars read as a C integer
// (decimal, 0x hex or 0 octal) where that is all of them and fits the 22
// bits a quiet float NaN has for it, else 0. Null when text has none.
static const char* readnan(const char* text, float& x) {
    const char* p = text;
    bool minus = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(p[0]) != 'n' || lower(p[1]) != 'a' || lower(p[2]) != 'n') return nullptr;
    p += 3;
    std::uint32_t payload = 0;
    if (*p == '(') {
        const char* q = p + 1;
        while ((*q >= '0' && *q <= '9') || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_') ++q;
        if (*q == ')') {
            std::string_view chars(p + 1, static_cast<std::size_t>(q - p - 1));
            int base = 10;
            if (chars.size() > 1 && chars[0] == '0' && lower(chars[1]) == 'x') {
                base = 16;
                chars.remove_prefix(2);
            } else if (chars.size() > 1 && chars[0] == '0') {
                base = 8;
            }
            std::uint32_t n = 0;
            auto r = std::from_chars(chars.data(), chars.data() + chars.size(), n, base);
            if (!chars.empty() && r.ec == std::errc{} && r.ptr == chars.data() + chars.size() &&
                n <= 0x3fffff)
                payload = n;
            p = q + 1;
        }
    }
    std::uint32_t bits = (minus ? 0x80000000u : 0u) | 0x7fc00000u | payload;
    std::memcpy(&x, &bits, sizeof x);
    return p;
}

parsed console::number(float& v) {
    if (!skipspace()) return parsed::end;
    std::string_view t = token();
    midline = true;  // looked at: a discard drops it, converted or not
    char text[numbermax + 2];
    std::memcpy(text, t.data(), t.size());
    text[t.size()] = 0;
    char* stop;
    errno = 0;
    float x;
    if (const char* end = readnan(text, x)) {
        take(static_cast<std::size_t>(end - text));
        v = x;
        return parsed::value;
    }
    x = std::strtof(text, &stop);
    if (stop == text) return parsed::none;
    if (errno == ERANGE && std::isinf(x)) return parsed::none;
    if (t.size() > numbermax && stop == text + t.size()) return parsed::none;
    take(static_cast<std::size_t>(stop - text));
    v = x;
    return parsed::value;
}

}  // namespace con
