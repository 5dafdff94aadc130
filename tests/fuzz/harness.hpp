// One fuzz input run through the real menu loop, and the checks that nothing
// was lost. Shared by the libFuzzer target and by the replay of the seed
// corpus and of past findings in the ordinary test suite.
//
// An input is: two bytes, little-endian, giving the length of the starting
// EMP.DAT (cut to what the input holds), those bytes, then the typed input.
// It runs in the current directory, which it leaves holding EMP.DAT only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "console.hpp"
#include "faults.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "scripted.hpp"
#include "tempdir.hpp"

namespace fuzzing {

// Scripted input as from a pipe, handed over in uneven pieces so that reads
// that straddle a refill are exercised too.
class feed final : public testing_support::piped {
public:
    explicit feed(std::string_view in) : input(in) {}
    std::size_t read(char* buf, std::size_t n) override {
        if (at == input.size()) ++afterend;
        n = std::min({n, input.size() - at, std::size_t{1} + (at * 7919 % 97)});
        std::memcpy(buf, input.data() + at, n);
        at += n;
        return n;
    }

    std::string_view input;
    std::size_t at = 0;
    long afterend = 0;  // reads asked for once the input had ended
};

inline bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Every name a modify or delete of this input could search for, and more: a
// word read may begin inside a token, after a number that took its first
// bytes; a word longer than 39 bytes is cut to 36..39 of them, and finds a
// stored name of 40 bytes with no zero byte by its first 40; a zero byte
// ends the name.
inline std::set<std::string, std::less<>> searchable(std::string_view script) {
    std::set<std::string, std::less<>> names;
    std::size_t i = 0;
    while (i < script.size()) {
        while (i < script.size() && space(script[i])) ++i;
        std::size_t b = i;
        while (i < script.size() && !space(script[i])) ++i;
        for (std::size_t s = b; s < i; ++s) {
            std::string_view w = script.substr(s, i - s);
            std::size_t lo = w.size() <= records::namemax ? w.size() : records::namemax - 3;
            std::size_t hi = std::min(w.size(), records::namemax + 1);
            for (std::size_t k = lo; k <= hi; ++k) {
                std::string_view cut = w.substr(0, k);
                names.emplace(cut.substr(0, std::min(cut.size(), cut.find('\0'))));
            }
        }
    }
    return names;
}

inline std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != hay.npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

inline records::employee recordat(const std::string& file, std::size_t k) {
    records::employee e;
    std::memcpy(&e, file.data() + k * records::recsize, records::recsize);
    return e;
}

// A name as Add and Modify write it: a zero byte, and only zeros after it.
inline bool clean(const records::employee& e) {
    const char* z = static_cast<const char*>(std::memchr(e.name, 0, sizeof e.name));
    return z && std::all_of(z, e.name + sizeof e.name, [](char c) { return c == 0; });
}

inline std::vector<std::string> entries() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(".")) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Runs one input; an empty result means every check held.
inline std::string runone(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t rs = records::recsize;
    std::size_t head = std::min<std::size_t>(size, 2);
    std::size_t len = size >= 2 ? data[0] | (std::size_t{data[1]} << 8) : 0;
    len = std::min(len, size - head);
    std::string before(reinterpret_cast<const char*>(data) + head, len);
    std::string_view script(reinterpret_cast<const char*>(data) + head + len, size - head - len);

    ::unlink(records::tempname);
    testing_support::spit(records::dataname, before);
    records::faults::arm(0);

    feed in(script);
    int status;
    {
        con::console c(in);
        status = emp::run(c);
    }
    std::string after = testing_support::slurp(records::dataname);
    std::string_view out = in.output;

    if (status != 0) return "exit status " + std::to_string(status);
    if (in.afterend > 1) return "input read again and again after its end";
    // The run ends at the end of the input, or earlier only by key 5.
    if (in.at < script.size() && !out.ends_with("Your Choice: 5"))
        return "the run ended with input left and without key 5";
    for (const std::string& e : entries())
        if (e != records::dataname) return "left behind in the directory: " + e;
    for (char ch : out) {
        auto u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\n') || u == 0x7f) return "control byte on the screen";
    }

    std::size_t oldwhole = before.size() / rs, newwhole = after.size() / rs;
    // Counted with the prompt before them: a listed name cannot hold those
    // two in a row, since a listed name is followed by its age.
    std::size_t adds = count(out, "\nEnter basic salary: \nAdd another record(y/n) ");
    bool deleted = count(out, "\nEnter name of employee to delete: Delete another record(y/n)") > 0;
    if (deleted) {
        if (after.size() % rs != 0) return "partial record after a delete";
        if (newwhole > oldwhole + adds) return "more records than were there and added";
    } else {
        // A modify's tail goes where the whole records end, over a partial
        // block after them, which is no record.
        bool modified = count(out, "\nEnter new name,age and bs: ") > 0;
        std::size_t want = adds > 0 ? (oldwhole + adds) * rs : before.size();
        if (after.size() != want && !(modified && adds == 0 && after.size() == oldwhole * rs))
            return "size " + std::to_string(after.size()) + ", expected " + std::to_string(want);
    }

    // Records no typed name can reach are still there, whole and in order.
    auto names = searchable(script);
    std::size_t j = 0;
    for (std::size_t k = 0; k < oldwhole; ++k) {
        if (names.contains(records::nameof(recordat(before, k)))) continue;
        std::string_view rec(before.data() + k * rs, rs);
        while (j < newwhole && std::string_view(after.data() + j * rs, rs) != rec) ++j;
        if (j == newwhole) return "untouchable record " + std::to_string(k) + " lost";
        ++j;
    }

    // What is new in the file was written by Add or Modify, zero padded.
    std::set<std::string_view> old;
    for (std::size_t k = 0; k < oldwhole; ++k) old.emplace(before.data() + k * rs, rs);
    for (std::size_t k = 0; k < newwhole; ++k)
        if (!old.contains(std::string_view(after.data() + k * rs, rs)) && !clean(recordat(after, k)))
            return "written record " + std::to_string(k) + " has bytes after its name's end";
    return {};
}

}  // namespace fuzzing
