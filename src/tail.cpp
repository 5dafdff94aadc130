// The recovery tail's format, its writers, read back and mended (tail.hpp).
#include "tail.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "calls.hpp"
#include "filework.hpp"
#include "pages.hpp"

namespace records {

namespace {

constexpr auto r = static_cast<std::int64_t>(recsize);
constexpr auto headbytes = static_cast<std::int64_t>(sizeof(tailhead));
constexpr auto trailerbytes = static_cast<std::int64_t>(sizeof(trailer));
// Bytes another program wrote after a tail are looked for this far back.
constexpr std::int64_t followwindow = 64 * 1024;
// What a disk writes in one piece, at the least; and every how many bytes
// the end of one is also the end of a whole record, where a file system that
// puts data down before the size could leave a tail's growth looking like
// records: no write that grows a tail crosses one.
constexpr std::int64_t sector = 512, gridsector = 1536;
static_assert(gridsector % sector == 0 && gridsector % recsize == 0);

// A multiple of gridsector lies strictly between a and b.
bool crosses(std::int64_t a, std::int64_t b) { return b > a + 1 && (b - 1) / gridsector > a / gridsector; }

// Modify's tail, when its trailer would cross a gridsector, has the trailer
// in the sector past that point: the lengths it may then have, the plain
// one's first.
constexpr int modifyspans = 5;
constexpr std::int64_t modifyspan(int k) { return modifybytes + k * static_cast<std::int64_t>(recsize); }

// The spans' q past 32 are the base set's, and those moved on by these.
constexpr std::int64_t shifts[] = {4, 8};

// The spans' q (see spanfor()): the smallest at least q, of the base set.
std::int64_t basespan(std::int64_t q) {
    if (q < 32) return q;
    int e = 1;
    while (e < 58 && (std::int64_t{31} << e) < q) ++e;
    std::int64_t step = std::int64_t{1} << e;
    return (q + step - 1) / step * step;
}

// n bytes of h at `at`; whole says all of them were there.
error readsome(files::handle h, const std::string& path, std::int64_t at, void* buf, std::size_t n,
               bool& whole) {
    std::size_t got = 0;
    whole = false;
    if (at < 0) return {};
    if (int e = os->readat(h, buf, n, at, got)) return {"read", path, e};
    whole = got == n;
    return {};
}

bool sealed(const trailer& t) {
    return std::memcmp(t.magic, tailmagic, sizeof tailmagic) == 0 &&
           t.check == fnv(&t, offsetof(trailer, check));
}

// The head at `at` is the one a pass with this salt wrote there for a tail
// that ends at `end`.
error headis(files::handle h, const std::string& path, std::int64_t at, std::uint64_t salt,
             std::int64_t end, bool& yes) {
    yes = false;
    if (at < 0 || at % r != 0) return {};
    tailhead got;
    bool whole = false;
    if (error e = readsome(h, path, at, &got, sizeof got, whole)) return e;
    tailhead want = headfor(at, salt, end);
    yes = whole && std::memcmp(&got, &want, sizeof got) == 0;
    return {};
}

// A head that a tail's own place says is there: the magic, the check and its
// own offset, whatever tail it was for.
bool anyhead(const tailhead& hd, std::int64_t at) {
    return std::memcmp(hd.magic, headmagic, sizeof headmagic) == 0 &&
           hd.check == fnv(&hd, offsetof(tailhead, check)) && hd.at == at;
}

// Every byte of got is that byte of a or of b.
bool madeof(const void* got, const void* a, const void* b, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(got);
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != x[i] && p[i] != y[i]) return false;
    return true;
}

// A ready trailer's numbers fit a file whose building trailer begins at
// `building`; each is checked alone before any sum is made of it.
bool readyfits(const trailer& t, std::int64_t building) {
    auto in = [&](std::int64_t v) { return v >= 0 && v <= building; };
    if (!in(t.recend) || !in(t.from) || !in(t.length) || !in(t.payload)) return false;
    return t.recend % r == 0 && t.from % r == 0 && t.length % r == 0 && t.from <= t.recend &&
           t.payload - t.recend >= headbytes && t.payload - t.from >= t.length &&
           building - t.payload >= t.length;
}

// A ready trailer's head: the copy of the new records to their places may
// have written over it, so each of its bytes is the head's or the new
// records' at that place.
error readyhead(files::handle h, const std::string& path, const trailer& t, std::int64_t end,
                bool& yes) {
    yes = false;
    tailhead want = headfor(t.recend, t.salt, end), got, copied = want;
    bool whole = false;
    if (error e = readsome(h, path, t.recend, &got, sizeof got, whole)) return e;
    if (!whole) return {};
    if (t.recend - t.from < t.length) {
        if (error e = readsome(h, path, t.payload + (t.recend - t.from), &copied, sizeof copied, whole))
            return e;
        if (!whole) return {};
    }
    yes = madeof(&got, &want, &copied, sizeof got);
    return {};
}

void found(tailstate& s, decltype(tailstate::none) kind, std::int64_t recend, std::uint64_t salt) {
    s.kind = kind;
    s.recend = recend;
    s.salt = salt;
}

// Bytes after a whole tail of this program's, as another program appending
// to the file leaves them: an error that says so. size: the file's.
error followed(files::handle h, const std::string& path, std::int64_t size) {
    std::int64_t from = std::max<std::int64_t>(0, size - followwindow);
    std::string last(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    if (int e = os->readat(h, last.data(), last.size(), from, got)) return {"read", path, e};
    last.resize(got);
    const error after = {error::changed, path,
                         " has bytes written after the tail of a pass cut short; nothing is changed "
                         "(what follows the tail has to be moved by hand)"};
    for (std::int64_t end = size - r; end - headbytes >= from; end -= r) {
        if (end - from > static_cast<std::int64_t>(last.size())) continue;  // it got shorter meanwhile
        tailhead hd;
        bool whole = false;
        // A head alone, never followed by its trailer.
        std::memcpy(&hd, last.data() + (end - headbytes - from), sizeof hd);
        if (anyhead(hd, end - headbytes)) return after;
        if (end - trailerbytes < from) continue;
        trailer t;
        std::memcpy(&t, last.data() + (end - trailerbytes - from), sizeof t);
        if (!sealed(t) || t.recend < 0 || t.recend % r != 0 || t.recend >= end) continue;
        if (error e = readsome(h, path, t.recend, &hd, sizeof hd, whole)) return e;
        if (whole && anyhead(hd, t.recend) && hd.salt == t.salt) return after;
        // A ready one, whose copy may have written over its head, with the
        // building one before it.
        auto bat = static_cast<std::size_t>(end - readystep - trailerbytes - from);
        if (t.kind == ready && end - readystep - trailerbytes >= from) {
            trailer b;
            std::memcpy(&b, last.data() + bat, sizeof b);
            if (sealed(b) && b.kind == building && b.salt == t.salt && b.recend == t.recend) return after;
        }
    }
    return {};
}

// Residue 8: Modify's tail, the file's last 200 bytes, or past a gridsector
// its head a little further back.
error modifytail(files::handle h, const std::string& path, std::int64_t size, tailstate& s) {
    if (size < modifybytes) return {};
    trailer t;
    bool hast = false;
    if (error e = readsome(h, path, size - trailerbytes, &t, sizeof t, hast)) return e;
    hast = hast && sealed(t) && t.kind == modifying;
    tailhead heads[modifyspans];
    bool whole[modifyspans] = {};
    for (int k = 0; k < modifyspans; ++k) {
        if (error e = readsome(h, path, size - modifyspan(k), &heads[k], sizeof(tailhead), whole[k]))
            return e;
        std::int64_t at = size - modifyspan(k);
        if (!whole[k]) continue;
        tailhead want = headfor(at, t.salt, size);
        if (hast && t.recend == at && std::memcmp(&heads[k], &want, sizeof want) == 0 && t.from >= 0 &&
            t.from % r == 0 && t.from < at) {
            found(s, tailstate::modify, at, t.salt);
            s.t = t;
            return {};
        }
    }
    // A head without its trailer: the pass never got as far as its record.
    for (int k = 0; k < modifyspans; ++k) {
        std::int64_t at = size - modifyspan(k);
        if (whole[k] && anyhead(heads[k], at) && heads[k].end == size) {
            found(s, tailstate::torn, at, heads[k].salt);
            return {};
        }
    }
    // No head of ours, which is synced before anything follows it: no tail,
    // whatever the bytes past the last whole record hold (they are a partial
    // block, never shown, and the records before them are kept). A sealed
    // trailer of ours there cannot be right.
    s.wrong = hast;
    return followed(h, path, size);
}

// A building trailer at `at`, sealed: has says one is there.
error buildingat(files::handle h, const std::string& path, std::int64_t at, trailer& b, bool& has) {
    has = false;
    if (at < headbytes) return {};
    if (error e = readsome(h, path, at, &b, sizeof b, has)) return e;
    has = has && sealed(b) && b.kind == building;
    return {};
}

// The rewrite that building trailer t, ending at `end`, tells of, where the
// head it names is its own: s is then begun, else left as it was.
error begunby(files::handle h, const std::string& path, const trailer& t, std::int64_t end,
              tailstate& s) {
    bool yes = false;
    if (error e = headis(h, path, t.recend, t.salt, end, yes)) return e;
    if (yes) {
        found(s, tailstate::begun, t.recend, t.salt);
        s.t = t;
    }
    return {};
}

// The head alone, or the growth to the first trailer torn: a head at one of
// the lengths spanfor() gives before `end`, for a tail that ends there.
error headonly(files::handle h, const std::string& path, std::int64_t end, tailstate& s) {
    for (std::int64_t base = 0, step = 1; base <= (end - headbytes) / r; base += step) {
        if (base >= 32 && (base / step) >= 32) step *= 2;
        for (std::int64_t by : {std::int64_t{0}, shifts[0], shifts[1]}) {
            std::int64_t q = base + by;
            if (by != 0 && base < 32) continue;
            std::int64_t at = end - headbytes - q * r;
            tailhead hd;
            bool whole = false;
            if (error e = readsome(h, path, at, &hd, sizeof hd, whole)) return e;
            if (whole && anyhead(hd, at) && (q == 0 || hd.end == end)) {
                found(s, tailstate::torn, at, hd.salt);
                return {};
            }
        }
    }
    return {};
}

// A file system that puts a file's data down before the size that covers it
// may leave the size at the end of a sector a tail's last write got out, short
// of the tail's end: a tail that would end a little past `size` is looked for,
// that never got as far as a trailer that counts.
error cutinsector(files::handle h, const std::string& path, std::int64_t size, tailstate& s) {
    for (std::int64_t end = size + 1; end < size + modifybytes; ++end) {
        if (end % r == modifyresidue && end - modifybytes >= 0) {
            bool yes = false;
            tailhead hd;
            bool whole = false;
            std::int64_t at = end - modifybytes;
            if (error e = readsome(h, path, at, &hd, sizeof hd, whole)) return e;
            yes = whole && at + headbytes <= size && anyhead(hd, at) && hd.end == end;
            if (yes) {
                found(s, tailstate::torn, at, hd.salt);
                return {};
            }
        } else if (end % r == rewriteresidue) {
            std::int64_t bat = end - readystep - trailerbytes;
            trailer b{};
            bool hasb = false;
            if (error e = buildingat(h, path, bat, b, hasb)) return e;
            if (hasb) {
                if (error e = begunby(h, path, b, bat + trailerbytes, s)) return e;
                if (s.kind != tailstate::none) return {};
            }
            if (error e = headonly(h, path, end, s)) return e;
            if (s.kind != tailstate::none && s.recend + headbytes <= size) return {};
            s = {};
        }
    }
    return {};
}

// Residue 40: a rewrite's tail, or its head alone.
error rewritetail(files::handle h, const std::string& path, std::int64_t size, tailstate& s) {
    trailer a{}, b{};
    bool hasa = false, hasb = false, yes = false;
    if (size - trailerbytes >= headbytes) {
        if (error e = readsome(h, path, size - trailerbytes, &a, sizeof a, hasa)) return e;
        hasa = hasa && sealed(a);
    }
    std::int64_t bat = size - readystep - trailerbytes;
    if (error e = buildingat(h, path, bat, b, hasb)) return e;
    if (hasa && a.kind == building) {
        if (error e = begunby(h, path, a, size, s)) return e;
        if (s.kind != tailstate::none) return {};
    }
    if (hasa && a.kind == ready && hasb && b.salt == a.salt && b.recend == a.recend) {
        if (readyfits(a, bat)) {
            if (error e = readyhead(h, path, a, bat + trailerbytes, yes)) return e;
        }
        if (yes) {
            found(s, tailstate::whole, a.recend, a.salt);
            s.t = a;
            return {};
        }
        // Sealed and of this pass, yet its numbers or its head cannot be
        // right: the building trailer holds.
        s.wrong = true;
    }
    // The ready trailer torn as it was added: the building one holds.
    if (hasb) {
        if (error e = begunby(h, path, b, bat + trailerbytes, s)) return e;
        if (s.kind != tailstate::none) return {};
    }
    if (error e = headonly(h, path, size, s)) return e;
    if (s.kind != tailstate::none) return {};
    // A sealed trailer of ours that tells of no tail found here cannot be
    // right.
    s.wrong = hasa;
    return followed(h, path, size);
}

// n bytes of h at `at` copied to `to` in the same file (the two never
// overlap): inside the kernel where it can, else through memory.
error copywithin(files::handle h, const std::string& path, std::int64_t at, std::int64_t to,
                 std::int64_t n) {
    std::int64_t done = 0;
    pages::buffer<char> buf;
    while (done < n) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - done, blockbytes));
        std::size_t got = 0;
        if (!buf) {
            int e = os->copyrange(h, at + done, h, to + done, want, got);
            if (!e && got == 0) return {"read", path, files::ioerror};  // it got shorter
            if (!e) {
                done += static_cast<std::int64_t>(got);
                continue;
            }
            if (!files::unsupported(e)) return {"copy within", path, e};
            buf = pages::alloc<char>(blockbytes);
        }
        if (int e = os->readat(h, buf.get(), want, at + done, got))
            return {"read", path, e};
        if (got == 0) return {"read", path, files::ioerror};
        if (error err = writeall(h, buf.get(), got, to + done, path)) return err;
        done += static_cast<std::int64_t>(got);
    }
    return {};
}

