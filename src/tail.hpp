// Inside the records layer only: the recovery tail inside the data file,
// past its records. Owns the head's and the trailer's format, reading a
// tail back and finishing or undoing the pass it tells of; takes no lock
// (every caller holds the exclusive one) and keeps no state between calls.
//
// A pass that changes records where they lie (Modify's write in place, a
// rewrite in place) first puts after the file's last byte, in the data file
// itself, what the next pass needs to finish or undo it: a head of 48 bytes
// right after what the file held (its records, and a trailing partial block
// if it has one, which is left as it is), and a trailer, the file's last
// bytes. Once the pass is over, the file is cut back to where the head began
// (undone) or to the new records' end (finished). See records.hpp for why it
// lives there and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "employee.hpp"
#include "error.hpp"
#include "files.hpp"

namespace records {

// FNV-1a, 64 bits: a torn or half-written tail fails it.
inline std::uint64_t fnv(const void* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<const unsigned char*>(p)[i];
        h *= 0x100000001b3;
    }
    return h;
}


// Both begin with a zero byte, which no name this program writes does.
inline constexpr char headmagic[8] = {'\0', 'e', 'm', 'p', 'h', 'e', 'a', 'd'};
inline constexpr char tailmagic[8] = {'\0', 'e', 'm', 'p', 't', 'a', 'i', 'l'};

struct tailhead {
    char magic[8];
    std::uint64_t salt;      // the pass's, the same in its trailer
    std::int64_t at;         // its own offset: the file's size before the pass
    std::uint64_t spare[2];
    std::uint64_t check;     // fnv() of the bytes before it
};
static_assert(sizeof(tailhead) == recsize);

// What the trailer says the pass is at.
enum : std::int64_t {
    building = 1,   // a rewrite's new records are being put: the old ones hold
    ready = 2,      // they are all on disk: the file is the new records
    modifying = 3,  // Modify writes one record over: it is `now` once finished
};

struct trailer {
    char magic[8];
    std::uint64_t salt;
    std::int64_t head;       // the head's offset; the records end at or before it
    std::int64_t kind;
    std::int64_t from;       // ready: the first byte that changes; modifying: the record
    std::int64_t length;     // ready: bytes of new records from `from` on
    std::int64_t payload;    // ready: where they are kept past the head
    employee was, now;       // modifying: the record before and after
    std::uint64_t check;     // fnv() of the bytes before it
};
static_assert(sizeof(trailer) == 160);
static_assert(offsetof(trailer, was) == 56 && offsetof(trailer, check) == 152);

// Where a trailer goes past `end`: the first place from there that does not
// cross a sector.
std::int64_t trailerat(std::int64_t end);

// A salt no other pass has: it tells this pass's head and trailer from a
// leftover of another's.
std::uint64_t newsalt();
tailhead headfor(std::int64_t at, std::uint64_t salt);
// The trailer's magic and check filled in.
void seal(trailer& t);

// What is past a data file's records.
struct tailstate {
    enum { none, torn, begun, whole, modify } kind = none;
    std::int64_t head = -1;     // where the head begins, but for none
    std::int64_t records = -1;  // where the records end: the last whole one before the head
    trailer t{};
};

// Reads h's tail. A trailer counts when it is whole, its numbers fit the
// file and, where its pass has not yet written over its head, the head is
// its own (the same salt). Without one, a head within the last bytes, at its
// own offset, is a tail torn by a power cut as it was being written, before
// anything was changed: the file ends there.
error readtail(files::handle h, const std::string& path, tailstate& s);

// The pass that s tells of, finished or undone, and the file cut back to its
// records and synced; under the exclusive lock. moved: records are no more
// where they were.
error mend(files::handle h, const std::string& path, const tailstate& s, bool& moved);

}  // namespace records
