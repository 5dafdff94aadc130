// How far a long pass has got, for the person waiting on it: nothing for
// its first second, so that a short pass shows nothing, then one line
// renewed a few times a second ("250000 of 1000000 records (25%),
// 180000 records/s"; "250000 rows, 25% of 9000000 bytes, 180000 rows/s"
// for an import from a file), taken away when the pass ends. Where the line goes
// (a row of the menu's screen, a terminal's standard error) is the front
// end's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "records.hpp"

namespace progress {

// The line for `done` of `whole` units (whole < 0: not known) after
// `seconds`, the units named by what ("records").
inline std::string line(std::int64_t done, std::int64_t whole, double seconds, std::string_view what) {
    // Appended piece by piece: g++ 12 at -O3 misreads a sum of strings here
    // as an overlapping copy.
    std::string s = std::to_string(done);
    if (whole >= done && whole > 0) {
        s.append(" of ").append(std::to_string(whole)).append(" ").append(what);
        s.append(" (").append(std::to_string(done * 100 / whole)).append("%)");
    } else {
        s.append(" ").append(what);
    }
    if (seconds > 0) {
        s.append(", ").append(std::to_string(static_cast<std::int64_t>(done / seconds)));
        s.append(" ").append(what).append("/s");
    }
    return s;
}

// The same for a count with no whole of its own (the rows of an import),
// with the share told by what it is read from instead: `part` of `whole`
// bytes (whole <= 0: not known, as of a pipe).
inline std::string line(std::int64_t done, std::int64_t part, std::int64_t whole, double seconds,
                        std::string_view what) {
    std::string s = line(done, -1, 0, what);
    if (whole >= part && whole > 0) {
        s.append(", ").append(std::to_string(part * 100 / whole)).append("% of ");
        s.append(std::to_string(whole)).append(" bytes");
    }
    if (seconds > 0) {
        s.append(", ").append(std::to_string(static_cast<std::int64_t>(done / seconds)));
        s.append(" ").append(what).append("/s");
    }
    return s;
}

// Its states: quiet (nothing up: before the first second, or after end())
// and up (show() has been given a line and not yet an empty one).
class meter {
public:
    // show(text) puts text up in place of the line up before; show({})
    // takes it away.
    using shower = std::function<void(std::string_view)>;
    using clock = std::chrono::steady_clock;
    static constexpr auto quiet = std::chrono::seconds(1);
    static constexpr auto renew = std::chrono::milliseconds(250);

    meter(shower show, std::string_view what) : put(std::move(show)), what(what) {}
    ~meter() { end(); }
    meter(const meter&) = delete;
    meter& operator=(const meter&) = delete;

    // Time for a line: one clock read, so that a pass may ask every block.
    bool due() const { return clock::now() >= next; }
    void show(std::int64_t done, std::int64_t whole) { put(line(done, whole, shown(), what)); }
    void at(std::int64_t done, std::int64_t whole) {
        if (due()) show(done, whole);
    }
    // done units, read from part of whole bytes (line() above).
    void at(std::int64_t done, std::int64_t part, std::int64_t whole) {
        if (due()) put(line(done, part, whole, shown(), what));
    }
    void end() {
        if (!up) return;
        up = false;
        put({});
    }

private:
    // A line goes up now: the seconds since the start.
    double shown() {
        auto now = clock::now();
        next = now + renew;
        up = true;
        return std::chrono::duration<double>(now - start).count();
    }

    shower put;
    std::string what;
    clock::time_point start = clock::now();
    clock::time_point next = start + quiet;
    bool up = false;
};

// A meter of the records that scans of the data file read (records::onscan)
// for as long as it lives. letgo: the pass lets go of the lock between
// reads, and so it does before each line is shown; a pass that holds it
// throughout (a delete, an import) shows its line under it.
class scans {
public:
    scans(meter::shower show, bool letgo) : m(std::move(show), "records") {
        records::onscan([this, letgo](records::datafile& f, std::int64_t bytes) {
            if (!m.due()) return;
            std::int64_t whole = f.size();
            if (letgo) f.release();
            m.show(bytes / static_cast<std::int64_t>(records::recsize),
                   whole < 0 ? -1 : whole / static_cast<std::int64_t>(records::recsize));
        });
    }
    ~scans() { records::onscan(nullptr); }
    scans(const scans&) = delete;
    scans& operator=(const scans&) = delete;
    void end() { m.end(); }

private:
    meter m;
};

// The line on a terminal: written over the one before from the start of
// the row, blanks over what is left of a longer one; taken away as blanks.
class terminalline {
public:
    explicit terminalline(std::function<void(std::string_view)> write) : write(std::move(write)) {}
    void operator()(std::string_view text) {
        std::string s = "\r";
        s += text;
        if (text.size() < width) s.append(width - text.size(), ' ');
        s += '\r';
        if (!text.empty()) s += text;
        width = text.size();
        write(s);
    }

private:
    std::function<void(std::string_view)> write;
    std::size_t width = 0;
};

}  // namespace progress
