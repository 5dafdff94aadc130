#include "records.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "files.hpp"

namespace records {

// ---- failure points ------------------------------------------------------
//
// Every call below that touches a file goes through one of these, so a test
// can make any one of them fail, whatever the platform underneath.

namespace {

long countdown = 0;
long shortdown = 0;
long counted = 0;
bool cutshort = false;
const files::ops* io = &files::native;

// The injected failure's code, or 0 to make the real call. `halve`, where the
// call is a write, is set when it is the one to come back short.
int injected(bool* halve = nullptr) {
    ++counted;
    if (shortdown > 0 && --shortdown == 0 && halve) *halve = cutshort = true;
    return countdown > 0 && --countdown == 0 ? files::ioerror : 0;
}

template <class Call>
int point(Call call) {
    if (int e = injected()) return e;
    return call();
}

int xclose(files::handle h) {
    int e = injected();
    int r = io->close(h);  // a failed close still releases the handle
    return e ? e : r;
}

// Writes all n bytes at offset at; `done` counts the bytes that got there.
error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const char* what,
               std::size_t& done) {
    done = 0;
    while (done < n) {
        std::size_t w = 0;
        bool halve = false;
        if (int e = injected(&halve)) return {what, e};
        std::size_t ask = halve ? (n - done) / 2 : n - done;
        if (ask > 0) {
            if (int e = io->writeat(h, b + done, ask, at + static_cast<std::int64_t>(done), w))
                return {what, e};
        }
        if (w == 0) return {what, files::nospace};
        done += w;
    }
    return {};
}

error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const char* what) {
    std::size_t done;
    return writeall(h, b, n, at, what, done);
}

// A scan reads, and a delete pass writes, this many records at a time: 504
// KiB, a whole number of pages, so that every block a delete pass writes
// starts and ends on a page of Temp.dat, and few enough calls that a pass
// costs what its bytes cost.
constexpr std::size_t batch = 10752;
static_assert(batch * recsize % pages::size == 0);
static_assert(batch * recsize == replacement::room);

// Puts a directory's entries on disk: a file's own sync does not cover the
// name it was given, nor a rename.
error syncdir(const char* path) {
    files::handle d = files::none;
    if (int e = point([&] { return io->opendir(path, d); })) return {"open directory", e};
    error err;
    if (int e = point([&] { return io->sync(d); })) err = {"sync directory", e};
    io->close(d);
    return err;
}

// The file EMP.DAT leads to, and the directory that holds that file's name.
error follow(std::string& target, std::string& dir) {
    if (int e = point([&] { return io->resolve(dataname, target); }))
        return {"follow the link EMP.DAT", e};
    std::size_t slash = target.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    return {};
}

// The replacement file of the data file that EMP.DAT leads to (target, in
// dir): Temp.dat here for a plain EMP.DAT, "<name>.Temp.dat" beside the file
// that a link leads to, so that it is the data file's own.
error tempfor(std::string& target, std::string& dir, std::string& temp) {
    if (error e = follow(target, dir)) return e;
    if (target == dataname) {
        temp = tempname;
        return {};
    }
    temp = target + tempsuffix;
    return {};
}

// The name the other way of reaching the same file gives its replacement
// file, empty when there is none: "EMP.DAT.Temp.dat" here for a plain
// EMP.DAT that a link elsewhere leads to, Temp.dat beside a file named
// EMP.DAT that this one's link leads to. A redo copy may be at either.
std::string othertemp(const std::string& target, const std::string& dir) {
    if (target == dataname) return std::string(dataname) + tempsuffix;
    std::size_t slash = target.rfind('/');
    if (target.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, dataname) != 0)
        return {};
    return dir == "/" ? dir + tempname : dir + "/" + tempname;
}

