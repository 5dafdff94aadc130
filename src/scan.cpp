// The data file's scan (datafile.hpp): the records read ahead a block at a
// time under the pass's lock, the lock taken again between reads and the
// check that the scan may go on, and the read-ahead buffer handed over to a
// listing's threads.
#include "datafile.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "calls.hpp"
#include "filework.hpp"
#include "tail.hpp"

namespace records {

namespace {

// A scan reads this many records at a time: 120 KiB, which a listing's
// threads take in turn while the next is read, and which stays in the
// CPU's nearer caches from the read to the making of its text. A whole
// number of pages, and no more than a delete pass writes at a time.
constexpr std::size_t scanread = 2560;
static_assert(scanread * recsize % pages::size == 0);
static_assert(scanread * recsize <= blockbytes);

std::function<void(datafile&, std::int64_t)> scanwatching;

}  // namespace

void onscan(std::function<void(datafile& f, std::int64_t bytes)> f) { scanwatching = std::move(f); }

datafile::datafile(files::handle h, std::string path, int readonly, bool readhandle)
    : datahandle(h, std::move(path), readonly, readhandle), buf(pages::alloc<employee>(scanread)) {}

// No scan under way: nothing read ahead, no record returned.
void datafile::clearscan() {
    have = at = 0;
    bufpos = 0;
    last = -1;
    ended = false;
    tailbytes = 0;
}

void datafile::rewind() {
    checking c{*this};
    clearscan();
    newscan = true;
    scanerr = {};
}

bool datafile::refill() {
    checking c{*this};
    if (ended) return false;
    if (held == lockmode::none || newscan) {
        if (error e = relock()) {
            scanerr = e;
            ended = true;
            return false;
        }
    }
    bufpos += static_cast<std::int64_t>(have * recsize);
    have = at = 0;
    std::size_t n = 0;
    // This pass's own tail past the records is never read as records.
    // Nor is one another process left, where this one may only read.
    auto most = static_cast<std::int64_t>(scanread * recsize);
    if (tailat >= 0) most = std::clamp<std::int64_t>(tailat - bufpos, 0, most);
    auto want = static_cast<std::size_t>(view.span(bufpos, most));
    if (want > 0) {
        if (int e = os->readat(fd, buf.get(), want, view.readat(bufpos), n))
            scanerr = {"read", path, e};
    }
    have = n / recsize;
    view.patch(buf.get(), bufpos, have);
    if (have == 0) {
        ended = true;
        tailbytes = n;
        return false;
    }
    // One look gives both: the size is the stamp's, -1 where it fails.
    if (besteffort->stampof(fd, readstamp)) readstamp = {};
    readsize = readstamp.size;
    // Last: the watcher may let go of the lock.
    if (scanwatching) scanwatching(*this, bufpos + static_cast<std::int64_t>(n));
    return true;
}

// The scan's lock, taken afresh for its first read, or taken again for a
// later one; then the scan goes on only in the file it began in, with the
// records it has read where they were.
error datafile::relock() {
    if (newscan) {
        // A listing's first read takes the scan lock too; where it was
        // waited for, the file at the name is checked again.
        for (bool again = true; again;) {
            if (error e = lock(lockmode::shared)) return e;
            again = false;
            if (!steady) break;
            if (error e = sharescan(again)) return e;
        }
    } else {
        bool fresh = false;
        if (error e = take(lockmode::shared, false, fresh)) return e;
    }
    // The file the scan began in has gone since the handle was closed:
    // going on in the new one would show records twice or not at all.
    if (newscan) {
        scangen = gen;
    } else if (gen != scangen) {
        return {error::changed, path, " was replaced by another program"};
    } else if (error e = unmoved()) {
        return e;
    }
    newscan = false;
    return {};
}

// The scan's lock taken again on the same file: another process may have
// rewritten it in place meanwhile, moving the records. No pass is under way,
// and the last record read ahead is still where it was: the records up to
// here are as they were, and the scan goes on in the file as it is now; else
// it ends, saying so. A delete in place moves every record after its first
// match back, so that one record changed alone is a modify, unless it is the
// last read ahead and the file got shorter (or its size is not known).
error datafile::unmoved() {
    tailstate s;
    if (error e = tailnow(s)) return e;
    const error moved = {error::changed, path, " was rewritten by another program"};
    // The tail read as it stands is there still, or none was.
    if (!view.same(s)) return moved;
    if (have == 0) return {};
    auto same = [&](std::size_t i, bool& yes) -> error {
        employee now;
        std::size_t got = 0;
        std::int64_t where = bufpos + static_cast<std::int64_t>(i * recsize);
        // Where refill() read it, and as it showed it.
        if (int e = os->readat(fd, &now, recsize, view.readat(where), got))
            return {"read", path, e};
        if (got == recsize) view.patch(&now, where, 1);
        yes = got == recsize && std::memcmp(&now, &buf[i], recsize) == 0;
        return {};
    };
    bool last = false, before = false;
    if (error e = same(have - 1, last)) return e;
    if (last) return {};
    if (have == 1 || readsize < 0) return moved;
    if (error e = same(have - 2, before)) return e;
    if (!before) return moved;
    std::int64_t size = 0;
    if (int e = os->size(fd, size)) return {"stat", path, e};
    return size < readsize ? moved : error{};
}

std::size_t datafile::scanrecs() { return scanread; }

pages::buffer<employee> datafile::trade(pages::buffer<employee> b) {
    // A lock taken again checks the last two records read ahead (unmoved())
    // and a modify the last one taken: they go over with the scan.
    std::size_t keep = std::min<std::size_t>(have, 2);
    if (keep > 0) std::memcpy(&b[have - keep], &buf[have - keep], keep * recsize);
    std::swap(buf, b);
    return b;
}

bool datafile::next(employee& e) {
    const employee* r = step();
    if (!r) return false;
    e = *r;
    return true;
}

}  // namespace records