error synced(files::handle h, const std::string& path) {
    if (int e = os->sync(h)) return {"sync", path, e};
    return {};
}

// Both writers' steps. A head at recend for a tail that ends at `end`,
// written and synced alone: nothing follows it before it is on disk.
error puthead(files::handle h, const std::string& path, std::int64_t recend, std::uint64_t salt,
              std::int64_t end) {
    tailhead hd = headfor(recend, salt, end);
    if (error err = writeall(h, reinterpret_cast<const char*>(&hd), sizeof hd, recend, path)) return err;
    return synced(h, path);
}

// The trailer of the pass with this salt whose head is at recend: what it
// says (kind), about the record or the first byte `from`; the fields of its
// kind are set after.
trailer trailerfor(std::uint64_t salt, std::int64_t recend, std::int64_t kind, std::int64_t from) {
    trailer t{};
    t.salt = salt;
    t.recend = recend;
    t.kind = kind;
    t.from = from;
    return t;
}

// t sealed, written to end at `end`, and synced.
error puttrailer(files::handle h, const std::string& path, trailer& t, std::int64_t end) {
    seal(t);
    if (error err = writeall(h, reinterpret_cast<const char*>(&t), sizeof t, end - trailerbytes, path))
        return err;
    return synced(h, path);
}

}  // namespace

