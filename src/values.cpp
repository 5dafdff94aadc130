// The command line's strict values and the note of a rounded salary.
#include "values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "escapes.hpp"
#include "formats.hpp"
#include "masking.hpp"
#include "names.hpp"
#include "shortest.hpp"

namespace emp {

using records::employee;

std::string quoted(std::string_view v) {
    bool cut = v.size() > 60;
    if (cut) v = v.substr(0, 60);
    std::string s(v.size(), '\0');
    s.resize(static_cast<std::size_t>(masking::mask(s.data(), v) - s.data()));
    return "'" + s + (cut ? "...'" : "'");
}

namespace {

// "U+00A0 at byte 4 is white space", for the first character of v that a
// name may not hold; empty when there is none.
std::string barredin(std::string_view v) {
    names::flaw f = names::first(v);
    if (f.what == names::barred::no) return {};
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(f.code));
    return std::string(code) + " at byte " + std::to_string(f.at + 1) + " is " +
           std::string(names::called(f.what));
}

// A number as users type it may begin with '+' ("+5"); the rest must be a
// number with no sign of its own.
std::string_view unplussed(std::string_view v) {
    if (v.size() > 1 && v[0] == '+' && v[1] != '+' && v[1] != '-') v.remove_prefix(1);
    return v;
}

std::string badage(std::string_view v, std::int32_t& age) {
    // one or two digits, as nearly every age is, without the general reading
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!v.empty() && v.size() <= 2 && std::all_of(v.begin(), v.end(), digit)) {
        age = v.size() == 1 ? v[0] - '0' : (v[0] - '0') * 10 + (v[1] - '0');
        return {};
    }
    std::string_view n = unplussed(v);
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), age);
    if (n.empty() || ec == std::errc::invalid_argument || p != n.data() + n.size())
        return "a whole decimal number";
    if (ec != std::errc{}) return "out of the range -2147483648 to 2147483647";
    return {};
}

std::string badsalary(std::string_view v, float& bs) {
    std::string_view n = unplussed(v);
    if (formats::shortdecimal(n, bs)) return {};  // nearly every salary, without the general reading
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), bs, std::chars_format::general);
    if (n.empty() || ec == std::errc::invalid_argument || p != n.data() + n.size() ||
        (ec == std::errc{} && !std::isfinite(bs)))
        return "a finite decimal number";
    if (ec != std::errc{}) {
        // Too small for a float is the float it rounds to, 0 or a
        // subnormal, as the menu's strtof reads it; too large is refused.
        std::string z(n);
        float f = std::strtof(z.c_str(), nullptr);
        if (std::isinf(f)) return "out of a float's range";
        bs = f;
    }
    return {};
}

// Whether every byte of v is printable ASCII but the blank, none of which
// names.hpp bars: eight at a time, each byte's top bit cleared so that
// adding to it carries into no other (0x21 + 0x5F and 0x7F + 1 reach it).
bool graphic(std::string_view v) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, v.data() + i, sizeof w);
        std::uint64_t x = w & ~highs;
        bad |= (w | ~(x + 0x5F * ones) | (x + ones)) & highs;
    }
    for (; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        bad |= c <= 0x20 || c >= 0x7F;
    }
    return bad == 0;
}

// A name as an export writes it (see escapes.hpp), the bytes it stands for
// into name: 1 to 40 of them, an escaped zero byte alone being the empty name.
// The rule of names.hpp holds for the text of the field, not for the bytes
// its escapes stand for, which are another program's.
std::string badimportname(std::string_view v, char (&name)[sizeof(employee::name)]) {
    constexpr std::size_t room = sizeof name;
    if (v.empty()) return "1 to " + std::to_string(room) + " bytes";
    bool plain = graphic(v);  // nearly every name: nothing barred, no zero byte
    if (!plain)
        if (std::string why = barredin(v); !why.empty()) return why;
    bool ascii = plain || std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::size_t n = v.size();
    if (ascii && n <= room) {
        std::memcpy(name, v.data(), n);  // nothing escaped, as in nearly every name
    } else if (!escapes::uncarry(v, name, room, n)) {
        return "1 to " + std::to_string(room) + " bytes";
    }
    if (!plain && n > 1 && std::find(name, name + n, 0) != name + n) return "no zero byte, but alone for an empty name";
    std::memset(name + n, 0, room - n);
    return {};
}

