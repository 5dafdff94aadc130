// A listing's text a run of records at a time: the lines of "%s %d %.2f"
// (listing.hpp) with the salaries' cents worked out for many records at
// once, by the CPU's vector unit where it has one this build knows, and
// spread over threads where the file is large.
#pragma once

#include <cstddef>
#include <functional>

#include "listing.hpp"
#include "records.hpp"

namespace lines {

// The cents of r[0, n), into c: one way for every CPU, and the vector one
// that this CPU runs, if any (lines_x86.cpp). Both give listing::centsof().
using centsway = void (*)(const records::employee* r, std::size_t n, listing::cents* c);
void plain(const records::employee* r, std::size_t n, listing::cents* c);
centsway vector();       // nullptr where this CPU or build has none
const char* vectorname();  // what vector() runs: "avx2", or "none"

// Where each line's break goes: before it, as the menu's listing writes
// them, or after it, as the command line's does.
enum class breaks { before, after };

// The most one record's line takes, its break included.
inline constexpr std::size_t linemax = listing::linemax + 1;

// The lines of r[0, n) at p, which has n * linemax bytes free; returns their
// end. way works out the cents.
char* text(char* p, const records::employee* r, std::size_t n, breaks b, centsway way);

// Takes a block of the listing's text, in file order; false when it could
// not be written, after which it is called no more.
using sink = std::function<bool(const char* p, std::size_t n)>;

// How a listing's records become text: make(p, r, n) writes the text of
// r[0, n) at p, where n * most bytes are free, and returns its end.
struct form {
    std::size_t most;
    std::function<char*(char* p, const records::employee* r, std::size_t n)> make;
};

// The text listing's lines, with their breaks as b says.
form textform(breaks b);
// The command line's CSV rows, and its JSON objects, each after ",\n"
// (linesrows.cpp).
form csvform(bool crlf = true);
form jsonform();

// The listing of the scan of f in the form how, from its start, handed to
// out, as list() below does it; with anythread, out may be called on a
// thread of the listing's own, and the file is read meanwhile (out must
// then touch nothing else the caller's thread does, f included). Memory
// that runs out there is bad_alloc here, as on the caller's thread.
bool list(records::datafile& f, const form& how, const sink& out, unsigned threads, bool anythread = false);

// The listing of the scan of f, from its start, handed to out. f's lock is
// let go before each call of out: none is held while the output may stall.
// Formatting is spread over up to `threads` threads once the file has shown
// itself large (spread.cpp); the text is the same. False when out failed.
bool list(records::datafile& f, breaks b, const sink& out, unsigned threads);

// Puts in what runs before each of a listing's threads is started, in place
// of nothing: for tests, one that throws std::system_error as the system's
// refusal of a thread does. A listing goes on with the threads it has, on
// its own thread where it has none.
void onstart(std::function<void()> f);

// How many threads a listing may use here: the CPUs this process may run
// on, at most four (cpus_posix.cpp, cpus_windows.cpp).
unsigned threads();

}  // namespace lines