// The redo mark, after the complete new contents of a data file in its
// replacement file: what tells a redo copy that can be finished from one
// cut short while it was built, and from a file that is not one at all.
struct redomark {
    char magic[8];
    std::uint64_t size;            // bytes of new contents before the mark
    std::uint64_t volume, file;    // the data file's identity
    std::uint64_t check;
};
static_assert(sizeof(redomark) == 40);
constexpr char redomagic[8] = {'E', 'M', 'P', ' ', 'r', 'e', 'd', 'o'};

std::uint64_t checkof(const redomark& m) {
    std::uint64_t h = 14695981039346656037u;  // FNV-1a over all but the check
    const auto* p = reinterpret_cast<const unsigned char*>(&m);
    for (std::size_t i = 0; i < offsetof(redomark, check); ++i) h = (h ^ p[i]) * 1099511628211u;
    return h;
}

redomark markfor(std::int64_t size, const files::fileid& id) {
    redomark m;
    std::memcpy(m.magic, redomagic, sizeof m.magic);
    m.size = static_cast<std::uint64_t>(size);
    m.volume = id.volume;
    m.file = id.file;
    m.check = checkof(m);
    return m;
}

// Whether r is a complete redo copy of the file id; n is then the size of
// its contents.
error marked(files::handle r, const files::fileid& id, bool& yes, std::int64_t& n) {
    yes = false;
    std::int64_t total = 0;
    if (int e = point([&] { return io->size(r, total); })) return {"stat Temp.dat", e};
    if (total < static_cast<std::int64_t>(sizeof(redomark))) return {};
    redomark m;
    std::size_t got = 0;
    std::int64_t at = total - static_cast<std::int64_t>(sizeof m);
    if (int e = point([&] { return io->readat(r, &m, sizeof m, at, got); })) return {"read Temp.dat", e};
    yes = got == sizeof m && std::memcmp(m.magic, redomagic, sizeof m.magic) == 0 &&
          m.check == checkof(m) && m.size == static_cast<std::uint64_t>(at) && m.volume == id.volume &&
          m.file == id.file;
    n = at;
    return {};
}

// The first n bytes of `from` over those of `to`, at the same offsets.
error copyover(files::handle from, files::handle to, std::int64_t n) {
    std::int64_t done = 0;
    pages::buffer<char> buf;
    while (done < n) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - done, replacement::room));
        std::size_t got = 0;
        if (!buf) {
            int e = point([&] { return io->copyrange(from, done, to, done, want, got); });
            if (!e && got == 0) return {"read Temp.dat", files::ioerror};  // it got shorter
            if (!e) {
                done += static_cast<std::int64_t>(got);
                continue;
            }
            if (!files::unsupported(e)) return {"copy Temp.dat to EMP.DAT", e};
            buf = pages::alloc<char>(replacement::room);
        }
        if (int e = point([&] { return io->readat(from, buf.get(), want, done, got); }))
            return {"read Temp.dat", e};
        if (got == 0) return {"read Temp.dat", files::ioerror};
        if (error err = writeall(to, buf.get(), got, done, "write EMP.DAT")) return err;
        done += static_cast<std::int64_t>(got);
    }
    return {};
}

// EMP.DAT (data) written over from its marked redo copy r, the n bytes of
// contents: copied, cut to size and synced; then the mark is cut off and
// synced, so that the copy can never be finished again, and it is removed.
// Until EMP.DAT is synced, a failure leaves the mark, so that the next pass
// finishes the rewrite.
error finish(files::handle data, files::handle r, std::int64_t n, const std::string& temp,
             const std::string& dir, bool& landed) {
    landed = false;
    if (error err = copyover(r, data, n)) return err;
    if (int e = point([&] { return io->truncate(data, n); })) return {"cut EMP.DAT to size", e};
    if (int e = point([&] { return io->sync(data); })) return {"sync EMP.DAT", e};
    landed = true;
    error err;
    if (int e = point([&] { return io->truncate(r, n); })) err = {"cut the redo mark off Temp.dat", e};
    if (!err) {
        if (int e = point([&] { return io->sync(r); })) err = {"sync Temp.dat", e};
    }
    if (int e = point([&] { return io->remove(temp.c_str()); }); e && !err) err = {"remove Temp.dat", e};
    if (error e = syncdir(dir.c_str()); e && !err) err = e;
    return err;
}