std::int64_t spanfor(std::int64_t need, std::int64_t recend) {
    if (need <= headbytes) need = headbytes;
    std::int64_t q = (need - headbytes + r - 1) / r;
    for (;;) {
        // The base set, and each of its members past 32 moved on by 4 and
        // by 8 records: where every member of a stretch of the base set
        // (from 512 on, all at one place in a gridsector) would put a
        // trailer across a gridsector, one of the moved ones does not.
        std::int64_t c = basespan(q);
        for (std::int64_t by : shifts)
            if (q >= 32 + by) c = std::min(c, basespan(q - by) + by);
        if (c > (std::numeric_limits<std::int64_t>::max() - recend - 2 * readystep) / r) return -1;
        std::int64_t end = recend + headbytes + c * r;
        if (!crosses(end - trailerbytes, end) && !crosses(end + readystep - trailerbytes, end + readystep))
            return headbytes + c * r;
        q = c + 1;
    }
}

std::uint64_t newsalt() {
    static std::uint64_t counter = 0;
    static const std::uint64_t base = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    return base + 0x9e3779b97f4a7c15 * ++counter;
}

tailhead headfor(std::int64_t at, std::uint64_t salt, std::int64_t end) {
    tailhead h{};
    std::memcpy(h.magic, headmagic, sizeof h.magic);
    h.salt = salt;
    h.at = at;
    h.end = end;
    h.check = fnv(&h, offsetof(tailhead, check));
    return h;
}

