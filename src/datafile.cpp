// The data file's handle (datafile.hpp).
#include "datafile.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "faults.hpp"
#include "filework.hpp"
#include "locks.hpp"
#include "replacement.hpp"
#include "tail.hpp"
#include "upgrade.hpp"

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
std::function<void(const std::string&)> badtailtold;

}  // namespace

void onscan(std::function<void(datafile& f, std::int64_t bytes)> f) { scanwatching = std::move(f); }
void onbadtail(std::function<void(const std::string& line)> f) { badtailtold = std::move(f); }

error datafile::tailnow(tailstate& s) {
    error e = readtail(fd, path, s);
    if (!e && s.wrong && !badtold && badtailtold) {
        badtold = true;
        badtailtold(badtail(path));
    }
    return e;
}

datafile::datafile(files::handle h, std::string path)
    : path(std::move(path)), fd(h), buf(pages::alloc<employee>(scanread)) {}

datafile::~datafile() { drop(); }

void datafile::drop() {
    if (fd != files::none) quiet->close(fd);  // only on paths that have already failed
    fd = files::none;
    scangone();
    lockgone();
}

std::unique_ptr<datafile> datafile::open(const std::string& path, error& err, bool make) {
    // The same as opening for update, or else creating empty, but it never
    // truncates a file that appears in between.
    files::handle h = files::none;
    int readonly = 0;
    bool reading = false;
    if (int e = openfor(path.c_str(), true, h, reading, make)) {
        if (!make && files::missing(e)) {
            err = {"", path, e};
            return nullptr;
        }
        // A file this user may read and not write (or on a file system
        // mounted read-only) is listed all the same; every write says why
        // it is refused.
        if ((!files::denied(e) && !files::readonlyfs(e)) ||
            awaitopen([&] { return io->openread(path.c_str(), h); })) {
            err = {"open", path, e};
            return nullptr;
        }
        readonly = e;
    }
    std::unique_ptr<datafile> f(new datafile(h, path));
    f->readonly = readonly;
    f->readhandle = reading;
    f->leftover();
    return f;
}

// Another program's handle that does not share the file for writing is
// waited out as a lock is; where `reading` (a pass that only reads, or the
// start) and that handle shares reading, the file is opened for reading
// alone instead, and `reading` stays set: a listing needs no more, and an
// exclusive lock opens it again for writing first.
int datafile::openfor(const char* name, bool shared, files::handle& h, bool& reading, bool make) {
    reading = false;
    return awaitopen([&] {
        int e = make ? io->openrw(name, h) : io->openold(name, h);
        if (!files::sharing(e) || !shared) return e;
        if (io->openread(name, h)) return e;
        reading = true;
        return 0;
    });
}

// At start, a pass that was cut short is finished before anything is shown.
// Its tail is looked at under the shared lock, tried once: where locks bar
// other handles' reads (Windows), a read past another process's lock would
// only wait and fail, and while another process holds the lock, the first
// pass looks under its own. The lock is taken through the state above only
// when there is a tail to finish, or what the release before left
// (upgrade.hpp). What fails here is met again, and told, by the first pass
// (what the release before left: by the next start).
void datafile::leftover() {
    bool old = !readonly && hasold(path);
    countholder();  // no stop while the lock is held
    int e = io->lock(fd, false);
    bool tail = false;
    if (!e || files::nolocks(e)) {
        tailstate s;
        tail = !tailnow(s) && s.kind != tailstate::none;
        if (!e && quiet->unlock(fd)) closehandle(true);  // the lock may still be there
    }
    dropholder();
    if ((!tail && !old) || fd == files::none) return;
    take(lockmode::shared, true);
    // What the release before left, once under the exclusive lock.
    bool changed = false;
    if (old && !take(lockmode::exclusive, true) && !finishold(fd, path, changed) && changed)
        restart();
    release();
}