// Set while Temp.dat is being built, at the path in temppath; read by
// droptemp() in a signal handler. A resolved name is at most PATH_MAX.
volatile std::sig_atomic_t templive = 0;
char temppath[4096 + sizeof "/Temp.dat"];

// Data files holding a lock; while there are any, stops wait.
int holders = 0;

void holding() {
    if (holders++ == 0) files::holdstops(true);
}

void letgo() {
    if (--holders == 0) files::holdstops(false);
}

// A file system that keeps no locks is worked on without them.
int lockon(files::handle h, bool exclusive) {
    int e = point([&] { return io->lock(h, exclusive); });
    return files::nolocks(e) ? 0 : e;
}

}  // namespace

namespace faults {
void arm(long n) {
    countdown = n;
    counted = 0;
}
void shorten(long n) {
    shortdown = n;
    cutshort = false;
}
bool shortened() { return cutshort; }
long calls() { return counted; }
void layer(const files::ops* o) { io = o ? o : &files::native; }
}  // namespace faults

void droptemp() {
    if (templive) files::dropnow(temppath);
}

// ---- the record ----------------------------------------------------------

std::string error::text() const {
    std::string s = what ? what : "?";
    return code ? s + ": " + files::text(code) : s;
}

// ---- the data file -------------------------------------------------------

datafile::datafile(files::handle h) : fd(h), buf(pages::alloc<employee>(batch)) {}

datafile::~datafile() { drop(); }

void datafile::drop() {
    if (fd != files::none) io->close(fd);  // only on paths that have already failed
    fd = files::none;
    unheld();
}

std::unique_ptr<datafile> datafile::open(error& err) {
    // The same as opening for update, or else creating empty, but it never
    // truncates a file that appears in between.
    files::handle h = files::none;
    if (int e = point([&] { return io->openrw(dataname, h); })) {
        err = {"open EMP.DAT", e};
        return nullptr;
    }
    std::unique_ptr<datafile> f(new datafile(h));
    f->leftover();
    return f;
}

// At start, a rewrite in place that was cut short is finished before anything
// is shown; the lock is taken only when something is at the replacement
// file's name. What fails here is met again, and told, by the first pass.
void datafile::leftover() {
    std::string target, dir, temp;
    if (tempfor(target, dir, temp)) return;
    for (const std::string& name : {temp, othertemp(target, dir)}) {
        files::handle r = files::none;
        if (name.empty() || point([&] { return io->openold(name.c_str(), r); })) continue;
        io->close(r);
        take(lockmode::shared, true);
        release();
        return;
    }
}

void datafile::unheld() {
    if (held == lockmode::none) return;
    held = lockmode::none;
    current = false;
    tail = -1;  // another process may append as soon as the lock is gone
    letgo();
}

// No scan under way: nothing read ahead, no record returned.
void datafile::noscan() {
    have = at = 0;
    bufpos = 0;
    last = -1;
    ended = false;
    tailbytes = 0;
}

void datafile::restart() {
    noscan();
    tail = -1;
    ++gen;
}

void datafile::release() {
    unlock();
    // Held open, the file could not be replaced by another process's delete.
    if (!files::replaceheld && fd != files::none) park(false);
}

void datafile::unlock() {
    if (held == lockmode::none) return;
    if (fd != files::none) {
        int e = io->unlock(fd);
        // The lock may still be there, and must not be held while the
        // console waits: the handle goes, and the next pass opens anew.
        if (e && !files::nolocks(e)) park(true);
    }
    unheld();
}

