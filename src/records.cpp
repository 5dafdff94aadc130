// The records layer: the data file's passes (scan, append, overwrite in
// place and rewrite in place, with their tail past the records; the delete
// pass's replacement file) over the calls of files.hpp, each of them a
// failure point through which a test injects a failed or short call
// (records::faults), the same on every platform.
#include "records.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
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

// Writes all n bytes at offset at of h, the file at path; `done` counts the
// bytes that got there.
error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const std::string& path,
               std::size_t& done) {
    done = 0;
    while (done < n) {
        std::size_t w = 0;
        bool halve = false;
        if (int e = injected(&halve)) return {"write", path, e};
        std::size_t ask = halve ? (n - done) / 2 : n - done;
        if (ask > 0) {
            if (int e = io->writeat(h, b + done, ask, at + static_cast<std::int64_t>(done), w))
                return {"write", path, e};
        }
        if (w == 0) return {"write", path, files::nospace};
        done += w;
    }
    return {};
}

error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const std::string& path) {
    std::size_t done;
    return writeall(h, b, n, at, path, done);
}

// A scan reads, and a delete pass writes, this many records at a time: 504
// KiB, a whole number of pages, so that every block a delete pass writes
// starts and ends on a page of Temp.dat, and few enough calls that a pass
// costs what its bytes cost.
constexpr std::size_t batch = 10752;
static_assert(batch * recsize % pages::size == 0);
static_assert(batch * recsize == replacement::room);
// A scan reads this many records at a time: 120 KiB, which a listing's
// threads take in turn while the next is read, and which stays in the
// CPU's nearer caches from the read to the making of its text.
constexpr std::size_t scanread = 2560;
static_assert(scanread <= batch);

// Puts a directory's entries on disk: a file's own sync does not cover the
// name it was given, nor a rename.
error syncdir(const char* path) {
    files::handle d = files::none;
    if (int e = failpoint([&] { return io->opendir(path, d); })) return {"open directory", {}, e};
    error err;
    // A file system that cannot sync a directory (FAT, exFAT, a network
    // share on Windows) keeps no more on disk for being asked again: it is
    // not a failure of this sync, and is not told on every pass.
    int e = failpoint([&] { return io->sync(d); });
    if (e && !files::unsupported(e)) err = {"sync directory", {}, e};
    io->close(d);
    return err;
}

// The file the data file's path leads to, and the directory that holds that
// file's name.
error follow(const std::string& path, std::string& target, std::string& dir) {
    if (int e = failpoint([&] { return io->resolve(path.c_str(), target); }))
        return {"follow the link", path, e};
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
// FNV-1a, 64 bits: a torn or half-written tail fails it.
std::uint64_t fnv(const void* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<const unsigned char*>(p)[i];
        h *= 0x100000001b3;
    }
    return h;
}

// The longest file name most file systems take; a derived name that would
// be longer keeps the start of the data file's name and a hash of all of it.
constexpr std::size_t namemost = 255;

