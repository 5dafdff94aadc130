// The records layer: the data file's passes (scan, append, overwrite in
// place with its redo file, the delete pass's replacement file) over the
// calls of files.hpp, each of them a failure point through which a test
// injects a failed or short call (records::faults), the same on every
// platform.
#include "records.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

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

// One failure point: call (a call on a file, its platform code its result)
// is made unless this is the call a test made fail.
template <class Call>
int failpoint(Call call) {
    if (int e = injected()) return e;
    return call();
}

// The close of a handle as a failure point: closed all the same, since a
// handle whose close failed is gone too.
int closepoint(files::handle h) {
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
    if (int e = failpoint([&] { return io->opendir(path, d); })) return {"open directory", e};
    error err;
    // A file system that cannot sync a directory (FAT, exFAT, a network
    // share on Windows) keeps no more on disk for being asked again: it is
    // not a failure of this sync, and is not told on every pass.
    int e = failpoint([&] { return io->sync(d); });
    if (e && !files::unsupported(e)) err = {"sync directory", e};
    io->close(d);
    return err;
}

// The file the data file's path leads to, and the directory that holds that
// file's name.
error follow(const std::string& path, std::string& target, std::string& dir) {
    if (int e = failpoint([&] { return io->resolve(path.c_str(), target); }))
        return {"follow the link EMP.DAT", e};
    std::size_t slash = target.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    return {};
}