void datafile::park(bool must) {
    // A sync needs the handle; its failure is told by the next sync().
    if (dirty) {
        dirty = false;
        if (int e = point([&] { return io->sync(fd); }); e && !pending)
            pending = {"sync EMP.DAT", e};
    }
    files::fileid id;
    bool known = io->identity(fd, id) == 0;
    if (!known && !must) return;
    io->close(fd);
    fd = files::none;
    parked = known;
    parkedid = id;
    if (!known) restart();
}

// The file at the name now; when it is the one park() let go of, the scan
// and what is known of the file hold on.
error datafile::reopen() {
    if (int e = point([&] { return io->openrw(dataname, fd); })) {
        fd = files::none;
        return {"open EMP.DAT", e};
    }
    if (parked) {
        files::fileid id;
        if (int e = point([&] { return io->identity(fd, id); })) {
            io->close(fd);
            fd = files::none;
            return {"stat EMP.DAT", e};
        }
        parked = false;
        if (id == parkedid) return {};
    }
    restart();
    return {};
}

// Lock, then check that the handle is still the file at EMP.DAT; if another
// process has put a new file there or removed it, go over to what is at the
// name now and lock that. A lock that cannot be taken leaves none held.
error datafile::take(lockmode m, bool check) {
    if ((held == m || held == lockmode::exclusive) && (current || !check)) return {};
    unlock();
    for (;;) {
        if (fd == files::none) {
            if (error e = reopen()) return e;
        }
        holding();  // from before the lock is granted, so no stop comes in between
        if (int e = lockon(fd, m == lockmode::exclusive)) {
            letgo();
            return {"lock EMP.DAT", e};
        }
        held = m;
        tail = -1;
        if (!check) return {};
        bool same = false;
        if (int e = point([&] { return io->same(fd, dataname, same); })) {
            release();
            return {"stat EMP.DAT", e};
        }
        if (same) {
            current = true;
            bool upgrade = false;
            if (error e = redo(upgrade)) {
                release();
                return e;
            }
            if (!upgrade) return {};
            // A rewrite to finish first, which takes the exclusive lock;
            // then the lock asked for, afresh.
            unlock();
            if (error e = take(lockmode::exclusive, true)) return e;
            unlock();
            continue;
        }
        files::handle now = files::none;
        if (int e = point([&] { return io->openrw(dataname, now); })) {
            release();
            return {"open EMP.DAT", e};
        }
        io->close(fd);  // which lets go of its lock
        unheld();
        fd = now;
        restart();
    }
}

error datafile::redo(bool& upgrade) {
    upgrade = false;
    std::string target, dir, temp;
    if (error e = tempfor(target, dir, temp)) return e;
    if (error e = redoat(temp, dir, upgrade)) return e;
    std::string other = othertemp(target, dir);
    if (upgrade || other.empty()) return {};
    return redoat(other, dir, upgrade);
}

error datafile::redoat(const std::string& temp, const std::string& dir, bool& upgrade) {
    files::handle r = files::none;
    // Nothing there, or nothing this process may open or that is no plain
    // file: no redo copy of its own.
    if (int e = point([&] { return io->openold(temp.c_str(), r); }))
        return files::missing(e) || files::denied(e) ? error{} : error{"open Temp.dat", e};
    files::fileid id;
    bool yes = false;
    std::int64_t n = 0;
    error err;
    if (int e = point([&] { return io->identity(fd, id); })) err = {"stat EMP.DAT", e};
    if (!err) err = marked(r, id, yes, n);
    if (!err && yes) {
        if (held != lockmode::exclusive) {
            upgrade = true;
        } else {
            bool landed;
            err = finish(fd, r, n, temp, dir, landed);
            restart();
        }
    }
    io->close(r);
    return err;
}

void datafile::rewind() {
    noscan();
    fresh = true;
    scanerr = {};
}

