// The data file's scan lock (datahandle.hpp; the spans that hold it,
// datafile.hpp's scanhold): a listing's, shared, taken with its first read;
// a rewrite in place's, exclusive, waited for while listings hold it; and
// letting go of it.
#include "datahandle.hpp"

#include "calls.hpp"
#include "locks.hpp"

namespace records {

// On the file the checked shared lock is on, the scan lock, shared: where a
// rewrite in place holds it, it is waited for with no lock held, and the
// file at the name is to be checked again. Where the file system has no such
// lock, the listing goes on without it, as one that let go of its lock.
error datahandle::sharescan(bool& again) {
    again = false;
    if (scanheld != lockmode::none) return {};
    int e = os->scanlock(fd, false);
    if (!e || files::nolocks(e)) {
        scanheld = lockmode::shared;
        return {};
    }
    if (!files::busy(e)) {
        release();
        return {"lock", path, e};
    }
    unlock();
    if (int w = awaitscan(fd, false, false)) return {"lock", path, w};
    scanheld = lockmode::shared;
    again = true;
    return {};
}

// The listings under way each hold the scan lock, shared, for their whole
// pass, and may need this file's lock for their next read: the wait for
// them is made with neither lock held, the stops let through, and only the
// scan lock is held once it ends, so the pass is made afresh.
error datahandle::holdscanners(bool& waited) {
    checking c{*this};
    waited = false;
    if (scanheld == lockmode::exclusive) return {};
    countholder();
    int e = os->scanlock(fd, true);
    if (!e || files::nolocks(e)) {
        scanheld = lockmode::exclusive;
        return {};
    }
    dropholder();
    if (!files::busy(e)) return {"lock", path, e};
    unlock();
    if (int w = awaitscan(fd, true, true)) return {"lock", path, w};
    scanheld = lockmode::exclusive;
    waited = true;
    return {};
}

void datahandle::letscan() {
    checking c{*this};
    if (scanheld == lockmode::none) return;
    // Where it may still be there, the handle goes, which lets go of it.
    if (int e = besteffort->scanunlock(fd); e && !files::nolocks(e)) {
        unlock();
        closehandle(true);
    }
    scangone();
}

void datahandle::scangone() {
    if (scanheld == lockmode::exclusive) dropholder();
    scanheld = lockmode::none;
}

}  // namespace records
