// The data file's handle as a pass uses it: open, the mended lock, the
// writes where records lie (datafile.hpp; its scan is scan.cpp's).
#include "datafile.hpp"

#include <cassert>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "calls.hpp"
#include "filework.hpp"
#include "locks.hpp"
#include "replacement.hpp"
#include "tail.hpp"
#include "upgrade.hpp"

namespace records {

namespace {

std::function<void(const std::string&)> badtailtold;

}  // namespace

void onbadtail(std::function<void(const std::string& line)> f) { badtailtold = std::move(f); }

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
            awaitopen([&] { return os->openread(path.c_str(), h); })) {
            err = {"open", path, e};
            return nullptr;
        }
        readonly = e;
    }
    std::unique_ptr<datafile> f(new datafile(h, path, readonly, reading));
    f->leftover();
    return f;
}

void datafile::check() const {
    datahandle::check();
    assert(scangen <= gen);
    assert(at <= have);
    assert(!newscan || (have == 0 && last < 0));
    assert(ended || tailbytes == 0);
}

void datafile::newfile() {
    clearscan();
    view.clear();
}

void datafile::adopt(files::handle h, bool synced) {
    checking c{*this};
    adopthandle(h, synced);
    rewind();
}

error datafile::lock(lockmode m) {
    checking c{*this};
    for (lockmode want = m;;) {
        bool fresh = false;
        if (error e = take(want, true, fresh)) return e;
        if (!fresh) return {};
        bool upgrade = false;
        if (error e = mendtail(upgrade)) {
            release();
            return e;
        }
        // What a killed delete left beside the file goes under this lock.
        if (want == lockmode::exclusive) sweep(path);
        if (!upgrade && want == m) return {};
        // Mended under the exclusive lock, then m taken afresh.
        unlock();
        want = upgrade ? lockmode::exclusive : m;
    }
}

error datafile::tailnow(tailstate& s) {
    error e = readtail(fd, path, s);
    if (!e && s.wrong && !badtold && badtailtold) {
        badtold = true;
        badtailtold(badtail(path));
    }
    return e;
}

error datafile::mendtail(bool& upgrade) {
    upgrade = false;
    tailstate s;
    if (error e = tailnow(s)) return e;
    view.clear();
    if (s.kind == tailstate::none) return {};
    if (readonly) {
        view.show(s);  // not to be finished here: read as it stands, old or new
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
    int e = os->lock(fd, false);
    bool tail = false;
    if (!e || files::nolocks(e)) {
        tailstate s;
        tail = !tailnow(s) && s.kind != tailstate::none;
        if (!e && besteffort->unlock(fd)) closehandle(true);  // the lock may still be there
    }
    dropholder();
    if ((!tail && !old) || fd == files::none) return;
    lock(lockmode::shared);
    // What the release before left, once under the exclusive lock.
    bool changed = false;
    if (old && !lock(lockmode::exclusive) && !finishold(fd, path, changed) && changed)
        restart();
    release();
}

error datafile::append(const employee& e) {
    checking c{*this};
    if (error err = lock(lockmode::exclusive)) return err;
    std::int64_t end = appendat;
    if (end < 0) {
        std::int64_t n = 0;
        if (int c = os->size(fd, n)) return {"stat", path, c};
        end = recordsend(n);
        // Empty, so maybe created by this run's open: its name is not on
        // disk until the directory is synced.
        if (n == 0) dirunsynced = true;
    }
    appendat = -1;
    written();
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, path, done);
    if (err && done > 0) os->truncate(fd, end);
    if (!err) appendat = end + static_cast<std::int64_t>(recsize);
    return err;
}

error datafile::overwrite(const employee& e, bool& changed, stage& reached) {
    checking c{*this};
    changed = false;
    reached = stage::none;
    if (last < 0 || at == 0) return {error::fault, path, ": no record read to write over (a fault in this program)"};
    // What was read, and where, before the lock was let go: the user typed
    // the new values meanwhile.
    const employee found = buf[at - 1];
    std::int64_t where = last;
    const std::uint64_t was = gen;
    // Fresh, never turned from the search's shared lock into this one.
    if (error err = lock(lockmode::exclusive)) return err;
    employee* copy = nullptr;  // the record's copy in buf, kept up to date
    if (error err = findagain(found, was, where, copy)) return err;
    if (!copy) {
        changed = true;
        return {};
    }
    // The record and where it goes, on disk past the records first: however
    // a power cut tears the write in place, the next pass writes it whole.
    std::int64_t end = 0;
    appendat = -1;
    if (error err = putmodify(fd, path, where, found, e, end)) {
        // A whole tail may be there all the same, unsynced: unless it is
        // cut off, the next pass would write the record after all.
        if (end >= 0 && os->truncate(fd, end)) reached = stage::pending;
        return err;
    }
    if (error err = writeover(e, found, where, end, reached)) return err;
    *copy = e;
    reached = stage::unsynced;
    if (int c = os->sync(fd)) {
        // The record may or may not be on disk: the tail, which is, would
        // only write it again.
        besteffort->truncate(fd, end);
        return {"sync", path, c};
    }
    dirty = false;
    reached = stage::none;
    // Spent. Not synced: should the power go before the cut is on disk, the
    // next pass finds the record new already and only cuts the tail again.
    // Where it fails, the next pass does the same.
    besteffort->truncate(fd, end);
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
    if (gen == was && readstamp.size >= 0 && !besteffort->stampof(fd, since) && since == readstamp) {
        employee now;
        std::size_t got = 0;
        if (int c = os->readat(fd, &now, recsize, where, got)) return {"read", path, c};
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
    written();
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, where, path, done);
    if (!err) return {};
    if (done > 0 && writeall(fd, reinterpret_cast<const char*>(&found), recsize, where, path)) {
        reached = stage::pending;
        return err;
    }
    if (os->truncate(fd, end)) reached = stage::pending;
    return err;
}

error datafile::wholeend(std::int64_t& n) {
    checking c{*this};
    if (error err = lock(lockmode::exclusive)) return err;
    std::int64_t size = 0;
    if (int c = os->size(fd, size)) return {"stat", path, c};
    n = recordsend(size);
    return {};
}

}  // namespace records