bool datafile::refill() {
    if (ended) return false;
    if (held == lockmode::none || fresh) {
        if (error e = take(lockmode::shared, fresh)) {
            scanerr = e;
            ended = true;
            return false;
        }
        // The file the scan began in has gone since the handle was closed:
        // going on in the new one would show records twice or not at all.
        if (fresh) {
            scangen = gen;
        } else if (gen != scangen) {
            scanerr = {"EMP.DAT was replaced by another program"};
            ended = true;
            return false;
        }
        fresh = false;
    }
    bufpos += static_cast<std::int64_t>(have * recsize);
    have = at = 0;
    std::size_t n = 0;
    if (int e = point([&] { return io->readat(fd, buf.get(), batch * recsize, bufpos, n); }))
        scanerr = {"read EMP.DAT", e};
    have = n / recsize;
    if (have == 0) {
        ended = true;
        tailbytes = n;
        return false;
    }
    return true;
}

bool datafile::next(employee& e) {
    const employee* r = step();
    if (!r) return false;
    e = *r;
    return true;
}

error datafile::append(const employee& e) {
    if (error err = take(lockmode::exclusive, true)) return err;
    std::int64_t end = tail;
    if (end < 0) {
        std::int64_t n = 0;
        if (int c = point([&] { return io->size(fd, n); })) return {"stat EMP.DAT", c};
        end = n / static_cast<std::int64_t>(recsize) * recsize;
        // Empty, so maybe created by this run's open: its name is not on
        // disk until the directory is synced.
        if (n == 0) unnamed = true;
    }
    tail = -1;
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, "write EMP.DAT", done);
    if (err && done > 0) point([&] { return io->truncate(fd, end); });
    if (!err) tail = end + static_cast<std::int64_t>(recsize);
    return err;
}

error datafile::overwrite(const employee& e, bool& changed) {
    changed = false;
    if (last < 0 || at == 0) return {"write EMP.DAT", files::badcall};
    // What was read, and where, before the lock was let go: the user typed
    // the new values meanwhile.
    const employee found = buf[at - 1];
    std::int64_t where = last;
    const std::uint64_t was = gen;
    // Fresh, never turned from the search's shared lock into this one.
    if (error err = take(lockmode::exclusive, true)) return err;
    employee* copy = nullptr;  // the record's copy in buf, kept up to date
    if (gen == was) {
        // The same file: records never move in it, only a delete pass's new
        // file moves them. The record is where it was, or it was changed.
        employee now;
        std::size_t got = 0;
        if (int c = point([&] { return io->readat(fd, &now, recsize, where, got); }))
            return {"read EMP.DAT", c};
        if (got < recsize || std::memcmp(&now, &found, recsize) != 0) {
            changed = true;
            return {};
        }
        copy = &buf[at - 1];
    } else {
        // A new file at the name: records before this one may be gone.
        rewind();
        while (const employee* r = step()) {
            if (last > where) break;
            if (std::memcmp(r, &found, recsize) == 0) {
                copy = &buf[at - 1];
                break;
            }
        }
        if (scanerr) return scanerr;
        if (!copy) {
            changed = true;
            return {};
        }
        where = last;
    }
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, where, "write EMP.DAT", done);
    if (err) {
        if (done > 0)
            writeall(fd, reinterpret_cast<const char*>(&found), recsize, where, "write EMP.DAT");
        return err;
    }
    *copy = e;
    return {};
}

error datafile::sync() {
    if (pending) {
        error e = pending;
        pending = {};
        return e;
    }
    if (dirty) {
        if (fd == files::none) return {"sync EMP.DAT", files::badcall};
        // A failure is told once, for the writes it was asked about: the
        // system may already have dropped them, so asking again proves
        // nothing.
        dirty = false;
        if (int e = point([&] { return io->sync(fd); })) return {"sync EMP.DAT", e};
    }
    if (unnamed) {
        // Told once too; the name is that of the file at the end of the links.
        unnamed = false;
        std::string target, dir;
        if (error e = follow(target, dir)) return e;
        if (error e = syncdir(dir.c_str())) return e;
    }
    return {};
}