error tempfor(const std::string& path, std::string& target, std::string& dir, std::string& temp) {
    if (error e = follow(path, target, dir)) return e;
    if (files::samename(target, dataname)) {
        temp = tempname;
        return {};
    }
    std::size_t slash = target.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t length = target.size() - base;
    if (length + std::strlen(tempsuffix) <= namemost) {
        temp = target + tempsuffix;
        return {};
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t h = fnv(target.data() + base, length);
    std::string tag(17, '.');
    for (int i = 16; i > 0; --i, h >>= 4) tag[static_cast<std::size_t>(i)] = digits[h & 15];
    temp = target.substr(0, base + namemost - std::strlen(tempsuffix) - tag.size()) + tag + tempsuffix;
    return {};
}

// ---- the tail: what finishing a pass needs, inside the data file ---------
//
// A pass that changes records where they lie (Modify's write in place, a
// rewrite in place) first puts after the file's last byte, in the data file
// itself, what the next pass needs to finish or undo it: a head of 48 bytes
// right after what the file held (its records, and a trailing partial block
// if it has one, which is left as it is), and a trailer, the file's last
// bytes. Once the pass is over, the file is cut back to where the head began
// (undone) or to the new records' end (finished). See records.hpp for why it
// lives there and nowhere else.

// Both begin with a zero byte, which no name this program writes does.
constexpr char headmagic[8] = {'\0', 'e', 'm', 'p', 'h', 'e', 'a', 'd'};
constexpr char tailmagic[8] = {'\0', 'e', 'm', 'p', 't', 'a', 'i', 'l'};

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

// Sectors are written whole or not at all: a trailer written over in place
// never crosses one, so it is the old one or the new one.
constexpr std::int64_t sector = 512;
// A torn tail's head is looked for in this many last bytes.
constexpr std::int64_t tornwindow = 2048;

std::uint64_t newsalt() {
    static std::uint64_t counter = 0;
    static const std::uint64_t base = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    return base + 0x9e3779b97f4a7c15 * ++counter;
}

tailhead headfor(std::int64_t at, std::uint64_t salt) {
    tailhead h{};
    std::memcpy(h.magic, headmagic, sizeof h.magic);
    h.salt = salt;
    h.at = at;
    h.check = fnv(&h, offsetof(tailhead, check));
    return h;
}

void seal(trailer& t) {
    std::memcpy(t.magic, tailmagic, sizeof t.magic);
    t.check = fnv(&t, offsetof(trailer, check));
}

bool headat(const tailhead& h, std::int64_t at) {
    return std::memcmp(h.magic, headmagic, sizeof headmagic) == 0 &&
           h.check == fnv(&h, offsetof(tailhead, check)) && h.at == at;
}

// Where a trailer goes past `end`: the first place from there that does not
// cross a sector.
std::int64_t trailerat(std::int64_t end) {
    std::int64_t in = end % sector;
    return in + static_cast<std::int64_t>(sizeof(trailer)) <= sector ? end : end - in + sector;
}

// What is past a data file's records.
struct tailstate {
    enum { none, torn, begun, whole, modify } kind = none;
    std::int64_t head = -1;     // where the head begins, but for none
    std::int64_t records = -1;  // where the records end: the last whole one before the head
    trailer t{};
};

// A head in `last` (the file's bytes from `from` on) at its own offset: a
// tail torn by a power cut as it was being written, before anything was
// changed. s says so.
bool torn(const std::string& last, std::int64_t from, tailstate& s) {
    for (std::size_t i = 0; i + sizeof(tailhead) <= last.size(); ++i) {
        if (last[i] != headmagic[0] || std::memcmp(last.data() + i, headmagic, sizeof headmagic) != 0)
            continue;
        tailhead hd;
        std::memcpy(&hd, last.data() + i, sizeof hd);
        if (headat(hd, from + static_cast<std::int64_t>(i))) {
            s.kind = tailstate::torn;
            s.head = hd.at;
            s.records = hd.at - hd.at % static_cast<std::int64_t>(recsize);
            return true;
        }
    }
    return false;
}

// Reads h's tail. A trailer counts when it is whole, its numbers fit the
// file and, where its pass has not yet written over its head, the head is
// its own (the same salt). Without one, a head within the last bytes, at its
// own offset, is a tail torn by a power cut as it was being written, before
// anything was changed: the file ends there.
error readtail(files::handle h, const std::string& path, tailstate& s) {
    s = {};
    std::int64_t size = 0;
    if (int e = failpoint([&] { return io->size(h, size); })) return {"stat", path, e};
    std::int64_t from = std::max<std::int64_t>(0, size - tornwindow);
    std::string last(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    if (!last.empty()) {
        if (int e = failpoint([&] { return io->readat(h, last.data(), last.size(), from, got); }))
            return {"read", path, e};
    }
    last.resize(got);
    size = from + static_cast<std::int64_t>(got);
    auto r = static_cast<std::int64_t>(recsize);
    if (got >= sizeof(trailer)) {
        trailer t;
        std::memcpy(&t, last.data() + got - sizeof t, sizeof t);
        std::int64_t z = size - static_cast<std::int64_t>(sizeof t);
        std::int64_t records = t.head - t.head % r;
        bool fits = std::memcmp(t.magic, tailmagic, sizeof tailmagic) == 0 &&
                    t.check == fnv(&t, offsetof(trailer, check)) && t.head >= 0 && t.head + r <= z;
        if (fits && t.kind == ready)
            fits = t.from >= 0 && t.from % r == 0 && t.length >= 0 && t.length % r == 0 &&
                   t.from <= records && t.payload >= t.head + r && t.from + t.length <= t.payload &&
                   t.payload + t.length <= z;
        else if (fits && t.kind == modifying)
            fits = t.from >= 0 && t.from % r == 0 && t.from + r <= records;
        else if (fits)
            fits = t.kind == building;
        if (fits && t.kind != ready) {
            tailhead hd;
            std::size_t n = 0;
            if (int e = failpoint([&] { return io->readat(h, &hd, sizeof hd, t.head, n); }))
                return {"read", path, e};
            fits = n == sizeof hd && headat(hd, t.head) && hd.salt == t.salt;
        }
        if (fits) {
            s.kind = t.kind == ready ? tailstate::whole
                     : t.kind == building ? tailstate::begun : tailstate::modify;
            s.head = t.head;
            s.records = records;
            s.t = t;
            return {};
        }
    }
    if (torn(last, from, s)) return {};
    // A tail torn where the first write of a rewrite in place grew the file
    // over its hole leaves zeros after the head: looked for before them.
    std::size_t nonzero = last.find_last_not_of('\0');
    if (got < recsize || (nonzero != std::string::npos && nonzero >= got - recsize)) return {};
    std::int64_t end = from + static_cast<std::int64_t>(nonzero == std::string::npos ? 0 : nonzero + 1);
    std::string chunk;
    while (nonzero == std::string::npos && end > 0) {
        std::int64_t at = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(replacement::room));
        chunk.assign(static_cast<std::size_t>(end - at), '\0');
        std::size_t n = 0;
        if (int e = failpoint([&] { return io->readat(h, chunk.data(), chunk.size(), at, n); }))
            return {"read", path, e};
        if (n == 0) return {};  // it got shorter meanwhile
        chunk.resize(n);
        nonzero = chunk.find_last_not_of('\0');
        end = nonzero == std::string::npos ? at : at + static_cast<std::int64_t>(nonzero) + 1;
    }
    from = std::max<std::int64_t>(0, end - tornwindow);
    last.assign(static_cast<std::size_t>(end - from), '\0');
    got = 0;
    if (!last.empty()) {
        if (int e = failpoint([&] { return io->readat(h, last.data(), last.size(), from, got); }))
            return {"read", path, e};
    }
    last.resize(got);
    torn(last, from, s);
    return {};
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

// n bytes of h at `at` copied to `to` in the same file (the two never
// overlap): inside the kernel where it can, else through memory.
error copywithin(files::handle h, const std::string& path, std::int64_t at, std::int64_t to,
                 std::int64_t n) {
    std::int64_t done = 0;
    pages::buffer<char> buf;
    while (done < n) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - done, replacement::room));
        std::size_t got = 0;
        if (!buf) {
            int e = failpoint([&] { return io->copyrange(h, at + done, h, to + done, want, got); });
            if (!e && got == 0) return {"read", path, files::ioerror};  // it got shorter
            if (!e) {
                done += static_cast<std::int64_t>(got);
                continue;
            }
            if (!files::unsupported(e)) return {"copy within", path, e};
            buf = pages::alloc<char>(replacement::room);
        }
        if (int e = failpoint([&] { return io->readat(h, buf.get(), want, at + done, got); }))
            return {"read", path, e};
        if (got == 0) return {"read", path, files::ioerror};
        if (error err = writeall(h, buf.get(), got, to + done, path)) return err;
        done += static_cast<std::int64_t>(got);
    }
    return {};
}