void seal(trailer& t) {
    std::memcpy(t.magic, tailmagic, sizeof t.magic);
    t.check = fnv(&t, offsetof(trailer, check));
}

std::string badtail(const std::string& path) {
    return path + " ends in a recovery tail that cannot be right; it is passed over, and the file is "
                  "read as it stands";
}

error readtail(files::handle h, const std::string& path, tailstate& s) {
    s = {};
    std::int64_t size = 0;
    if (int e = os->size(h, size)) return {"stat", path, e};
    std::int64_t past = size - recordsend(size);
    if (past == 0) return {};
    if (past == modifyresidue) {
        if (error e = modifytail(h, path, size, s)) return e;
    } else if (past == rewriteresidue) {
        if (error e = rewritetail(h, path, size, s)) return e;
    }
    if (s.kind != tailstate::none || size % sector != 0) return {};
    const bool wrong = s.wrong;
    if (error e = cutinsector(h, path, size, s)) return e;
    s.wrong = wrong && s.kind == tailstate::none;
    return {};
}

void tailview::show(const tailstate& s) {
    clear();
    if (s.kind == tailstate::none) return;
    salt = s.salt;
    shown = s.recend;
    if (s.kind == tailstate::whole) {
        from = s.t.from;
        at = s.t.payload;
        shown = s.t.from + s.t.length;
    } else if (s.kind == tailstate::modify) {
        // Whole on disk, so the next pass that may write finishes it.
        patchat = s.t.from;
        now = s.t.now;
    }
}

