// The employee record and every access to the data file.
//
// EMP.DAT is a bare run of 48-byte records with no header: record k starts at
// byte 48 * k, and a trailing partial block is not a record. Temp.dat has the
// same format and lives only while a delete pass rewrites EMP.DAT.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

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
std::string_view nameof(const employee& e);

// Whole names, byte for byte, case-sensitive.
bool named(const employee& e, std::string_view name);

// A failed I/O call: what was being done and the errno it gave. Empty means
// success.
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
    error scanerror() const { return scanerr; }

    // Writes e after the last whole record. A trailing partial block is not a
    // record and is written over. On failure the file is cut back to the
    // records it had, so it always holds whole records.
    error append(const employee& e);

    // Writes e over the record that the last next() returned. On failure the
    // stored record is put back as it was.
    error overwrite(const employee& e);

    error sync();
    error close();  // the handle is gone afterwards, whatever the result

    std::int64_t size() const;  // bytes, -1 when unknown

private:
    friend class replacement;
    explicit datafile(int fd);
    void drop();

    int fd = -1;
    std::unique_ptr<char[]> buf;     // whole records read ahead by the scan
    std::size_t have = 0, at = 0;    // records in buf, records taken
    std::int64_t bufpos = 0;         // file offset of buf[0]
    std::int64_t last = -1;          // offset of the record next() returned
    bool ended = false;
    error scanerr;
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

    int fd = -1;
    std::unique_ptr<char[]> buf;
    std::size_t used = 0;       // bytes in buf
    std::int64_t written = 0;   // bytes already in the file
};

// Removes a Temp.dat that a delete pass is building. Safe in a signal handler.
void droptemp();

// Failure points for tests: every I/O call on the data and temporary files
// counts as one. arm(n) makes the n-th call from now fail with EIO; arm(0)
// turns that off. calls() counts the calls since the last arm().
namespace faults {
void arm(long n);
long calls();
}

}  // namespace records
