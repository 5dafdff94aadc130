// The employee record and every access to the data file.
//
// EMP.DAT is a bare run of 48-byte records with no header: record k starts at
// byte 48 * k, and a trailing partial block is not a record. Temp.dat has the
// same format and lives only while a delete pass rewrites EMP.DAT.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "files.hpp"

namespace records {

struct employee {
    char name[40];      // one word of at most 39 bytes, then a zero byte
    std::int32_t age;
    float bs;           // basic salary
};

// The record is stored exactly as it lies in memory.
static_assert(sizeof(employee) == 48);
static_assert(offsetof(employee, name) == 0);
static_assert(offsetof(employee, age) == 40);
static_assert(offsetof(employee, bs) == 44);
static_assert(std::endian::native == std::endian::little, "the data file is little-endian");
static_assert(std::numeric_limits<float>::is_iec559);

inline constexpr std::size_t recsize = sizeof(employee);
inline constexpr std::size_t namemax = sizeof(employee::name) - 1;

inline constexpr const char* dataname = "EMP.DAT";
inline constexpr const char* tempname = "Temp.dat";

// The stored name up to its zero byte; all 40 bytes when there is none.
// Listings take it of every record, so it looks eight bytes at a time: the
// lowest byte flagged by (w - 0x01..01) & ~w & 0x80..80 is the first zero.
inline std::string_view nameof(const employee& e) {
    for (std::size_t i = 0; i < sizeof e.name; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, e.name + i, sizeof w);
        std::uint64_t z = (w - 0x0101010101010101) & ~w & 0x8080808080808080;
        if (z) return {e.name, i + static_cast<std::size_t>(std::countr_zero(z) / 8)};
    }
    return {e.name, sizeof e.name};
}
static_assert(sizeof(employee::name) % 8 == 0);

// Whole names, byte for byte, case-sensitive: nameof(e) == name. Scans call
// it on every record, so the byte after the name's length, which rules out
// nearly every other name, is looked at first.
inline bool named(const employee& e, std::string_view name) {
    std::size_t n = name.size();
    if (n > sizeof e.name || (n < sizeof e.name && e.name[n] != 0)) return false;
    return std::memcmp(e.name, name.data(), n) == 0 && !std::memchr(e.name, 0, n);
}

// named(e, name) for a scan that asks it of every record: the first eight
// bytes of the stored name, with the zero that ends a shorter name, are
// compared in one go, which turns nearly every other record away.
class namematch {
public:
    explicit namematch(std::string_view name) : whole(name) {
        std::size_t n = name.size();
        if (n > sizeof(employee::name)) {
            mask = 0;
            key = 1;  // matches nothing
            return;
        }
        std::size_t k = n < 8 ? n + 1 : 8;
        std::memcpy(&key, name.data(), n < 8 ? n : 8);
        mask = k == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1;
    }
    bool operator()(const employee& e) const {
        std::uint64_t head;
        std::memcpy(&head, e.name, sizeof head);
        return (head & mask) == key && named(e, whole);
    }

private:
    std::string_view whole;
    std::uint64_t key = 0, mask = 0;
};

// A failed I/O call: what was being done and the platform's code for what
// went wrong. Empty means success.
struct error {
    const char* what = nullptr;
    int code = 0;
    explicit operator bool() const { return what != nullptr; }
    std::string text() const;  // "write EMP.DAT: No space left on device"
};

class replacement;

// The one open handle on EMP.DAT, with its scan position.
class datafile {
public:
    // Opens EMP.DAT for update, creating it empty when it is missing. An
    // existing file is never truncated.
    static std::unique_ptr<datafile> open(error& err);
    ~datafile();
    datafile(const datafile&) = delete;
    datafile& operator=(const datafile&) = delete;

    // Scan: rewind, then next() until it is false. A read error ends the scan
    // like the end of the file does; scanerror() tells them apart.
    void rewind();
    bool next(employee& e);
    // The same, without the copy: the record in place in the read-ahead
    // buffer, valid until the next call; nullptr where next() is false.
    const employee* step() {
        if (at == have && !refill()) return nullptr;
        last = bufpos + static_cast<std::int64_t>(at * recsize);
        return &buf[at++];
    }
    error scanerror() const { return scanerr; }

    // Writes e after the last whole record. A trailing partial block is not a
    // record and is written over. On failure the file is cut back to the
    // records it had, so it always holds whole records.
    error append(const employee& e);
    // Starts a run of appends: the first finds the end of the file, and each
    // later one writes after the one before, until the next seekend(),
    // rewind() or failure.
    void seekend() { tail = -1; }

    // Writes e over the record that the last next() or step() returned. On
    // failure the stored record is put back as it was.
    error overwrite(const employee& e);

    // Puts what has been written on disk; without a write since the last
    // sync there is nothing to put, and no call is made.
    error sync();
    error close();  // the handle is gone afterwards, whatever the result

    std::int64_t size() const;  // bytes, -1 when unknown

private:
    friend class replacement;
    explicit datafile(files::handle h);
    void drop();
    bool refill();

    files::handle fd = files::none;
    std::unique_ptr<employee[]> buf; // whole records read ahead by the scan
    std::size_t have = 0, at = 0;    // records in buf, records taken
    std::int64_t bufpos = 0;         // file offset of buf[0]
    std::int64_t last = -1;          // offset of the record next() returned
    bool ended = false;
    error scanerr;
    std::int64_t tail = -1;          // where the next append goes; -1: look
    bool dirty = false;              // written since the last sync
};

// A delete pass's new data file. It is built in Temp.dat, created fresh, then
// renamed over EMP.DAT in one step, so that EMP.DAT always holds either the
// old records or the new ones. Unless commit() succeeds, Temp.dat is removed
// and EMP.DAT is left as it was.
class replacement {
public:
    replacement() = default;
    ~replacement();
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;

    error begin(const datafile& from);
    error put(const employee& e);
    // Puts the new file in place of f's and makes it f's handle. When the
    // error's `done` is set, the new file is in place all the same.
    error commit(datafile& f, bool& done);

private:
    error flush();
    void abandon();
    static void reopen(datafile& f);

    files::handle fd = files::none;
    std::unique_ptr<char[]> buf;
    std::size_t used = 0;       // bytes in buf
    std::int64_t written = 0;   // bytes already in the file
};

// Removes a Temp.dat that a delete pass is building. Safe in a signal handler.
void droptemp();

// Failure points for tests: every I/O call on the data and temporary files
// counts as one. arm(n) makes the n-th call from now fail with
// files::ioerror; arm(0) turns that off. calls() counts the calls since the
// last arm(). layer(o) sends every call through o from then on, and
// layer(nullptr) back to the platform's own calls.
namespace faults {
void arm(long n);
long calls();
void layer(const files::ops* o);
}

}  // namespace records