bool tailview::same(const tailstate& s) const {
    return (s.kind != tailstate::none) == (shown >= 0) && (shown < 0 || s.salt == salt);
}

std::int64_t tailview::span(std::int64_t where, std::int64_t most) const {
    if (shown >= 0) most = std::clamp<std::int64_t>(shown - where, 0, most);
    if (from >= 0 && where < from) most = std::min(most, from - where);
    return most;
}

void tailview::patch(employee* recs, std::int64_t where, std::size_t n) const {
    if (patchat >= where && patchat < where + static_cast<std::int64_t>(n * recsize))
        recs[static_cast<std::size_t>((patchat - where) / r)] = now;
}

error mend(files::handle h, const std::string& path, const tailstate& s, bool& moved) {
    moved = false;
    std::int64_t end = s.recend;
    if (s.kind == tailstate::none) return {};
    if (s.kind == tailstate::whole) {
        if (error err = copywithin(h, path, s.t.payload, s.t.from, s.t.length)) return err;
        end = s.t.from + s.t.length;
        moved = true;
        // On disk before the cut: a cut may reach the disk before writes
        // made ahead of it, and would take the tail they are copied from.
        if (error err = synced(h, path)) return err;
    } else if (s.kind == tailstate::modify) {
        employee now;
        bool have = false;
        if (error err = readsome(h, path, s.t.from, &now, recsize, have)) return err;
        // Written since (by another program): nothing is left to finish.
        if (have && madeof(&now, &s.t.was, &s.t.now, recsize) &&
            std::memcmp(&now, &s.t.now, recsize) != 0) {
            if (error err = writeall(h, reinterpret_cast<const char*>(&s.t.now), recsize, s.t.from,
                                     path))
                return err;
            // On disk before the cut, which may land first and take the tail.
            if (error err = synced(h, path)) return err;
        }
    }
    if (int e = os->truncate(h, end)) return {"cut", path, e, " to its records"};
    return synced(h, path);
}

error putmodify(files::handle h, const std::string& path, std::int64_t where, const employee& was,
                const employee& now, std::int64_t& recend) {
    std::int64_t size = 0;
    recend = -1;
    if (int e = os->size(h, size)) return {"stat", path, e};
    recend = recordsend(size);
    std::uint64_t salt = newsalt();
    // The head synced alone first, then the trailer after it, or past a
    // gridsector the trailer would cross, in the sector after it (tail.hpp).
    bool past = crosses(recend, recend + modifybytes);
    std::int64_t end = past ? (recend / gridsector + 1) * gridsector + modifybytes : recend + modifybytes;
    if (error err = puthead(h, path, recend, salt, end)) return err;
    trailer t = trailerfor(salt, recend, modifying, where);
    t.was = was;
    t.now = now;
    return puttrailer(h, path, t, end);
}

error beginrewrite(files::handle h, const std::string& path, std::int64_t recend,
                   std::int64_t from, std::int64_t most, rewrite& w) {
    w = {};
    w.recend = recend;
    w.from = from;
    w.most = most;
    // Past the head, and past where the new records go, so the copy to their
    // places never reads what it has written.
    w.payload = std::max(recend + r, from + most);
    std::int64_t span = spanfor(w.payload + most + trailerbytes - recend, recend);
    if (span < 0) return {error::refused, path, ": too large for a rewrite in place"};
    w.end = recend + span;
    w.salt = newsalt();
    if (error err = puthead(h, path, recend, w.salt, w.end)) return err;
    trailer t = trailerfor(w.salt, recend, building, from);
    t.payload = w.payload;
    return puttrailer(h, path, t, w.end);
}

error readyrewrite(files::handle h, const std::string& path, const rewrite& w, std::int64_t length,
                   tailstate& s) {
    if (error err = synced(h, path)) return err;
    s = {};
    found(s, tailstate::whole, w.recend, w.salt);
    s.t = trailerfor(w.salt, w.recend, ready, w.from);
    s.t.length = length;
    s.t.payload = w.payload;
    return puttrailer(h, path, s.t, w.end + readystep);
}

void droprewrite(files::handle h, const rewrite& w) {
    besteffort->truncate(h, w.recend);
    besteffort->sync(h);
}

}  // namespace records