// The pass that s tells of, finished or undone, and the file cut back to its
// records and synced; under the exclusive lock. moved: records are no more
// where they were.
error mend(files::handle h, const std::string& path, const tailstate& s, bool& moved) {
    moved = false;
    std::int64_t end = s.head;
    if (s.kind == tailstate::none) return {};
    if (s.kind == tailstate::whole) {
        if (error err = copywithin(h, path, s.t.payload, s.t.from, s.t.length)) return err;
        end = s.t.from + s.t.length;
        moved = true;
        // On disk before the cut: a cut may reach the disk before writes
        // made ahead of it, and would take the tail they are copied from.
        if (int e = failpoint([&] { return io->sync(h); })) return {"sync", path, e};
    } else if (s.kind == tailstate::modify) {
        employee now;
        std::size_t have = 0;
        if (int e = failpoint([&] { return io->readat(h, &now, recsize, s.t.from, have); }))
            return {"read", path, e};
        // Written since (by another program): nothing is left to finish.
        if (have == recsize && blend(now, s.t.was, s.t.now) &&
            std::memcmp(&now, &s.t.now, recsize) != 0) {
            if (error err = writeall(h, reinterpret_cast<const char*>(&s.t.now), recsize, s.t.from,
                                     path))
                return err;
            if (int e = failpoint([&] { return io->sync(h); })) return {"sync", path, e};
        }
    }
    if (int e = failpoint([&] { return io->truncate(h, end); })) return {"cut", path, e, " to its records"};
    if (int e = failpoint([&] { return io->sync(h); })) return {"sync", path, e};
    return {};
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
std::function<void(datafile&, std::int64_t)> scanwatching;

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
void onscan(std::function<void(datafile& f, std::int64_t bytes)> f) { scanwatching = std::move(f); }

// ---- the record ----------------------------------------------------------

std::string error::text() const {
    std::string s = what ? what : "?";
    if (!path.empty()) {
        if (!s.empty()) s += ' ';
        s += path;
    }
    s += then;
    if (!to.empty()) s += " to " + to;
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
    int readonly = 0;
    if (int e = failpoint([&] { return io->openrw(path.c_str(), h); })) {
        // A file this user may read and not write is listed all the same;
        // every write says why it is refused.
        if (!files::denied(e) || failpoint([&] { return io->openread(path.c_str(), h); })) {
            err = {"open", path, e};
            return nullptr;
        }
        readonly = e;
    }
    std::unique_ptr<datafile> f(new datafile(h, path));
    f->readonly = readonly;
    f->leftover();
    return f;
}

// At start, a pass that was cut short is finished before anything is shown;
// the lock is taken only when there is a tail to finish. What fails here is
// met again, and told, by the first pass.
void datafile::leftover() {
    tailstate s;
    if (readtail(fd, path, s) || s.kind == tailstate::none) return;
    take(lockmode::shared, true);
    release();
}

void datafile::check() const {
    assert(held == lockmode::none || holders > 0);
    assert(!current || held != lockmode::none);
    assert(!closedknown || (fd == files::none && held == lockmode::none));
    assert(!handing || (fd == files::none && held == lockmode::exclusive));
    assert(fd != files::none || handing || held == lockmode::none);
    assert(tail < 0 || (held == lockmode::exclusive && fd != files::none));
    assert(stop < 0 || held == lockmode::exclusive);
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
    stop = -1;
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
    stop = -1;
    shown = viewfrom = -1;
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
            pending = {"sync", path, e};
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
    if (int e = failpoint([&] { return openat(path.c_str(), fd); })) {
        fd = files::none;
        return {"open", path, e};
    }
    if (closedknown) {
        files::fileid id;
        if (int e = failpoint([&] { return io->identity(fd, id); })) {
            io->close(fd);
            fd = files::none;
            return {"stat", path, e};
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
int datafile::openat(const char* name, files::handle& h) {
    return readonly ? io->openread(name, h) : io->openrw(name, h);
}

error datafile::take(lockmode m, bool check) {
    checking c{*this};
    if (m == lockmode::exclusive && readonly) return {"open", path, readonly, " for writing"};
    if ((held == m || held == lockmode::exclusive) && (current || !check)) return {};
    unlock();
    for (;;) {
        if (fd == files::none) {
            if (error e = reopen()) return e;
        }
        // Stops are held from before the lock is granted, so no stop comes
        // in between.
        if (int e = awaitlock(fd, m == lockmode::exclusive, true)) return {"lock", path, e};
        held = m;
        tail = -1;
        if (!check) return {};
        bool same = false;
        if (int e = failpoint([&] { return io->same(fd, path.c_str(), same); })) {
            release();
            return {"stat", path, e};
        }
        if (same) {
            current = true;
            // A pass that was cut short (its tail is past the records) is
            // finished first; it needs the exclusive lock, then the lock
            // asked for is taken afresh.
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
            return {};
        }
        files::handle now = files::none;
        if (int e = failpoint([&] { return openat(path.c_str(), now); })) {
            release();
            return {"open", path, e};
        }
        io->close(fd);  // which lets go of its lock
        lockgone();
        fd = now;
        restart();
    }
}

error datafile::resume(bool& upgrade) {
    upgrade = false;
    tailstate s;
    if (error e = readtail(fd, path, s)) return e;
    shown = viewfrom = -1;
    if (s.kind == tailstate::none) return {};
    if (readonly) {
        // Not to be finished here: read as it stands, old or new.
        viewsalt = s.t.salt;
        shown = s.records;
        if (s.kind == tailstate::whole) {
            viewfrom = s.t.from;
            viewat = s.t.payload;
            shown = s.t.from + s.t.length;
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
    tail = -1;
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
            scanerr = {"", path, 0, " was replaced by another program"};
            ended = true;
            return false;
        } else if (error e = unmoved()) {
            scanerr = e;
            ended = true;
            return false;
        }
        newscan = false;
    }
    bufpos += static_cast<std::int64_t>(have * recsize);
    have = at = 0;
    std::size_t n = 0;
    // This pass's own tail past the records is never read as records.
    // Nor is one another process left, where this one may only read.
    auto most = static_cast<std::int64_t>(scanread * recsize);
    std::int64_t end = stop >= 0 ? stop : shown;
    if (end >= 0) most = std::clamp<std::int64_t>(end - bufpos, 0, most);
    std::int64_t from = bufpos;
    if (viewfrom >= 0 && bufpos < viewfrom) most = std::min(most, viewfrom - bufpos);
    else if (viewfrom >= 0) from = viewat + (bufpos - viewfrom);
    auto want = static_cast<std::size_t>(most);
    if (want > 0) {
        if (int e = failpoint([&] { return io->readat(fd, buf.get(), want, from, n); }))
            scanerr = {"read", path, e};
    }
    have = n / recsize;
    if (have == 0) {
        ended = true;
        tailbytes = n;
        return false;
    }
    if (io->size(fd, readsize)) readsize = -1;
    // Last: the watcher may let go of the lock.
    if (scanwatching) scanwatching(*this, bufpos + static_cast<std::int64_t>(n));
    return true;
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
    if (error e = readtail(fd, path, s)) return e;
    const error moved = {"", path, 0, " was rewritten by another program"};
    // The tail read as it stands is there still, or none was.
    if ((s.kind != tailstate::none) != (shown >= 0) || (shown >= 0 && s.t.salt != viewsalt))
        return moved;
    if (have == 0) return {};
    auto same = [&](std::size_t i, bool& yes) -> error {
        employee now;
        std::size_t got = 0;
        std::int64_t where = bufpos + static_cast<std::int64_t>(i * recsize);
        if (int e = failpoint([&] { return io->readat(fd, &now, recsize, where, got); }))
            return {"read", path, e};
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
    if (int e = failpoint([&] { return io->size(fd, size); })) return {"stat", path, e};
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
    std::int64_t end = tail;
    if (end < 0) {
        std::int64_t n = 0;
        if (int c = failpoint([&] { return io->size(fd, n); })) return {"stat", path, c};
        end = n / static_cast<std::int64_t>(recsize) * recsize;
        // Empty, so maybe created by this run's open: its name is not on
        // disk until the directory is synced.
        if (n == 0) unnamed = true;
    }
    tail = -1;
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, path, done);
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
        // The same file: the record is where it was, or it was changed, or
        // another process's rewrite in place moved it.
        employee now;
        std::size_t got = 0;
        if (int c = failpoint([&] { return io->readat(fd, &now, recsize, where, got); }))
            return {"read", path, c};
        if (got == recsize && std::memcmp(&now, &found, recsize) == 0) copy = &buf[at - 1];
    }
    if (!copy) {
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
        if (!copy) {
            changed = true;
            return {};
        }
        where = last;
    }
    // The record and where it goes, on disk past the records first: however
    // a power cut tears the write in place, the next pass writes it whole.
    std::int64_t end = 0;
    if (error err = tailfor(where, found, e, end)) {
        // A whole tail may be there all the same, unsynced: unless it is
        // cut off, the next pass would write the record after all.
        if (end >= 0 && failpoint([&] { return io->truncate(fd, end); })) reached = stage::pending;
        return err;
    }
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, where, path, done);
    if (err) {
        // What got there is put back; where that fails too, the record is
        // part old and part new, and it is the tail that mends it.
        if (done > 0 && writeall(fd, reinterpret_cast<const char*>(&found), recsize, where,
                                 path)) {
            reached = stage::pending;
            return err;
        }
        if (failpoint([&] { return io->truncate(fd, end); })) reached = stage::pending;
        return err;
    }
    *copy = e;
    reached = stage::unsynced;
    if (int c = failpoint([&] { return io->sync(fd); })) {
        // The record may or may not be on disk: the tail, which is, would
        // only write it again.
        io->truncate(fd, end);
        return {"sync", path, c};
    }
    dirty = false;
    reached = stage::none;
    // Spent. Not synced: should the power go before the cut is on disk, the
    // next pass finds the record new already and only cuts the tail again.
    // Where it fails, the next pass does the same.
    io->truncate(fd, end);
    return {};
}

// The tail of Modify's write of e over `was` at `where`, past the records,
// on disk. end: where the records end, to cut back to.
error datafile::tailfor(std::int64_t where, const employee& was, const employee& e,
                        std::int64_t& end) {
    std::int64_t size = 0;
    end = -1;
    if (int c = failpoint([&] { return io->size(fd, size); })) return {"stat", path, c};
    end = size;
    tail = -1;
    struct {
        tailhead h;
        trailer t;
    } x{};
    static_assert(sizeof x == sizeof(tailhead) + sizeof(trailer));
    std::uint64_t salt = newsalt();
    x.h = headfor(end, salt);
    x.t.salt = salt;
    x.t.head = end;
    x.t.kind = modifying;
    x.t.from = where;
    x.t.was = was;
    x.t.now = e;
    seal(x.t);
    if (error err = writeall(fd, reinterpret_cast<const char*>(&x), sizeof x, end, path))
        return err;
    if (int c = failpoint([&] { return io->sync(fd); })) return {"sync", path, c};
    return {};
}

error datafile::wholeend(std::int64_t& n) {
    checking c{*this};
    if (error err = take(lockmode::exclusive, true)) return err;
    std::int64_t size = 0;
    if (int c = failpoint([&] { return io->size(fd, size); })) return {"stat", path, c};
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
        } else if (int e = failpoint([&] { return io->sync(fd); }); e && !first) {
            first = {"sync", path, e};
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
    if (e) return {"close", path, e};
    return {};
}

std::int64_t datafile::size() const {
    std::int64_t n = 0;
    return fd == files::none || io->size(fd, n) ? -1 : n;
}

// ---- the replacement file of a delete pass -------------------------------

replacement::~replacement() { abandon(); }

void replacement::abandon() {
    if (here != files::none) {
        // Cut back to what the file held; where that fails, the next pass
        // cuts the tail, which says the old records hold.
        io->truncate(here, head);
        io->sync(here);
        here = files::none;
        return;
    }
    if (fd == files::none) return;
    reclaimtemp();
    io->close(fd);
    io->remove(temp.c_str());
    fd = files::none;
}

// A file that is not a plain one (a device, a pipe) is never replaced, and
// is not scanned for a delete either.
error replacement::hold(datafile& from) {
    name = from.path;
    if (error err = from.take(datafile::lockmode::exclusive, true)) return err;
    bool plain = false;
    if (int e = failpoint([&] { return io->regular(from.fd, plain); })) return {"stat", name, e};
    if (!plain) return {"", name, 0, " is not a regular file; it is never replaced"};
    return {};
}

error replacement::begin(datafile& from, std::int64_t prefix,
                         const std::function<std::int64_t()>& bytes) {
    if (error err = hold(from)) return err;
    if (error err = tempfor(from.path, target, dir, temp)) return err;
    // Whatever stands at the name goes first: under the data file's lock it
    // can only be a leftover of a pass on this file that was cut short. The
    // new file is created exclusively, so a link planted there is never
    // followed, and locked at once, so that a process that opens it once it
    // has the name waits until this pass is over.
    // What this process may not take away from there (a directory, another
    // user's file in a sticky directory) stands in the way of the rename
    // only: the file is rewritten in place instead.
    templive = temp.c_str();
    if (int e = failpoint([&] { return io->remove(temp.c_str()); }); e && !files::missing(e)) {
        reclaimtemp();
        if (files::inway(e)) return beginhere(from, prefix, bytes);
        return {"remove", temp, e};
    }
    reclaimtemp();
    // A rename would split the file from its other names, or it was refused
    // on the last try, the file held open: the file is rewritten in place.
    std::int64_t names = 1;
    if (int e = failpoint([&] { return io->links(from.fd, names); })) return {"stat", name, e};
    if (names > 1 || from.heldopen) return beginhere(from, prefix, bytes);
    templive = temp.c_str();
    if (int e = failpoint([&] { return io->create(temp.c_str(), fd); })) {
        fd = files::none;
        reclaimtemp();
        if (files::inway(e)) return beginhere(from, prefix, bytes);
        return {"create", temp, e};
    }
    if (int e = lockon(fd, true)) {
        abandon();
        return {"lock", temp, e};
    }
    // The owner before the mode: a change of owner may clear set-id bits.
    // A new file that cannot have the old one's owner and group would change
    // who may use the data file: it is rewritten in place instead.
    int owner = failpoint([&] { return io->keepowner(from.fd, fd); });
    if (owner && !files::denied(owner)) {
        abandon();
        return {"set owner of", temp, owner};
    }
    if (owner) {
        abandon();
        return beginhere(from, prefix, bytes);
    }
    if (int e = failpoint([&] { return io->copymode(from.fd, fd); })) {
        abandon();
        return {"set mode of", temp, e};
    }
    buf = pages::alloc<char>(room);
    lead = used = 0;
    written = 0;
    shift = 0;
    if (error err = copy(from.fd, prefix)) {
        abandon();
        return err;
    }
    lead = static_cast<std::size_t>(written % pages::size);
    return {};
}

// The rewrite in place begins: the head at the records' end and a trailer
// that says the old records hold, at the far end of room for `most` bytes
// of new records, synced; the new records then go after the head. The
// records before `prefix` stay where they are.
error replacement::beginhere(datafile& from, std::int64_t prefix,
                             const std::function<std::int64_t()>& bytes) {
    std::int64_t size = 0;
    if (int e = failpoint([&] { return io->size(from.fd, size); })) return {"stat", name, e};
    auto r = static_cast<std::int64_t>(recsize);
    head = size;
    records = size / r * r;
    most = bytes ? bytes() : records - prefix;
    if (most < 0) return {"the new records could not be counted for a rewrite in place"};
    from.tail = -1;
    from.stop = records;
    start = prefix;
    payload = std::max(head + r, prefix + most);
    endat = trailerat(payload + most);
    salt = newsalt();
    here = from.fd;
    tailhead h = headfor(head, salt);
    trailer t{};
    t.salt = salt;
    t.head = head;
    t.kind = building;
    seal(t);
    error err = writeall(here, reinterpret_cast<const char*>(&h), sizeof h, head, name);
    if (!err) err = writeall(here, reinterpret_cast<const char*>(&t), sizeof t, endat, name);
    if (!err) {
        if (int e = failpoint([&] { return io->sync(here); })) err = {"sync", name, e};
    }
    if (err) {
        abandon();
        return err;
    }
    buf = pages::alloc<char>(room);
    used = 0;
    written = prefix;
    shift = payload - prefix;
    lead = static_cast<std::size_t>((shift + written) % pages::size);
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
        if (e) return {"copy", name, e, "", temp};
        if (done == 0) return {"copy", name, files::ioerror, "", temp};  // it got shorter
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
            return {"read", name, e};
        if (got == 0) return {"read", name, files::ioerror};  // it got shorter
        if (error err = writeall(fd, at, got, written, temp)) return err;
        written += static_cast<std::int64_t>(got);
    }
    return {};
}

error replacement::putflushing(const employee& e) {
    if (error err = flush()) return err;
    return put(e);
}

error replacement::flush() {
    // Past its room a rewrite in place would write over its own trailer.
    if (here != files::none && written + static_cast<std::int64_t>(used) > start + most)
        return {"more new records than there was room kept for: the input changed as it was read"};
    files::handle to = here != files::none ? here : fd;
    const std::string& what = here != files::none ? name : temp;
    error err = writeall(to, buf.get() + lead, used, shift + written, what);
    if (err) return err;
    written += static_cast<std::int64_t>(used);
    lead = static_cast<std::size_t>((shift + written) % pages::size);
    used = 0;
    return {};
}

error replacement::commit(datafile& f, bool& done) {
    done = false;
    refused = false;
    if (here != files::none) return inplace(f, done);
    error err = flush();
    if (!err) {
        if (int e = failpoint([&] { return io->sync(fd); })) err = {"sync", temp, e};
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
            err = {"rename", temp, e, "", target};
            if (files::heldopen(e)) refused = true;
            if (f.fd == files::none) f.renamefailed(files::heldopen(e));
            else if (refused) f.heldopen = true;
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

// The rewrite in place made: the new records synced past the head, then the
// trailer written over to say they are all there, synced, from which on a
// crash or a power cut leaves a tail that the next pass finishes; then they
// are copied to their places and the file cut to its new end.
error replacement::inplace(datafile& f, bool& done) {
    error err = flush();
    if (!err) {
        if (int e = failpoint([&] { return io->sync(here); })) err = {"sync", name, e};
    }
    tailstate s;
    s.kind = tailstate::whole;
    s.head = head;
    s.records = records;
    s.t.salt = salt;
    s.t.head = head;
    s.t.kind = ready;
    s.t.from = start;
    s.t.length = written - start;
    s.t.payload = payload;
    seal(s.t);
    if (!err)
        err = writeall(here, reinterpret_cast<const char*>(&s.t), sizeof s.t, endat, name);
    if (!err) {
        if (int e = failpoint([&] { return io->sync(here); })) err = {"sync", name, e};
    }
    if (err) {
        abandon();
        return err;
    }
    // From here on the pass is made: what it does not finish, the next one
    // does.
    done = true;
    f.inplacebegun();
    bool moved = false;
    err = mend(here, name, s, moved);
    here = files::none;
    f.adopt(files::none, !err);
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
    // A rewrite in place keeps room past the records for every new one, so
    // there they are counted first: by reading the input ahead where it can
    // be read again, else by holding them in memory (the one case in which
    // what an import holds grows with its input).
    std::vector<employee> held;
    bool holding = false;
    std::size_t at = 0;  // the next of held to give
    auto next = [&](employee& e) {
        if (!holding) return from.next(e);
        if (at == held.size()) return false;
        e = held[at++];
        return true;
    };
    auto restart = [&] {
        if (!holding) return from.again() && from.next(rec);
        at = 0;
        return next(rec);
    };
    auto bytes = [&]() -> std::int64_t {
        if (!holding && from.again()) {
            std::int64_t n = 0;
            employee x;
            while (from.next(x)) ++n;
            return restart() ? n * static_cast<std::int64_t>(recsize) : -1;
        }
        if (!holding) {
            held.push_back(rec);
            employee x;
            while (from.next(x)) held.push_back(x);
            holding = true;
            at = 1;
        }
        return static_cast<std::int64_t>(held.size() * recsize);
    };
    error e;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && !restart())
            return {"", f.name(), 0, " was held open by another program, and the input cannot be read again"};
        done = false;
        pass rewrite(f);
        replacement r;
        std::int64_t end = 0;
        e = r.hold(f);
        if (!e) e = f.wholeend(end);
        if (!e) e = r.begin(f, end, bytes);
        bool more = true;
        while (!e && more) {
            e = r.put(rec);
            more = next(rec);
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
    return {"", f.name(), 0, " keeps being changed by another program; nothing was modified"};
}

}  // namespace records