void datafile::check() const {
    assert(held == lockmode::none || holdercount() > 0);
    assert(!current || held != lockmode::none);
    assert(!idkept || (fd == files::none && held == lockmode::none));
    assert(!handedover || (fd == files::none && held == lockmode::exclusive));
    assert(fd != files::none || handedover || held == lockmode::none);
    assert(appendat < 0 || (held == lockmode::exclusive && fd != files::none));
    assert(recordsend < 0 || held == lockmode::exclusive);
    assert(scangen <= gen);
    assert(at <= have);
    assert(!newscan || (have == 0 && last < 0));
    assert(ended || tailbytes == 0);
    assert(scanheld == lockmode::none || fd != files::none);
    assert(scanheld != lockmode::shared || steady);
    assert(scanheld != lockmode::exclusive || holdercount() > 0);
}

void datafile::adopt(files::handle h, bool synced) {
    checking c{*this};
    assert(held == lockmode::exclusive);
    if (h != files::none) {
        if (fd != files::none) quiet->close(fd);
        scangone();
        fd = h;
        handedover = false;
        dirunsynced = false;  // the caller syncs the directory next
    }
    restart();
    rewind();
    current = true;
    dirty = !synced;
    owed = true;
}

void datafile::handover() {
    checking c{*this};
    quiet->close(fd);
    fd = files::none;
    scangone();
    handedover = true;
}

void datafile::renamefailed(bool refused) {
    checking c{*this};
    if (refused) heldopen = true;
    handedover = false;
    lockgone();
}

void datafile::lockgone() {
    if (held == lockmode::none) return;
    held = lockmode::none;
    current = false;
    appendat = -1;  // another process may append as soon as the lock is gone
    recordsend = -1;
    dropholder();
}

// No scan under way: nothing read ahead, no record returned.
void datafile::clearscan() {
    have = at = 0;
    bufpos = 0;
    last = -1;
    ended = false;
    tailbytes = 0;
}

void datafile::restart() {
    clearscan();
    recordsend = -1;
    shown = viewfrom = patchat = -1;
    appendat = -1;
    ++gen;
}

void datafile::release() {
    checking c{*this};
    unlock();
    // Held open, the file could not be replaced by another process's delete;
    // but the scan lock goes with the handle, and it is what such a delete
    // waits for.
    if (!files::replaceheld && fd != files::none && scanheld == lockmode::none) closehandle(false);
}

void datafile::unlock() {
    if (held == lockmode::none) return;
    if (fd != files::none) {
        int e = quiet->unlock(fd);
        // The lock may still be there, and must not be held while the
        // console waits: the handle goes, and the next pass opens anew.
        if (e && !files::nolocks(e)) closehandle(true);
    }
    lockgone();
}

void datafile::closehandle(bool must) {
    // A sync needs the handle; its failure is told by the next sync().
    if (dirty) {
        dirty = false;
        if (int e = io->sync(fd); e && !pending)
            pending = {"sync", path, e};
    }
    files::fileid id;
    bool known = quiet->identity(fd, id) == 0;
    if (!known && !must) return;
    // Where it was written through, a failed close may be a write that
    // failed (on a network file system): told as a failed sync is.
    if (owed) {
        if (int e = io->close(fd); e && !pending) pending = {"close", path, e};
    } else {
        quiet->close(fd);
    }
    owed = false;
    fd = files::none;
    scangone();
    idkept = known;
    keptid = id;
    if (!known) restart();
}

// The file at the name now; when it is the one closehandle() let go of, the scan
// and what is known of the file hold on.
error datafile::reopen(lockmode m) {
    if (int e = openat(path.c_str(), fd, m)) {
        fd = files::none;
        return {"open", path, e};
    }
    if (idkept) {
        files::fileid id;
        if (int e = io->identity(fd, id)) {
            quiet->close(fd);
            fd = files::none;
            return {"stat", path, e};
        }
        idkept = false;
        if (id == keptid) return {};
    }
    restart();
    return {};
}