error datafile::close() {
    if (fd == files::none) return {};
    int e = xclose(fd);
    fd = files::none;
    unheld();
    if (e) return {"close EMP.DAT", e};
    return {};
}

std::int64_t datafile::size() const {
    std::int64_t n = 0;
    return fd == files::none || io->size(fd, n) ? -1 : n;
}

// ---- the replacement file of a delete pass -------------------------------

replacement::~replacement() { abandon(); }

void replacement::abandon() {
    if (fd == files::none) return;
    io->close(fd);
    io->remove(temp.c_str());
    fd = files::none;
    templive = 0;
}

// A file that is not a plain one (a device, a pipe) is never replaced, and
// is not scanned for a delete either.
error replacement::hold(datafile& from) {
    if (error err = from.take(datafile::lockmode::exclusive, true)) return err;
    bool plain = false;
    if (int e = point([&] { return io->regular(from.fd, plain); })) return {"stat EMP.DAT", e};
    if (!plain) return {"EMP.DAT is not a regular file; it is never replaced"};
    return {};
}

error replacement::begin(datafile& from, std::int64_t same) {
    if (error err = hold(from)) return err;
    if (error err = tempfor(target, dir, temp)) return err;
    if (temp.size() >= sizeof temppath) return {"follow the link EMP.DAT", files::badcall};
    std::memcpy(temppath, temp.c_str(), temp.size() + 1);

    // Whatever stands at the name goes first: under the data file's lock it
    // can only be a leftover of a pass on this file that was cut short (a
    // marked one was finished by hold()). The new file is created
    // exclusively, so a link planted there is never followed, and locked at
    // once, so that a process that opens it once it has the name waits
    // until this pass is over.
    templive = 1;
    if (int e = point([&] { return io->remove(temp.c_str()); }); e && !files::missing(e)) {
        templive = 0;
        return {"remove Temp.dat", e};
    }
    if (int e = point([&] { return io->create(temp.c_str(), fd); })) {
        fd = files::none;
        templive = 0;
        return {"create Temp.dat", e};
    }
    if (int e = lockon(fd, true)) {
        abandon();
        return {"lock Temp.dat", e};
    }
    // The owner before the mode: a change of owner may clear set-id bits.
    int owner = point([&] { return io->keepowner(from.fd, fd); });
    if (owner && !files::denied(owner)) {
        abandon();
        return {"set owner of Temp.dat", owner};
    }
    keeps = owner == 0;
    if (int e = point([&] { return io->copymode(from.fd, fd); })) {
        abandon();
        return {"set mode of Temp.dat", e};
    }
    buf = pages::alloc<char>(room);
    lead = used = 0;
    written = 0;
    if (error err = copy(from.fd, same)) {
        abandon();
        return err;
    }
    lead = static_cast<std::size_t>(written % pages::size);
    return {};
}

// The first n bytes of `from`, at the same offsets: in the kernel, until it
// says it cannot, then the rest through memory.
error replacement::copy(files::handle from, std::int64_t n) {
    while (written < n) {
        std::size_t done = 0;
        int e = point([&] {
            return io->copyrange(from, written, fd, written,
                                 static_cast<std::size_t>(n - written), done);
        });
        if (files::unsupported(e)) return copythrough(from, n);
        if (e) return {"copy EMP.DAT to Temp.dat", e};
        if (done == 0) return {"copy EMP.DAT to Temp.dat", files::ioerror};  // it got shorter
        written += static_cast<std::int64_t>(done);
    }
    return {};
}