// The path of the Temp.dat being built, or null; read by droptemp() in a
// signal handler, or on Windows in a control handler on a thread of its own.
// It points into the replacement's own string, which is fixed before the
// pointer is set and lives until it is cleared; the atomic store and load
// order the string's bytes before the pointer, on one thread or several.
std::atomic<const char*> templive{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Takes the file that templive names back from the interrupt handler, which
// leaves it alone from then on; only where this thread set templive. One
// exchange, here and in droptemp(), decides which of the two acts on the
// file. Where the handler took it first, it is removing the file and ending
// the process (on Windows on a thread of its own): nothing more may be done
// here, and the name it reads is kept until the end.
void reclaimtemp() {
    if (templive.exchange(nullptr)) return;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The replacement file of the data file that path leads to (target, in
// dir): Temp.dat here for a plain EMP.DAT, "<name>.Temp.dat" beside any
// other data file (one that a link leads to, or one named by the caller), so
// that it is the data file's own.
error tempfor(const std::string& path, std::string& target, std::string& dir, std::string& temp) {
    if (error e = follow(path, target, dir)) return e;
    if (files::samename(target, dataname)) {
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
    if (files::samename(target, dataname)) return std::string(dataname) + tempsuffix;
    std::size_t slash = target.rfind('/');
    if (!files::samename(std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1),
                         dataname))
        return {};
    return dir == "/" ? dir + tempname : dir + "/" + tempname;
}

// FNV-1a, 64 bits: a torn or half-written redo mark or entry fails it.
std::uint64_t fnv(const void* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<const unsigned char*>(p)[i];
        h *= 0x100000001b3;
    }
    return h;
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
constexpr char markmagic[8] = {'e', 'm', 'p', ' ', 'c', 'o', 'p', 'y'};

std::uint64_t checkof(const redomark& m) { return fnv(&m, offsetof(redomark, check)); }

redomark markfor(std::int64_t size, const files::fileid& id) {
    redomark m;
    std::memcpy(m.magic, markmagic, sizeof m.magic);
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
    if (int e = failpoint([&] { return io->size(r, total); })) return {"stat Temp.dat", e};
    if (total < static_cast<std::int64_t>(sizeof(redomark))) return {};
    redomark m;
    std::size_t got = 0;
    std::int64_t at = total - static_cast<std::int64_t>(sizeof m);
    if (int e = failpoint([&] { return io->readat(r, &m, sizeof m, at, got); }))
        return {"read Temp.dat", e};
    yes = got == sizeof m && std::memcmp(m.magic, markmagic, sizeof m.magic) == 0 &&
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
            int e = failpoint([&] { return io->copyrange(from, done, to, done, want, got); });
            if (!e && got == 0) return {"read Temp.dat", files::ioerror};  // it got shorter
            if (!e) {
                done += static_cast<std::int64_t>(got);
                continue;
            }
            if (!files::unsupported(e)) return {"copy Temp.dat to EMP.DAT", e};
            buf = pages::alloc<char>(replacement::room);
        }
        if (int e = failpoint([&] { return io->readat(from, buf.get(), want, done, got); }))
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
    if (int e = failpoint([&] { return io->truncate(data, n); }))
        return {"cut EMP.DAT to size", e};
    if (int e = failpoint([&] { return io->sync(data); })) return {"sync EMP.DAT", e};
    landed = true;
    error err;
    if (int e = failpoint([&] { return io->truncate(r, n); }))
        err = {"cut the redo mark off Temp.dat", e};
    // Without its mark the copy is of no more use: an interrupt from here on
    // removes it, as it does a replacement file being built.
    bool armed = !err;
    if (armed) templive = temp.c_str();
    if (!err) {
        if (int e = failpoint([&] { return io->sync(r); })) err = {"sync Temp.dat", e};
    }
    if (armed) reclaimtemp();
    if (int e = failpoint([&] { return io->remove(temp.c_str()); }); e && !err)
        err = {"remove Temp.dat", e};
    if (error e = syncdir(dir.c_str()); e && !err) err = e;
    return err;
}


// Data files holding a lock; while there are any, stops wait.
int holders = 0;

void holding() {
    if (holders++ == 0) files::holdstops(true);
}

void letgo() {
    if (--holders == 0) files::holdstops(false);
}

std::function<void(bool)> lockwaiting;

// A file system that keeps no locks is worked on without them. One try,
// which another process's lock makes fail at once.
int lockonce(files::handle h, bool exclusive) {
    int e = failpoint([&] { return io->lock(h, exclusive); });
    return files::nolocks(e) ? 0 : e;
}

// A handle closed when it goes; a failed close still releases it.
struct owned {
    files::handle h = files::none;
    owned() = default;
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    ~owned() {
        if (h != files::none) io->close(h);
    }
};

// The redo file at r is a plain file at its own name, not a link to
// another file nor a device, which an entry must never be written to.
error plainfile(const std::string& path, files::handle r) {
    std::string target;
    if (int e = failpoint([&] { return io->resolve(path.c_str(), target); }))
        return {"follow the link to the redo file", e};
    bool plain = false;
    if (int e = failpoint([&] { return io->regular(r, plain); })) return {"stat the redo file", e};
    if (target != path || !plain)
        return {"the redo file beside EMP.DAT is a link or no plain file; nothing written"};
    return {};
}

// The redo file's one entry, as it lies on disk (little-endian, as the
// records are).
struct entry {
    char magic[8];
    std::int64_t at;                       // the record's offset in the data file
    std::uint64_t volume, file, high;      // the data file's files::fileid
    employee was, now;                     // the record before and after
    std::uint64_t check;                   // fnv() of all the bytes before it
};
static_assert(offsetof(entry, was) == 40 && offsetof(entry, check) == 136);
static_assert(sizeof(entry) == 144);

constexpr char redomagic[8] = {'e', 'm', 'p', ' ', 'r', 'e', 'd', 'o'};

bool intact(const entry& x) {
    return std::memcmp(x.magic, redomagic, sizeof redomagic) == 0 &&
           x.check == fnv(&x, offsetof(entry, check));
}

bool of(const entry& x, const files::fileid& id) {
    return x.volume == id.volume && x.file == id.file && x.high == id.high;
}

// Every byte of r is that byte of a or of b: a record a torn write of b over
// a may have left, or a itself, or b.
bool blend(const employee& r, const employee& a, const employee& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (std::size_t i = 0; i < recsize; ++i)
        if (p[i] != x[i] && p[i] != y[i]) return false;
    return true;
}

// A lock that another process holds is tried again every little while,
// and the wait is told once it has gone on for half a second. With
// `stops`, stops are held from before the lock is granted, and not held
// back while it is waited for: a wait holds no lock of this process's.
int awaitlock(files::handle h, bool exclusive, bool stops) {
    using clock = std::chrono::steady_clock;
    const auto since = clock::now();
    bool told = false;
    for (;;) {
        if (stops) holding();
        int e = lockonce(h, exclusive);
        if (!files::busy(e)) {
            if (e && stops) letgo();
            if (told && lockwaiting) lockwaiting(false);
            return e;
        }
        if (stops) letgo();
        if (!told && clock::now() - since >= std::chrono::milliseconds(500)) {
            told = true;
            if (lockwaiting) lockwaiting(true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The lock, waited for as long as another process holds it.
int lockon(files::handle h, bool exclusive) { return awaitlock(h, exclusive, false); }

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
    if (const char* p = templive.exchange(nullptr)) files::dropnow(p);
}

void onlockwait(std::function<void(bool waiting)> f) { lockwaiting = std::move(f); }

// ---- the record ----------------------------------------------------------

std::string error::text() const {
    std::string s = what ? what : "?";
    return code ? s + ": " + files::text(code) : s;
}

// ---- the data file -------------------------------------------------------

datafile::datafile(files::handle h, std::string path)
    : path(std::move(path)), fd(h), buf(pages::alloc<employee>(batch)) {}

datafile::~datafile() { drop(); }

void datafile::drop() {
    if (fd != files::none) io->close(fd);  // only on paths that have already failed
    fd = files::none;
    lockgone();
}

std::unique_ptr<datafile> datafile::open(const std::string& path, error& err) {
    // The same as opening for update, or else creating empty, but it never
    // truncates a file that appears in between.
    files::handle h = files::none;
    if (int e = failpoint([&] { return io->openrw(path.c_str(), h); })) {
        err = {"open EMP.DAT", e};
        return nullptr;
    }
    std::unique_ptr<datafile> f(new datafile(h, path));
    f->leftover();
    std::string target;
    // Where the links cannot be followed, the file is used all the same;
    // only Modify, which needs the redo file beside it, says why it cannot.
    if ((f->redoerr = follow(path, target, f->redodir))) return f;
    f->redopath = target + redosuffix;
    // A write in place that a power cut cut short is finished before
    // anything else. Only a redo file that is there needs the lock.
    {
        owned r;
        int e = failpoint([&] { return io->openold(f->redopath.c_str(), r.h); });
        if (e) r.h = files::none;
        if (e && !files::missing(e)) {
            err = {"open the redo file", e};
            return nullptr;
        }
        if (e) return f;
    }
    err = f->take(lockmode::exclusive, true);
    f->release();
    if (err) return nullptr;
    return f;
}

error datafile::redo() {
    if (redopath.empty()) return {};  // not found at start: redoerr tells why
    owned r;
    if (int e = failpoint([&] { return io->openold(redopath.c_str(), r.h); })) {
        r.h = files::none;
        if (files::missing(e)) return {};
        return {"open the redo file", e};
    }
    std::int64_t n = 0;
    if (int e = failpoint([&] { return io->size(r.h, n); })) return {"stat the redo file", e};
    // Empty: spent. Larger than an entry, a link or no plain file: not one
    // that this program wrote, and left alone.
    if (n == 0 || n > static_cast<std::int64_t>(sizeof(entry))) return {};
    if (error err = plainfile(redopath, r.h)) return err.code ? err : error{};
    entry x;
    std::size_t got = 0;
    if (int e = failpoint([&] { return io->readat(r.h, &x, sizeof x, 0, got); }))
        return {"read the redo file", e};
    if (got == sizeof x && intact(x)) {
        files::fileid id;
        if (int e = failpoint([&] { return io->identity(fd, id); })) return {"stat EMP.DAT", e};
        // For another file (one a delete pass has replaced since), or a
        // record that is neither the old one nor the new one nor a mix of
        // the two (written since): nothing is left to finish.
        employee now;
        std::size_t have = 0;
        if (of(x, id)) {
            if (int e = failpoint([&] { return io->readat(fd, &now, recsize, x.at, have); }))
                return {"read EMP.DAT", e};
        }
        if (have == recsize && blend(now, x.was, x.now)) {
            dirty = true;
            if (std::memcmp(&now, &x.now, recsize) != 0) {
                if (error err = writeall(fd, reinterpret_cast<const char*>(&x.now), recsize, x.at,
                                         "write EMP.DAT"))
                    return err;
            }
            if (int e = failpoint([&] { return io->sync(fd); })) return {"sync EMP.DAT", e};
            dirty = false;
        }
    }
    // Spent, and on disk so: a record written in place later is never
    // written over by this entry again.
    if (int e = failpoint([&] { return io->truncate(r.h, 0); })) return {"clear the redo file", e};
    if (int e = failpoint([&] { return io->sync(r.h); })) return {"sync the redo file", e};
    return {};
}

// Modify spends its entry by cutting the redo file to nothing, unsynced: a
// power cut may bring the entry back, which is harmless while the file it is
// for is either replaced (another identity) or never written but by Modify.
// A delete that rewrites EMP.DAT in place keeps its identity, so before it
// does the cut is put on disk. An entry still there was written again and
// spent on disk when the pass took its lock.
error datafile::spentredo() {
    if (redopath.empty()) return {};
    owned r;
    if (int e = failpoint([&] { return io->openold(redopath.c_str(), r.h); })) {
        r.h = files::none;
        return files::missing(e) ? error{} : error{"open the redo file", e};
    }
    if (int e = failpoint([&] { return io->sync(r.h); })) return {"sync the redo file", e};
    return {};
}

// The entry for e at where, in the redo file, on disk. r is left open on it.
error datafile::logredo(std::int64_t where, const employee& was, const employee& e,
                        files::handle& r) {
    if (redopath.empty()) return redoerr;
    int c = failpoint([&] { return io->openold(redopath.c_str(), r); });
    bool made = false;
    if (files::missing(c)) {
        c = failpoint([&] { return io->create(redopath.c_str(), r); });
        made = c == 0;
    }
    if (c) {
        r = files::none;
        return {"open the redo file", c};
    }
    if (made) {
        // Those who may change EMP.DAT may change its redo file, and the new
        // name lasts only once the directory is on disk. Unless both are
        // done, the file goes, so that the next modify makes it again.
        error err;
        if (int m = failpoint([&] { return io->copymode(fd, r); }))
            err = {"set mode of the redo file", m};
        if (!err) err = syncdir(redodir.c_str());
        if (err) {
            io->close(r);
            r = files::none;
            io->remove(redopath.c_str());
            return err;
        }
    }
    // Until the entry is written, a failure leaves the file as it was found.
    error err;
    std::int64_t n = 0;
    files::fileid id;
    if (made) {
    } else if (int m = failpoint([&] { return io->size(r, n); })) {
        err = {"stat the redo file", m};
    } else if (n > static_cast<std::int64_t>(sizeof(entry))) {
        err = {"the redo file beside EMP.DAT is not one of this program's; nothing written"};
    } else {
        err = plainfile(redopath, r);
    }
    if (!err) {
        if (int m = failpoint([&] { return io->identity(fd, id); })) err = {"stat EMP.DAT", m};
    }
    if (err) {
        io->close(r);
        r = files::none;
        return err;
    }
    entry x;
    std::memcpy(x.magic, redomagic, sizeof x.magic);
    x.at = where;
    x.volume = id.volume;
    x.file = id.file;
    x.high = id.high;
    x.was = was;
    x.now = e;
    x.check = fnv(&x, offsetof(entry, check));
    if (error err = writeall(r, reinterpret_cast<const char*>(&x), sizeof x, 0, "write the redo file"))
        return err;
    if (int m = failpoint([&] { return io->sync(r); })) return {"sync the redo file", m};
    return {};
}

// At start, a rewrite in place that was cut short is finished before anything
// is shown; the lock is taken only when something is at the replacement
// file's name. What fails here is met again, and told, by the first pass.
void datafile::leftover() {
    std::string target, dir, temp;
    if (tempfor(path, target, dir, temp)) return;
    for (const std::string& name : {temp, othertemp(target, dir)}) {
        files::handle r = files::none;
        if (name.empty() || failpoint([&] { return io->opennolink(name.c_str(), r); })) continue;
        io->close(r);
        take(lockmode::shared, true);
        release();
        return;
    }
}

void datafile::check() const {
    assert(held == lockmode::none || holders > 0);
    assert(!current || held != lockmode::none);
    assert(!closedknown || (fd == files::none && held == lockmode::none));
    assert(!handing || (fd == files::none && held == lockmode::exclusive));
    assert(fd != files::none || handing || held == lockmode::none);
    assert(tail < 0 || (held == lockmode::exclusive && fd != files::none));
    assert(scangen <= gen);
    assert(at <= have);
    assert(!newscan || (have == 0 && last < 0));
    assert(ended || tailbytes == 0);
}

void datafile::adopt(files::handle h, bool synced) {
    checking c{*this};
    assert(held == lockmode::exclusive);
    if (h != files::none) {
        if (fd != files::none) io->close(fd);
        fd = h;
        handing = false;
        unnamed = false;  // the caller syncs the directory next
    }
    restart();
    rewind();
    current = true;
    dirty = !synced;
}

void datafile::handover() {
    checking c{*this};
    io->close(fd);
    fd = files::none;
    handing = true;
}

void datafile::renamefailed(bool refused) {
    checking c{*this};
    if (refused) heldopen = true;
    handing = false;
    lockgone();
}

void datafile::lockgone() {
    if (held == lockmode::none) return;
    held = lockmode::none;
    current = false;
    tail = -1;  // another process may append as soon as the lock is gone
    letgo();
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
    tail = -1;
    ++gen;
}

void datafile::release() {
    checking c{*this};
    unlock();
    // Held open, the file could not be replaced by another process's delete.
    if (!files::replaceheld && fd != files::none) closehandle(false);
}

void datafile::unlock() {
    if (held == lockmode::none) return;
    if (fd != files::none) {
        int e = io->unlock(fd);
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
        if (int e = failpoint([&] { return io->sync(fd); }); e && !pending)
            pending = {"sync EMP.DAT", e};
    }
    files::fileid id;
    bool known = io->identity(fd, id) == 0;
    if (!known && !must) return;
    io->close(fd);
    fd = files::none;
    closedknown = known;
    closedid = id;
    if (!known) restart();
}

// The file at the name now; when it is the one closehandle() let go of, the scan
// and what is known of the file hold on.
error datafile::reopen() {
    if (int e = failpoint([&] { return io->openrw(path.c_str(), fd); })) {
        fd = files::none;
        return {"open EMP.DAT", e};
    }
    if (closedknown) {
        files::fileid id;
        if (int e = failpoint([&] { return io->identity(fd, id); })) {
            io->close(fd);
            fd = files::none;
            return {"stat EMP.DAT", e};
        }
        closedknown = false;
        if (id == closedid) return {};
    }
    restart();
    return {};
}

// Lock, then check that the handle is still the file at EMP.DAT; if another
// process has put a new file there or removed it, go over to what is at the
// name now and lock that. A lock that cannot be taken leaves none held.
error datafile::take(lockmode m, bool check) {
    checking c{*this};
    if ((held == m || held == lockmode::exclusive) && (current || !check)) return {};
    unlock();
    for (;;) {
        if (fd == files::none) {
            if (error e = reopen()) return e;
        }
        // Stops are held from before the lock is granted, so no stop comes
        // in between.
        if (int e = awaitlock(fd, m == lockmode::exclusive, true)) return {"lock EMP.DAT", e};
        held = m;
        tail = -1;
        if (!check) return {};
        bool same = false;
        if (int e = failpoint([&] { return io->same(fd, path.c_str(), same); })) {
            release();
            return {"stat EMP.DAT", e};
        }
        if (same) {
            current = true;
            // A delete's rewrite in place that was cut short is finished
            // first; it needs the exclusive lock, then the lock asked for is
            // taken afresh.
            bool upgrade = false;
            if (error e = resume(upgrade)) {
                release();
                return e;
            }
            if (upgrade) {
                unlock();
                if (error e = take(lockmode::exclusive, true)) return e;
                unlock();
                continue;
            }
            // Before any pass that writes: a write in place that a power cut
            // left unfinished.
            if (m == lockmode::exclusive) {
                if (error e = redo()) {
                    release();
                    return e;
                }
            }
            return {};
        }
        files::handle now = files::none;
        if (int e = failpoint([&] { return io->openrw(path.c_str(), now); })) {
            release();
            return {"open EMP.DAT", e};
        }
        io->close(fd);  // which lets go of its lock
        lockgone();
        fd = now;
        restart();
    }
}

error datafile::resume(bool& upgrade) {
    upgrade = false;
    std::string target, dir, temp;
    // Links that could not be followed at start (redoerr) are no way to a
    // rewrite begun through them: a delete fails the same way before it
    // begins. Otherwise a failure here is told.
    if (error e = tempfor(path, target, dir, temp)) return redoerr ? error{} : e;
    if (error e = resumeat(temp, dir, upgrade)) return e;
    std::string other = othertemp(target, dir);
    if (upgrade || other.empty()) return {};
    return resumeat(other, dir, upgrade);
}

error datafile::resumeat(const std::string& temp, const std::string& dir, bool& upgrade) {
    files::handle r = files::none;
    // Nothing there, or nothing this process may open or that is no plain
    // file: no redo copy of its own.
    if (int e = failpoint([&] { return io->opennolink(temp.c_str(), r); }))
        return files::missing(e) || files::denied(e) ? error{} : error{"open Temp.dat", e};
    files::fileid id;
    bool yes = false;
    std::int64_t n = 0;
    error err;
    if (int e = failpoint([&] { return io->identity(fd, id); })) err = {"stat EMP.DAT", e};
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
    checking c{*this};
    clearscan();
    newscan = true;
    scanerr = {};
}

bool datafile::refill() {
    checking c{*this};
    if (ended) return false;
    if (held == lockmode::none || newscan) {
        if (error e = take(lockmode::shared, newscan)) {
            scanerr = e;
            ended = true;
            return false;
        }
        // The file the scan began in has gone since the handle was closed:
        // going on in the new one would show records twice or not at all.
        if (newscan) {
            scangen = gen;
        } else if (gen != scangen) {
            scanerr = {"EMP.DAT was replaced by another program"};
            ended = true;
            return false;
        }
        newscan = false;
    }
    bufpos += static_cast<std::int64_t>(have * recsize);
    have = at = 0;
    std::size_t n = 0;
    if (int e = failpoint([&] { return io->readat(fd, buf.get(), batch * recsize, bufpos, n); }))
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
    checking c{*this};
    if (error err = take(lockmode::exclusive, true)) return err;
    std::int64_t end = tail;
    if (end < 0) {
        std::int64_t n = 0;
        if (int c = failpoint([&] { return io->size(fd, n); })) return {"stat EMP.DAT", c};
        end = n / static_cast<std::int64_t>(recsize) * recsize;
        // Empty, so maybe created by this run's open: its name is not on
        // disk until the directory is synced.
        if (n == 0) unnamed = true;
    }
    tail = -1;
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, "write EMP.DAT", done);
    if (err && done > 0) failpoint([&] { return io->truncate(fd, end); });
    if (!err) tail = end + static_cast<std::int64_t>(recsize);
    return err;
}

error datafile::overwrite(const employee& e, bool& changed, stage& reached) {
    checking c{*this};
    changed = false;
    reached = stage::none;
    if (last < 0 || at == 0) return {"no record read to write over (a fault in this program)"};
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
        if (int c = failpoint([&] { return io->readat(fd, &now, recsize, where, got); }))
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
    // The record and where it goes, on disk in the redo file first: however
    // a power cut tears the write in place, the next start writes it whole.
    owned r;
    if (error err = logredo(where, found, e, r.h)) {
        // A whole entry may be there all the same, unsynced: unless it is
        // spent, the next pass would write the record after all.
        if (r.h != files::none && failpoint([&] { return io->truncate(r.h, 0); }))
            reached = stage::pending;
        return err;
    }
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, where, "write EMP.DAT", done);
    if (err) {
        // What got there is put back; where that fails too, the record is
        // part old and part new, and it is the redo entry that mends it.
        if (done > 0 && writeall(fd, reinterpret_cast<const char*>(&found), recsize, where,
                                 "write EMP.DAT")) {
            reached = stage::pending;
            return err;
        }
        if (failpoint([&] { return io->truncate(r.h, 0); })) reached = stage::pending;
        return err;
    }
    *copy = e;
    reached = stage::unsynced;
    if (int c = failpoint([&] { return io->sync(fd); })) return {"sync EMP.DAT", c};
    dirty = false;
    reached = stage::none;
    // Spent. Not synced: should the power go before it is on disk, the next
    // start finds the record new already and only spends the entry again.
    // Where it fails, the next pass does the same.
    io->truncate(r.h, 0);
    return {};
}

error datafile::wholeend(std::int64_t& n) {
    checking c{*this};
    if (error err = take(lockmode::exclusive, true)) return err;
    std::int64_t size = 0;
    if (int c = failpoint([&] { return io->size(fd, size); })) return {"stat EMP.DAT", c};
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
            if (!first) first = {"sync EMP.DAT: written with no handle (a fault in this program)"};
        } else if (int e = failpoint([&] { return io->sync(fd); }); e && !first) {
            first = {"sync EMP.DAT", e};
        }
    }
    if (unnamed) {
        // Told once too; the name is that of the file at the end of the links.
        unnamed = false;
        std::string target, dir;
        error e = follow(path, target, dir);
        if (!e) e = syncdir(dir.c_str());
        if (e && !first) first = e;
    }
    return first;
}

error datafile::close() {
    checking c{*this};
    if (fd == files::none) return {};
    int e = closepoint(fd);
    fd = files::none;
    lockgone();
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
    reclaimtemp();
    io->close(fd);
    io->remove(temp.c_str());
    fd = files::none;
}

// A file that is not a plain one (a device, a pipe) is never replaced, and
// is not scanned for a delete either.
error replacement::hold(datafile& from) {
    if (error err = from.take(datafile::lockmode::exclusive, true)) return err;
    bool plain = false;
    if (int e = failpoint([&] { return io->regular(from.fd, plain); })) return {"stat EMP.DAT", e};
    if (!plain) return {"EMP.DAT is not a regular file; it is never replaced"};
    return {};
}

error replacement::begin(datafile& from, std::int64_t prefix) {
    if (error err = hold(from)) return err;
    if (error err = tempfor(from.path, target, dir, temp)) return err;

    // Whatever stands at the name goes first: under the data file's lock it
    // can only be a leftover of a pass on this file that was cut short (a
    // marked one was finished by hold()). The new file is created
    // exclusively, so a link planted there is never followed, and locked at
    // once, so that a process that opens it once it has the name waits
    // until this pass is over.
    templive = temp.c_str();
    if (int e = failpoint([&] { return io->remove(temp.c_str()); }); e && !files::missing(e)) {
        reclaimtemp();
        return {"remove Temp.dat", e};
    }
    if (int e = failpoint([&] { return io->create(temp.c_str(), fd); })) {
        fd = files::none;
        reclaimtemp();
        return {"create Temp.dat", e};
    }
    if (int e = lockon(fd, true)) {
        abandon();
        return {"lock Temp.dat", e};
    }
    // The owner before the mode: a change of owner may clear set-id bits.
    int owner = failpoint([&] { return io->keepowner(from.fd, fd); });
    if (owner && !files::denied(owner)) {
        abandon();
        return {"set owner of Temp.dat", owner};
    }
    keeps = owner == 0;
    if (int e = failpoint([&] { return io->copymode(from.fd, fd); })) {
        abandon();
        return {"set mode of Temp.dat", e};
    }
    buf = pages::alloc<char>(room);
    lead = used = 0;
    written = 0;
    if (error err = copy(from.fd, prefix)) {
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
        int e = failpoint([&] {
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
        if (int e = failpoint([&] { return io->readat(from, at, want, written, got); }))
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
        if (int e = failpoint([&] { return io->sync(fd); })) err = {"sync Temp.dat", e};
    }
    // A rename would split the file from its other names, or give it
    // another owner; or it was refused on the last try, the file held open.
    std::int64_t names = 1;
    if (!err) {
        if (int e = failpoint([&] { return io->links(f.fd, names); })) err = {"stat EMP.DAT", e};
    }
    if (!err && (names > 1 || !keeps || f.heldopen)) {
        f.inplacebegun();
        return inplace(f, done);
    }
    if (!err) {
        // The rename that replaces a file held open is made with EMP.DAT's
        // handle and lock kept, so that no other process can take the lock
        // and write to the file being replaced. Where the system has only a
        // rename that an open file stands in the way of, the old one is let
        // go of first, and its lock with it; the exclusive lock is Temp.dat's
        // from here on. Another process that takes EMP.DAT's lock meanwhile
        // holds the file open, and the rename fails. Then the pass is made
        // again and rewrites in place.
        int e = failpoint([&] { return io->replace(temp.c_str(), target.c_str()); });
        if (files::unsupported(e)) {
            f.handover();
            e = failpoint([&] { return io->moveover(temp.c_str(), target.c_str()); });
        }
        if (e) {
            err = {"rename Temp.dat to EMP.DAT", e};
            if (files::heldopen(e) && f.fd != files::none) return inplace(f, done);
            if (files::heldopen(e)) refused = true;
            if (f.fd == files::none) f.renamefailed(files::heldopen(e));
        }
    }
    if (err) {
        abandon();
        return err;
    }
    reclaimtemp();
    done = true;

    // The old file has lost its name now; only its handle is left to let go
    // of, and its lock with it. The new file's lock is the data file's.
    f.adopt(fd, true);  // synced above
    fd = files::none;

    // The rename lasts only once the directory is on disk.
    return syncdir(dir.c_str());
}

// EMP.DAT rewritten in place from the replacement file, which holds the
// complete new contents, synced: the redo mark after them, synced, and the
// directory, so that from here on a crash or a power cut leaves a redo copy
// that the next pass finishes; then EMP.DAT written over from it.
error replacement::inplace(datafile& f, bool& done) {
    files::fileid id;
    error err = f.spentredo();
    if (!err) {
        if (int e = failpoint([&] { return io->identity(f.fd, id); })) err = {"stat EMP.DAT", e};
    }
    if (!err) {
        redomark m = markfor(written, id);
        err = writeall(fd, reinterpret_cast<const char*>(&m), sizeof m, written, "write Temp.dat");
    }
    if (!err) {
        if (int e = failpoint([&] { return io->sync(fd); })) err = {"sync Temp.dat", e};
    }
    if (!err) err = syncdir(dir.c_str());
    if (err) {
        abandon();
        return err;
    }
    // From here on the delete is made: what this pass does not finish, the
    // next one does, and the redo copy must outlive an interrupt.
    reclaimtemp();
    done = true;
    bool landed;
    err = finish(f.fd, fd, written, temp, dir, landed);
    io->close(fd);
    fd = files::none;
    f.adopt(files::none, landed);
    return err;
}

// ---- the passes that rewrite the file ------------------------------------

// A pass is made a second time only where its rename was refused with the
// file held open and the lock was let go for it (replacement::again()): the
// second one rewrites in place.
constexpr int rounds = 2;

error erase(datafile& f, std::string_view name, std::size_t& count, bool& done) {
    error e;
    for (int round = 0; round < rounds; ++round) {
        count = 0;
        done = false;
        pass rewrite(f);
        replacement r;
        e = r.hold(f);
        const employee* rec = nullptr;
        namematch match(name);
        if (!e) {
            f.rewind();
            rec = f.step();
            while (rec && !match(*rec)) rec = f.step();
            e = f.scanerror();
        }
        if (!e && !rec && f.wholerecords()) return {};
        if (!e) e = r.begin(f, f.offset());
        if (!e && rec) count = 1;
        while (!e && rec && (rec = f.step())) {
            if (match(*rec)) ++count;
            else e = r.put(*rec);
        }
        if (!e) e = f.scanerror();
        if (!e) e = r.commit(f, done);
        if (!r.again()) break;
    }
    if (!done) count = 0;
    return e;
}

error appendall(datafile& f, std::span<const employee> recs, bool& done) {
    struct given final : source {
        std::span<const employee> all;
        std::size_t at = 0;
        bool next(employee& e) override {
            if (at == all.size()) return false;
            e = all[at++];
            return true;
        }
        bool stopped() const override { return false; }
        bool again() override {
            at = 0;
            return true;
        }
    } from;
    from.all = recs;
    return appendfrom(f, from, done);
}

error appendfrom(datafile& f, source& from, bool& done) {
    done = false;
    employee rec;
    // Nothing to add leaves the file as it is, untouched.
    if (!from.next(rec)) return {};
    error e;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && (!from.again() || !from.next(rec)))
            return {"EMP.DAT was held open by another program, and the input cannot be read again"};
        done = false;
        pass rewrite(f);
        replacement r;
        std::int64_t end = 0;
        e = r.hold(f);
        if (!e) e = f.wholeend(end);
        if (!e) e = r.begin(f, end);
        bool more = true;
        while (!e && more) {
            e = r.put(rec);
            more = from.next(rec);
        }
        if (!e && from.stopped()) return {};
        if (!e) e = r.commit(f, done);
        if (!r.again()) break;
    }
    return e;
}

error change(datafile& f, std::string_view name, const employee& e, bool& found,
             datafile::stage* reached) {
    datafile::stage ignored;
    namematch match(name);
    // Each round that meets another process's change has seen that process
    // make progress; a file changed on every round for this long is stuck.
    for (int round = 0; round < 1000; ++round) {
        pass search(f);
        f.rewind();
        const employee* r = f.step();
        while (r && !match(*r)) r = f.step();
        if (error err = f.scanerror()) return err;
        found = r != nullptr;
        if (!found) return {};
        bool changed = false;
        if (error err = f.overwrite(e, changed, reached ? *reached : ignored)) return err;
        if (!changed) return {};
    }
    return {"EMP.DAT keeps being changed by another program; nothing was modified"};
}

}  // namespace records