int datafile::openat(const char* name, files::handle& h, lockmode m) {
    if (readonly) return awaitopen([&] { return io->openread(name, h); });
    return openfor(name, m != lockmode::exclusive, h, readhandle);
}

// Lock, then check that the handle is still the file at EMP.DAT; if another
// process has put a new file there or removed it, go over to what is at the
// name now and lock that. A lock that cannot be taken leaves none held.
error datafile::take(lockmode m, bool check) {
    checking c{*this};
    if (m == lockmode::exclusive && readonly) return {"open", path, readonly, " for writing"};
    if ((held == m || held == lockmode::exclusive) && (current || !check)) return {};
    unlock();
    for (;;) {
        if (error e = lockfile(m)) return e;
        if (!check) return {};
        bool same = false;
        if (int e = io->same(fd, path.c_str(), same)) {
            release();
            return {"stat", path, e};
        }
        if (!same) {
            if (error e = goover(m)) return e;
            continue;
        }
        current = true;
        bool again = false;
        if (error e = finishcut(again)) return e;
        if (again) continue;
        // What a killed delete left beside the file goes under this lock.
        if (m == lockmode::exclusive) sweep(path);
        return {};
    }
}

// The handle, opened again where it was closed, and lock m on it, as it is.
error datafile::lockfile(lockmode m) {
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

// A pass that was cut short (its tail is past the records) is finished
// first. It needs the exclusive lock: under a shared one, that is taken and
// let go, and `again` says that the lock asked for is to be taken afresh.
error datafile::finishcut(bool& again) {
    again = false;
    bool upgrade = false;
    if (error e = resume(upgrade)) {
        release();
        return e;
    }
    if (!upgrade) return {};
    unlock();
    if (error e = take(lockmode::exclusive, true)) return e;
    unlock();
    again = true;
    return {};
}

// Another file is at the name (or none was, and one was created): the
// handle goes over to it, with nothing known of it yet and no lock.
error datafile::goover(lockmode m) {
    files::handle now = files::none;
    if (int e = openat(path.c_str(), now, m)) {
        release();
        return {"open", path, e};
    }
    quiet->close(fd);  // which lets go of its locks
    scangone();
    lockgone();
    fd = now;
    owed = false;
    restart();
    return {};
}

error datafile::resume(bool& upgrade) {
    upgrade = false;
    tailstate s;
    if (error e = tailnow(s)) return e;
    shown = viewfrom = patchat = -1;
    if (s.kind == tailstate::none) return {};
    if (readonly) {
        // Not to be finished here: read as it stands, old or new.
        viewsalt = s.salt;
        shown = s.records;
        if (s.kind == tailstate::whole) {
            viewfrom = s.t.from;
            viewat = s.t.payload;
            shown = s.t.from + s.t.length;
        } else if (s.kind == tailstate::modify) {
            // Whole on disk, so the next pass that may write finishes it.
            patchat = s.t.from;
            patch = s.t.now;
        }
        return {};
    }
    if (held != lockmode::exclusive) {
        upgrade = true;
        return {};
    }
    bool moved = false;
    error e = mend(fd, path, s, moved);
    // The file was changed under what is known of it: the end, the scan.
    if (moved || e) restart();
    appendat = -1;
    return e;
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
    std::int64_t end = recordsend >= 0 ? recordsend : shown;
    if (end >= 0) most = std::clamp<std::int64_t>(end - bufpos, 0, most);
    std::int64_t from = bufpos;
    if (viewfrom >= 0 && bufpos < viewfrom) most = std::min(most, viewfrom - bufpos);
    else if (viewfrom >= 0) from = viewat + (bufpos - viewfrom);
    auto want = static_cast<std::size_t>(most);
    if (want > 0) {
        if (int e = io->readat(fd, buf.get(), want, from, n))
            scanerr = {"read", path, e};
    }
    have = n / recsize;
    if (patchat >= bufpos && patchat < bufpos + static_cast<std::int64_t>(have * recsize))
        buf[static_cast<std::size_t>((patchat - bufpos) / static_cast<std::int64_t>(recsize))] = patch;
    if (have == 0) {
        ended = true;
        tailbytes = n;
        return false;
    }
    if (quiet->size(fd, readsize)) readsize = -1;
    if (quiet->stampof(fd, readstamp)) readstamp = {};
    // Last: the watcher may let go of the lock.
    if (scanwatching) scanwatching(*this, bufpos + static_cast<std::int64_t>(n));
    return true;
}

// The scan's lock, taken afresh for its first read, or taken again for a
// later one; then the scan goes on only in the file it began in, with the
// records it has read where they were.
error datafile::relock() {
    if (error e = newscan && steady ? takescan() : take(lockmode::shared, newscan)) return e;
    // The file the scan began in has gone since the handle was closed:
    // going on in the new one would show records twice or not at all.
    if (newscan) {
        scangen = gen;
    } else if (gen != scangen) {
        return {"", path, 0, " was replaced by another program"};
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
    const error moved = {"", path, 0, " was rewritten by another program"};
    // The tail read as it stands is there still, or none was.
    if ((s.kind != tailstate::none) != (shown >= 0) || (shown >= 0 && s.salt != viewsalt))
        return moved;
    if (have == 0) return {};
    auto same = [&](std::size_t i, bool& yes) -> error {
        employee now;
        std::size_t got = 0;
        std::int64_t where = bufpos + static_cast<std::int64_t>(i * recsize);
        // Where refill() read it: the new records past a ready tail's head.
        std::int64_t from = viewfrom >= 0 && where >= viewfrom ? viewat + (where - viewfrom) : where;
        if (int e = io->readat(fd, &now, recsize, from, got))
            return {"read", path, e};
        // A record shown as Modify's tail will leave it.
        if (got == recsize && where == patchat) now = patch;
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
    if (int e = io->size(fd, size)) return {"stat", path, e};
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

error datafile::append(const employee& e) {
    checking c{*this};
    if (error err = take(lockmode::exclusive, true)) return err;
    std::int64_t end = appendat;
    if (end < 0) {
        std::int64_t n = 0;
        if (int c = io->size(fd, n)) return {"stat", path, c};
        end = n / static_cast<std::int64_t>(recsize) * recsize;
        // Empty, so maybe created by this run's open: its name is not on
        // disk until the directory is synced.
        if (n == 0) dirunsynced = true;
    }
    appendat = -1;
    dirty = owed = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, path, done);
    if (err && done > 0) io->truncate(fd, end);
    if (!err) appendat = end + static_cast<std::int64_t>(recsize);
    return err;
}

error datafile::overwrite(const employee& e, bool& changed, stage& reached) {
    checking c{*this};
    changed = false;
    reached = stage::none;
    if (last < 0 || at == 0) return {"", path, 0, ": no record read to write over (a fault in this program)"};
    // What was read, and where, before the lock was let go: the user typed
    // the new values meanwhile.
    const employee found = buf[at - 1];
    std::int64_t where = last;
    const std::uint64_t was = gen;
    // Fresh, never turned from the search's shared lock into this one.
    if (error err = take(lockmode::exclusive, true)) return err;
    employee* copy = nullptr;  // the record's copy in buf, kept up to date
    if (error err = findagain(found, was, where, copy)) return err;
    if (!copy) {
        changed = true;
        return {};
    }
    // The record and where it goes, on disk past the records first: however
    // a power cut tears the write in place, the next pass writes it whole.
    std::int64_t end = 0;
    if (error err = tailfor(where, found, e, end)) {
        // A whole tail may be there all the same, unsynced: unless it is
        // cut off, the next pass would write the record after all.
        if (end >= 0 && io->truncate(fd, end)) reached = stage::pending;
        return err;
    }
    if (error err = writeover(e, found, where, end, reached)) return err;
    *copy = e;
    reached = stage::unsynced;
    if (int c = io->sync(fd)) {
        // The record may or may not be on disk: the tail, which is, would
        // only write it again.
        quiet->truncate(fd, end);
        return {"sync", path, c};
    }
    dirty = false;
    reached = stage::none;
    // Spent. Not synced: should the power go before the cut is on disk, the
    // next pass finds the record new already and only cuts the tail again.
    // Where it fails, the next pass does the same.
    quiet->truncate(fd, end);
    return {};
}

// The record read as `found` at `where` in the file that gen `was` counted,
// under the exclusive lock now: where it is (where), and its copy in buf, or
// copy null where it is gone. It is where it was, or it was changed, or
// another process's rewrite in place moved it.
error datafile::findagain(const employee& found, std::uint64_t was, std::int64_t& where,
                          employee*& copy) {
    copy = nullptr;
    // Records alike cannot tell the one read from a copy of it that another
    // process's rewrite in place moved to its place: only a file that
    // nothing has written to since the read is taken as it was.
    files::stamp since;
    if (gen == was && readstamp.size >= 0 && !quiet->stampof(fd, since) && since == readstamp) {
        employee now;
        std::size_t got = 0;
        if (int c = io->readat(fd, &now, recsize, where, got)) return {"read", path, c};
        if (got == recsize && std::memcmp(&now, &found, recsize) == 0) {
            copy = &buf[at - 1];
            return {};
        }
    }
    // A new file at the name, or the same one rewritten in place: records
    // before this one may be gone, never one added before it.
    rewind();
    while (const employee* r = step()) {
        if (last > where) break;
        if (std::memcmp(r, &found, recsize) == 0) {
            copy = &buf[at - 1];
            break;
        }
    }
    if (scanerr) return scanerr;
    if (copy) where = last;
    return {};
}

// e written over `found` at `where`, its tail (which ends the records at
// end) on disk. On failure, what got there is put back; where that fails
// too, the record is part old and part new, and it is the tail that mends
// it.
error datafile::writeover(const employee& e, const employee& found, std::int64_t where,
                          std::int64_t end, stage& reached) {
    dirty = owed = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, where, path, done);
    if (!err) return {};
    if (done > 0 && writeall(fd, reinterpret_cast<const char*>(&found), recsize, where, path)) {
        reached = stage::pending;
        return err;
    }
    if (io->truncate(fd, end)) reached = stage::pending;
    return err;
}

// The tail of Modify's write of e over `was` at `where`, past the records,
// on disk. end: where the records end, to cut back to.
error datafile::tailfor(std::int64_t where, const employee& was, const employee& e,
                        std::int64_t& end) {
    std::int64_t size = 0;
    end = -1;
    if (int c = io->size(fd, size)) return {"stat", path, c};
    end = size / static_cast<std::int64_t>(recsize) * static_cast<std::int64_t>(recsize);
    appendat = -1;
    return putmodify(fd, path, end, where, was, e);
}

error datafile::wholeend(std::int64_t& n) {
    checking c{*this};
    if (error err = take(lockmode::exclusive, true)) return err;
    std::int64_t size = 0;
    if (int c = io->size(fd, size)) return {"stat", path, c};
    n = size / static_cast<std::int64_t>(recsize) * static_cast<std::int64_t>(recsize);
    return {};
}

error datafile::sync() {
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
            if (!first) first = {"sync", path, 0, ": written with no handle (a fault in this program)"};
        } else if (int e = io->sync(fd); e && !first) {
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

error datafile::close() {
    checking c{*this};
    if (fd == files::none) return {};
    int e = io->close(fd);
    fd = files::none;
    scangone();
    owed = false;
    lockgone();
    if (e) return {"close", path, e};
    return {};
}

std::int64_t datafile::size() const {
    std::int64_t n = 0;
    return fd == files::none || quiet->size(fd, n) ? -1 : n;
}

}  // namespace records
