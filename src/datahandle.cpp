// The data file's handle, as a file and its locks (datahandle.hpp).
#include "datahandle.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "calls.hpp"
#include "filework.hpp"
#include "locks.hpp"

namespace records {

datahandle::datahandle(files::handle h, std::string path, int readonly, bool readhandle)
    : path(std::move(path)), fd(h), readonly(readonly), readhandle(readhandle) {}

datahandle::~datahandle() { drop(); }

void datahandle::drop() {
    if (fd != files::none) besteffort->close(fd);  // only on paths that have already failed
    fd = files::none;
    scangone();
    lockgone();
}

// Another program's handle that does not share the file for writing is
// waited out as a lock is; where `reading` (a pass that only reads, or the
// start) and that handle shares reading, the file is opened for reading
// alone instead, and `reading` stays set: a listing needs no more, and an
// exclusive lock opens it again for writing first.
int datahandle::openfor(const char* name, bool shared, files::handle& h, bool& reading, bool make) {
    reading = false;
    return awaitopen([&] {
        int e = make ? os->openrw(name, h) : os->openold(name, h);
        if (!files::sharing(e) || !shared) return e;
        if (os->openread(name, h)) return e;
        reading = true;
        return 0;
    });
}

void datahandle::check() const {
    assert(held == lockmode::none || holdercount() > 0);
    assert(!current || held != lockmode::none);
    assert(!idkept || (fd == files::none && held == lockmode::none));
    assert(!handedover || (fd == files::none && held == lockmode::exclusive));
    assert(fd != files::none || handedover || held == lockmode::none);
    assert(appendat < 0 || (held == lockmode::exclusive && fd != files::none));
    assert(tailat < 0 || held == lockmode::exclusive);
    assert(scanheld == lockmode::none || fd != files::none);
    assert(scanheld != lockmode::shared || steady);
    assert(scanheld != lockmode::exclusive || holdercount() > 0);
}

void datahandle::adopthandle(files::handle h, bool synced) {
    checking c{*this};
    assert(held == lockmode::exclusive);
    if (h != files::none) {
        if (fd != files::none) besteffort->close(fd);
        scangone();
        fd = h;
        handedover = false;
        dirunsynced = false;  // the caller syncs the directory next
    }
    restart();
    current = true;
    dirty = !synced;
    owed = true;
}

void datahandle::handover() {
    checking c{*this};
    besteffort->close(fd);
    fd = files::none;
    scangone();
    handedover = true;
}

void datahandle::renamefailed(bool refused) {
    checking c{*this};
    if (refused) refusedopen = true;
    if (!handedover) return;  // the handle and its lock are as they were
    handedover = false;
    lockgone();
}

void datahandle::lockgone() {
    if (held == lockmode::none) return;
    held = lockmode::none;
    current = false;
    appendat = -1;  // another process may append as soon as the lock is gone
    tailat = -1;
    dropholder();
}

void datahandle::restart() {
    tailat = -1;
    appendat = -1;
    ++gen;
    newfile();
}

void datahandle::release() {
    checking c{*this};
    unlock();
    // Held open, the file could not be replaced by another process's delete;
    // but the scan lock goes with the handle, and it is what such a delete
    // waits for.
    if (!files::replaceheld && fd != files::none && scanheld == lockmode::none) closehandle(false);
}

void datahandle::unlock() {
    if (held == lockmode::none) return;
    if (fd != files::none) {
        int e = besteffort->unlock(fd);
        // The lock may still be there, and must not be held while the
        // console waits: the handle goes, and the next pass opens anew.
        if (e && !files::nolocks(e)) closehandle(true);
    }
    lockgone();
}

void datahandle::closehandle(bool must) {
    // A sync needs the handle; its failure is told by the next sync().
    if (dirty) {
        dirty = false;
        if (int e = os->sync(fd); e && !pending)
            pending = {"sync", path, e};
    }
    files::fileid id;
    bool known = besteffort->identity(fd, id) == 0;
    if (!known && !must) return;
    // Where it was written through, a failed close may be a write that
    // failed (on a network file system): told as a failed sync is.
    if (owed) {
        if (int e = os->close(fd); e && !pending) pending = {"close", path, e};
    } else {
        besteffort->close(fd);
    }
    owed = false;
    fd = files::none;
    scangone();
    idkept = known;
    keptid = id;
    if (!known) restart();
}

// The file at the name now; when it is the one closehandle() let go of, what
// is known of the file holds on.
error datahandle::reopen(lockmode m) {
    if (int e = openat(path.c_str(), fd, m)) {
        fd = files::none;
        return {"open", path, e};
    }
    if (idkept) {
        files::fileid id;
        if (int e = os->identity(fd, id)) {
            besteffort->close(fd);
            fd = files::none;
            return {"stat", path, e};
        }
        idkept = false;
        if (id == keptid) return {};
    }
    restart();
    return {};
}

int datahandle::openat(const char* name, files::handle& h, lockmode m) {
    if (readonly) return awaitopen([&] { return os->openread(name, h); });
    return openfor(name, m != lockmode::exclusive, h, readhandle);
}

// Lock, then check that the handle is still the file at EMP.DAT; if another
// process has put a new file there or removed it, go over to what is at the
// name now and lock that. A lock that cannot be taken leaves none held.
error datahandle::take(lockmode m, bool check, bool& fresh) {
    checking c{*this};
    fresh = false;
    if (m == lockmode::exclusive && readonly) return {"open", path, readonly, " for writing"};
    if ((held == m || held == lockmode::exclusive) && (current || !check)) return {};
    unlock();
    for (;;) {
        if (error e = lockfile(m)) return e;
        if (!check) return {};
        bool same = false;
        if (int e = os->same(fd, path.c_str(), same)) {
            release();
            return {"stat", path, e};
        }
        if (same) break;
        if (error e = goover(m)) return e;
    }
    current = true;
    fresh = true;
    return {};
}

// The handle, opened again where it was closed, and lock m on it, as it is.
error datahandle::lockfile(lockmode m) {
    // Opened for reading alone, for want of write sharing: opened again, as
    // after a release(), so that what is known of the file holds on.
    if (m == lockmode::exclusive && readhandle && fd != files::none) closehandle(true);
    if (fd == files::none) {
        if (error e = reopen(m)) return e;
    }
    // Stops are held from before the lock is granted, so no stop comes in
    // between.
    if (int e = awaitlock(fd, m == lockmode::exclusive, true)) return {"lock", path, e};
    held = m;
    appendat = -1;
    return {};
}

// Another file is at the name (or none was, and one was created): the
// handle goes over to it, with nothing known of it yet and no lock.
error datahandle::goover(lockmode m) {
    files::handle now = files::none;
    if (int e = openat(path.c_str(), now, m)) {
        release();
        return {"open", path, e};
    }
    besteffort->close(fd);  // which lets go of its locks
    scangone();
    lockgone();
    fd = now;
    owed = false;
    restart();
    return {};
}

error datahandle::sync() {
    checking c{*this};
    // Everything there is to sync is synced; the first failure is told.
    error first = pending;
    pending = {};
    if (dirty) {
        // A failure is told once, for the writes it was asked about: the
        // system may already have dropped them, so asking again proves
        // nothing.
        dirty = false;
        if (fd == files::none) {
            if (!first) first = {error::fault, path, ": written with no handle (a fault in this program)", "sync"};
        } else if (int e = os->sync(fd); e && !first) {
            first = {"sync", path, e};
        }
    }
    if (dirunsynced) {
        // Told once too; the name is that of the file at the end of the links.
        dirunsynced = false;
        std::string target, dir;
        error e = follow(path, target, dir);
        if (!e) e = syncdir(dir.c_str(), target);
        if (e && !first) first = e;
    }
    return first;
}

error datahandle::close() {
    checking c{*this};
    if (fd == files::none) return {};
    int e = os->close(fd);
    fd = files::none;
    scangone();
    owed = false;
    lockgone();
    if (e) return {"close", path, e};
    return {};
}

std::int64_t datahandle::size() const {
    std::int64_t n = 0;
    return fd == files::none || besteffort->size(fd, n) ? -1 : n;
}

}  // namespace records
