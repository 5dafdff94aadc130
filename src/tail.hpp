// Inside the records layer only: the recovery tail inside the data file,
// past its records. Owns the head's and the trailers' format, both of their
// writers (Modify's and the rewrite in place's), reading a tail back and
// finishing or undoing the pass it tells of; takes no lock (every caller
// holds the exclusive one) and keeps no state between calls.
//
// A pass that changes records where they lie first puts after the file's
// last whole record, in the data file itself, what the next pass needs to
// finish or undo it: a head of 40 bytes at the records' end, then for a
// rewrite room for the new records, then a trailer. Once the pass is over,
// the file is cut back to the head's place (undone) or to the new records'
// end (finished). See records.hpp for why it lives there and nowhere else.
//
// The rule that records can never fake a tail: the file's size alone says
// whether one can be there, and where it begins. Records are 48 bytes, and
// whoever writes them (an add, an import, a modify, another program writing
// records) leaves a size that is a whole number of them; every tail, and
// every state a crash or a power cut can leave of it, leaves a size that is
// not: 40 past a multiple of 48 for a rewrite, 8 past one for Modify. A file
// of whole records holds no tail, whatever its bytes.
//
// On a disk that writes the sectors of unsynced writes in any order, or not
// at all, and that may show a grown file's new bytes as zeros or garbage
// before they land, a tail is still found from the file's end alone:
//
// - Modify's head (40 bytes, no whole record) is written and synced alone,
//   then its trailer, synced, and only then the record. A head that did not
//   land is a partial block, never a record; one that did, without a trailer
//   that counts, is a pass whose record was never changed, and is cut off.
//   A file 8 past whole records with no head of ours at its place is no
//   tail: nothing is cut, so records before a partial block another program
//   left are kept.
// - A rewrite's head is written and synced alone first; at 40 bytes it holds
//   no whole record, so a head that did not land is a partial block, never
//   a record. Only then does the file grow, to a length past the head taken
//   from a sparse set (spanfor()), so that a growth whose trailer did not
//   land is found again by its head at one of a few hundred places. Each
//   later step adds a trailer past the last one rather than writing one over,
//   so a torn trailer leaves the one before it to go by.
// - A trailer counts only with its head, the same salt and its own place at
//   the file's end; its numbers are checked without overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "employee.hpp"
#include "error.hpp"
#include "files.hpp"
#include "tailkept.hpp"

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
inline constexpr char headmagic[8] = {'\0', 'e', 'm', 'p', 'h', 'e', 'd', '2'};
inline constexpr char tailmagic[8] = {'\0', 'e', 'm', 'p', 't', 'a', 'l', '2'};

struct tailhead {
    char magic[8];
    std::uint64_t salt;      // the pass's, the same in its trailers
    std::int64_t at;         // its own offset: the records' end
    std::int64_t end;        // the file's size once its first trailer is written
    std::uint64_t check;     // fnv() of the bytes before it
};
static_assert(sizeof(tailhead) == 40 && sizeof(tailhead) < recsize);

// What a trailer says the pass is at.
enum : std::int64_t {
    building = 1,   // a rewrite's new records are being put: the old ones hold
    ready = 2,      // they are all on disk: the file is the new records
    modifying = 3,  // Modify writes one record over: it is `now` once finished
};

struct trailer {
    char magic[8];
    std::uint64_t salt;
    std::int64_t recend;     // where the records end: the head's offset
    std::int64_t kind;
    std::int64_t from;       // ready: the first byte that changes; modifying: the record
    std::int64_t length;     // ready: bytes of new records from `from` on
    std::int64_t payload;    // ready: where they are kept past the head
    employee was, now;       // modifying: the record before and after
    std::uint64_t check;     // fnv() of the bytes before it
};
static_assert(sizeof(trailer) == 160);
static_assert(offsetof(trailer, was) == 56 && offsetof(trailer, check) == 152);

// The sizes' residues (mod 48) that a tail leaves, and Modify's length.
inline constexpr std::int64_t rewriteresidue = 40, modifyresidue = 8;
inline constexpr std::int64_t modifybytes = sizeof(tailhead) + sizeof(trailer);
static_assert(modifybytes % recsize == modifyresidue);
// A ready trailer goes this far past the building one's end.
inline constexpr std::int64_t readystep = 192;
static_assert(readystep >= static_cast<std::int64_t>(sizeof(trailer)) && readystep % recsize == 0);

// The smallest length from a rewrite's head at `recend` to the end of its
// first trailer that is at least `need`: 40 past a multiple q of 48, q below
// 32, or 16 to 31 times a power of two, or that and 4 or 8 (so no more than a
// sixteenth is kept unused, as a hole), whose trailers cross no point where
// a sector's end is a whole number of records. -1 where none fits in the
// file's offsets.
std::int64_t spanfor(std::int64_t need, std::int64_t recend);

// A salt no other pass has: it tells this pass's head and trailer from a
// leftover of another's.
std::uint64_t newsalt();
tailhead headfor(std::int64_t at, std::uint64_t salt, std::int64_t end);
// The trailer's magic and check filled in.
void seal(trailer& t);

// What is past a data file's records.
struct tailstate {
    enum { none, torn, begun, whole, modify } kind = none;
    std::int64_t recend = -1;   // where the records end and the head begins, but for none
    std::uint64_t salt = 0;     // the pass's
    trailer t{};
    // A sealed trailer of ours ends the file that cannot be right (its
    // numbers, its head): passed over, and told, never acted on. What is
    // found besides it (the building trailer before it) still holds.
    bool wrong = false;
};

// Reads h's tail by the rule above, with a bounded read whatever the file
// ends with. Bytes another program wrote after a tail are an error that says
// so: the pass changes nothing.
error readtail(files::handle h, const std::string& path, tailstate& s);

// The one line that tells of a tail that cannot be right (tailstate::wrong)
// in the data file at path: passed over, the file is read as whole records
// as it stands.
std::string badtail(const std::string& path);

// The pass that s tells of, finished or undone, and the file cut back to its
// records and synced; under the exclusive lock. moved: records are no more
// where they were.
error mend(files::handle h, const std::string& path, const tailstate& s, bool& moved);

// Modify's tail for `now` over `was` at `where`, past h's records, on disk;
// recend: where they end, to cut back to (-1 where the size was not read).
error putmodify(files::handle h, const std::string& path, std::int64_t where, const employee& was,
                const employee& now, std::int64_t& recend);

// A rewrite in place: its head at `recend`, synced; then its first trailer,
// which says the old records hold, past room for `most` bytes of new records
// kept at `payload`, synced. The records before `from` stay where they are.
error beginrewrite(files::handle h, const std::string& path, std::int64_t recend,
                   std::int64_t from, std::int64_t most, rewrite& w);
// The new records, `length` bytes at w.payload, synced, then the trailer that
// says they are whole, synced: s is then the tail that mend() finishes.
error readyrewrite(files::handle h, const std::string& path, const rewrite& w, std::int64_t length,
                   tailstate& s);
// A rewrite given up before it was made: the file cut back to its records
// and synced, uncounted. Where that fails, the next pass cuts the tail,
// which says the old records hold.
void droprewrite(files::handle h, const rewrite& w);

}  // namespace records