// A decimal number's value as text that every spelling of it shares: its
// sign, its significant digits and the power of ten of the first ("+12e4"
// for 1200, 1.2e3 and 01200.00); empty for what is no such number.
std::string valueof(std::string_view v) {
    bool neg = false, point = false, any = false;
    long long exp = 0;
    std::string digits;
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
    for (; i < v.size(); ++i) {
        char c = v[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        any = true;
        if (digits.empty() && c == '0') {
            if (point) --exp;
            continue;
        }
        digits += c;
        if (!point) ++exp;
    }
    if (!any) return {};
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        std::string_view x = v.substr(i + 1);
        if (!x.empty() && x[0] == '+') x.remove_prefix(1);
        long long e = 0;
        auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), e);
        if (ec != std::errc{} || p != x.data() + x.size()) return {};
        exp += e;
        i = v.size();
    }
    if (i != v.size()) return {};
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return neg ? "-0" : "+0";
    return (neg ? "-" : "+") + digits + "e" + std::to_string(exp);
}

}  // namespace

std::string badname(std::string_view v) {
    if (v.empty() || v.size() > records::namemax)
        return "1 to " + std::to_string(records::namemax) + " bytes";
    return barredin(v);
}

std::string badsought(std::string_view v) {
    if (v.size() <= records::namemax) return badname(v);
    return barredin(v);
}

std::string badrecord(std::string_view name, std::string_view age, std::string_view salary,
                      employee& e, const char* label, bool exported) {
    e = {};
    std::string why = exported ? badimportname(name, e.name) : badname(name);
    if (!why.empty()) return std::string("bad ") + label + " " + quoted(name) + ": " + why;
    if (!exported) std::memcpy(e.name, name.data(), name.size());
    if (std::string why = badage(age, e.age); !why.empty())
        return "bad AGE " + quoted(age) + ": " + why;
    if (exported && formats::readnonfinite(salary, e.bs)) return {};
    if (std::string why = badsalary(salary, e.bs); !why.empty())
        return "bad SALARY " + quoted(salary) + ": " + why;
    return {};
}

namespace {

// Whether v is a decimal of at most six digits (a sign, digits, a point
// among them): every such decimal is told apart by the float nearest to it,
// so that the float's shortest form has its value, and it is never rounded.
bool sixdigits(std::string_view v) {
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
    if (v.empty() || v.front() == '.' || v.back() == '.') return false;
    std::size_t digits = 0, points = 0;
    for (char c : v) {
        if (c == '.') ++points;
        else if (c >= '0' && c <= '9') ++digits;
        else return false;
    }
    return digits <= 6 && points <= 1;
}

}  // namespace

bool rounded(std::string_view typed, float bs) {
    // nearly every salary, without writing it back
    if (!std::isfinite(bs) || shortest::kept(typed, bs) || sixdigits(typed)) return false;
    char buf[64];
    char* end = shortest::write(buf, buf + sizeof buf, bs);
    std::string_view back(buf, static_cast<std::size_t>(end - buf));
    if (back == typed) return false;  // as export wrote it, as nearly every import's salary is
    return valueof(back) != valueof(typed);
}

std::string roundednote(std::string_view typed, float bs) {
    // A float is a whole number times a power of two, so its decimal ends:
    // 149 places hold the smallest.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.150f", static_cast<double>(bs));
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return std::string(typed) + " is stored as " + s;
}

}  // namespace emp