// Whole blocks, read and written at offsets that are page multiples, into a
// buffer that starts on a page.
error replacement::copythrough(files::handle from, std::int64_t n) {
    while (written < n) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(n - written, room - written % pages::size));
        std::size_t got = 0;
        char* at = buf.get() + written % pages::size;
        if (int e = point([&] { return io->readat(from, at, want, written, got); }))
            return {"read EMP.DAT", e};
        if (got == 0) return {"read EMP.DAT", files::ioerror};  // it got shorter
        if (error err = writeall(fd, at, got, written, "write Temp.dat")) return err;
        written += static_cast<std::int64_t>(got);
    }
    return {};
}

error replacement::putflushing(const employee& e) {
    if (error err = flush()) return err;
    return put(e);
}

error replacement::flush() {
    error err = writeall(fd, buf.get() + lead, used, written, "write Temp.dat");
    if (err) return err;
    written += static_cast<std::int64_t>(used);
    lead = static_cast<std::size_t>(written % pages::size);
    used = 0;
    return {};
}

error replacement::commit(datafile& f, bool& done) {
    done = false;
    refused = false;
    error err = flush();
    if (!err) {
        if (int e = point([&] { return io->sync(fd); })) err = {"sync Temp.dat", e};
    }
    // A rename would split the file from its other names, or give it
    // another owner; or it was refused on the last try, the file held open.
    std::int64_t names = 1;
    if (!err) {
        if (int e = point([&] { return io->links(f.fd, names); })) err = {"stat EMP.DAT", e};
    }
    if (!err && (names > 1 || !keeps || f.heldopen)) {
        f.heldopen = false;
        return inplace(f, done);
    }
    if (!err) {
        // Where an open file cannot be replaced, the old one is let go of
        // first, and its lock with it; the exclusive lock is Temp.dat's from
        // here on. Another process that takes EMP.DAT's lock meanwhile holds
        // the file open, and the rename fails. Then the pass is made again
        // and rewrites in place.
        if (!files::replaceheld) {
            io->close(f.fd);
            f.fd = files::none;
        }
        if (int e = point([&] { return io->replace(temp.c_str(), target.c_str()); })) {
            err = {"rename Temp.dat to EMP.DAT", e};
            if (files::busy(e) && f.fd != files::none) return inplace(f, done);
            if (files::busy(e)) refused = f.heldopen = true;
            if (f.fd == files::none) f.unheld();
        }
    }
    if (err) {
        abandon();
        return err;
    }
    templive = 0;
    done = true;

    // The old file has lost its name now; only its handle is left to let go
    // of, and its lock with it. The new file's lock is the data file's.
    if (f.fd != files::none) io->close(f.fd);
    f.fd = fd;
    fd = files::none;
    f.restart();
    f.rewind();
    f.current = true;
    f.dirty = false;  // synced above

    // The rename lasts only once the directory is on disk.
    f.unnamed = false;
    return syncdir(dir.c_str());
}

// EMP.DAT rewritten in place from the replacement file, which holds the
// complete new contents, synced: the redo mark after them, synced, and the
// directory, so that from here on a crash or a power cut leaves a redo copy
// that the next pass finishes; then EMP.DAT written over from it.
error replacement::inplace(datafile& f, bool& done) {
    files::fileid id;
    error err;
    if (int e = point([&] { return io->identity(f.fd, id); })) err = {"stat EMP.DAT", e};
    if (!err) {
        redomark m = markfor(written, id);
        err = writeall(fd, reinterpret_cast<const char*>(&m), sizeof m, written, "write Temp.dat");
    }
    if (!err) {
        if (int e = point([&] { return io->sync(fd); })) err = {"sync Temp.dat", e};
    }
    if (!err) err = syncdir(dir.c_str());
    if (err) {
        abandon();
        return err;
    }
    // From here on the delete is made: what this pass does not finish, the
    // next one does, and the redo copy must outlive an interrupt.
    templive = 0;
    done = true;
    bool landed;
    err = finish(f.fd, fd, written, temp, dir, landed);
    io->close(fd);
    fd = files::none;
    f.restart();
    f.rewind();
    f.current = true;
    f.dirty = !landed;
    return err;
}

}  // namespace records
