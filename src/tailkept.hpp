// Inside the records layer only: what the recovery tail's users keep of one
// between calls (tail.hpp), in a header of its own so that they can keep it
// without the tail's format: a reader's view of another process's tail, and
// a rewrite in place's places. Made in tail.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "employee.hpp"

namespace records {

struct tailstate;

// A rewrite in place (tail.hpp, beginrewrite()): where the records end and
// its head is, the first byte that changes, the most bytes of new records,
// where they are kept past the head, the end of its first trailer, and the
// pass's salt.
struct rewrite {
    std::int64_t recend = 0, from = 0, most = 0, payload = 0, end = 0;
    std::uint64_t salt = 0;
};

// What a reader who may only read (a permission, a read-only mount) shows
// of a tail another process left, which it may not finish: the records as
// that pass leaves them once they are whole on disk (the new records from
// their room, Modify's record as its trailer says), else the old ones. With
// nothing shown, the file as it stands.
class tailview {
public:
    void show(const tailstate& s);  // s, read under the lock, as it stands
    void clear() { shown = from = patchat = -1; }
    // s, read again, is the tail shown, or none was and none is.
    bool same(const tailstate& s) const;
    // Where the record shown at `where` is read.
    std::int64_t readat(std::int64_t where) const {
        return from >= 0 && where >= from ? at + (where - from) : where;
    }
    // How many of `most` bytes from `where` on one read takes: none past
    // the records shown, and none past where they begin to be read elsewhere.
    std::int64_t span(std::int64_t where, std::int64_t most) const;
    // The n records read for `where` on, as shown.
    void patch(employee* recs, std::int64_t where, std::size_t n) const;

private:
    // The records end at `shown` (-1: the file's end), and those from `from`
    // on (-1: none) are read at `at` on; Modify's record at patchat (-1:
    // none) is `now`. salt: the tail's.
    std::int64_t shown = -1, from = -1, at = 0, patchat = -1;
    employee now{};
    std::uint64_t salt = 0;
};

}  // namespace records
