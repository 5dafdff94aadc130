// The recovery tail's format, read back and mended (tail.hpp).
#include "tail.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "faults.hpp"
#include "filework.hpp"
#include "pages.hpp"

namespace records {

namespace {

// Sectors are written whole or not at all: a trailer written over in place
// never crosses one, so it is the old one or the new one.
constexpr std::int64_t sector = 512;
// A torn tail's head is looked for in this many last bytes.
constexpr std::int64_t tornwindow = 2048;

bool headat(const tailhead& h, std::int64_t at) {
    return std::memcmp(h.magic, headmagic, sizeof headmagic) == 0 &&
           h.check == fnv(&h, offsetof(tailhead, check)) && h.at == at;
}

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

// Every byte of r is that byte of a or of b: a record a torn write of b over
// a may have left, or a itself, or b.
bool madeof(const employee& r, const employee& a, const employee& b) {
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
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - done, blockbytes));
        std::size_t got = 0;
        if (!buf) {
            int e = io->copyrange(h, at + done, h, to + done, want, got);
            if (!e && got == 0) return {"read", path, files::ioerror};  // it got shorter
            if (!e) {
                done += static_cast<std::int64_t>(got);
                continue;
            }
            if (!files::unsupported(e)) return {"copy within", path, e};
            buf = pages::alloc<char>(blockbytes);
        }
        if (int e = io->readat(h, buf.get(), want, at + done, got))
            return {"read", path, e};
        if (got == 0) return {"read", path, files::ioerror};
        if (error err = writeall(h, buf.get(), got, to + done, path)) return err;
        done += static_cast<std::int64_t>(got);
    }
    return {};
}

// The bytes of h from `from` to `to`, or as many of them as there are.
error readspan(files::handle h, const std::string& path, std::int64_t from, std::int64_t to,
               std::string& bytes) {
    bytes.assign(static_cast<std::size_t>(to - from), '\0');
    std::size_t got = 0;
    if (!bytes.empty()) {
        if (int e = io->readat(h, bytes.data(), bytes.size(), from, got)) return {"read", path, e};
    }
    bytes.resize(got);
    return {};
}

// Whether trailer t's numbers fit a file whose trailer begins at z, with
// records ending at `records`.
bool fits(const trailer& t, std::int64_t z, std::int64_t records) {
    auto r = static_cast<std::int64_t>(recsize);
    if (std::memcmp(t.magic, tailmagic, sizeof tailmagic) != 0 ||
        t.check != fnv(&t, offsetof(trailer, check)) || t.head < 0 || t.head + r > z)
        return false;
    if (t.kind == ready)
        return t.from >= 0 && t.from % r == 0 && t.length >= 0 && t.length % r == 0 &&
               t.from <= records && t.payload >= t.head + r && t.from + t.length <= t.payload &&
               t.payload + t.length <= z;
    if (t.kind == modifying) return t.from >= 0 && t.from % r == 0 && t.from + r <= records;
    return t.kind == building;
}

// The trailer at the end of `last` (h's bytes from `from` on, at least a
// trailer's worth), into s where it counts: found says so.
error trailerin(files::handle h, const std::string& path, const std::string& last,
                std::int64_t from, tailstate& s, bool& found) {
    found = false;
    trailer t;
    std::memcpy(&t, last.data() + last.size() - sizeof t, sizeof t);
    std::int64_t z = from + static_cast<std::int64_t>(last.size() - sizeof t);
    std::int64_t records = t.head - t.head % static_cast<std::int64_t>(recsize);
    if (!fits(t, z, records)) return {};
    // Until its pass writes over its head, the head must be the trailer's own.
    if (t.kind != ready) {
        tailhead hd;
        std::size_t n = 0;
        if (int e = io->readat(h, &hd, sizeof hd, t.head, n)) return {"read", path, e};
        if (n != sizeof hd || !headat(hd, t.head) || hd.salt != t.salt) return {};
    }
    s.kind = t.kind == ready      ? tailstate::whole
             : t.kind == building ? tailstate::begun
                                  : tailstate::modify;
    s.head = t.head;
    s.records = records;
    s.t = t;
    found = true;
    return {};
}

// A tail torn where the first write of a rewrite in place grew the file over
// its hole leaves zeros after the head: it is looked for before them. `last`
// is h's bytes from `from` on, its end.
error tornbeforezeros(files::handle h, const std::string& path, std::string& last,
                      std::int64_t from, tailstate& s) {
    std::size_t got = last.size();
    std::size_t nonzero = last.find_last_not_of('\0');
    if (got < recsize || (nonzero != std::string::npos && nonzero >= got - recsize)) return {};
    std::int64_t end =
        from + static_cast<std::int64_t>(nonzero == std::string::npos ? 0 : nonzero + 1);
    std::string chunk;
    while (nonzero == std::string::npos && end > 0) {
        std::int64_t at = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(blockbytes));
        if (error e = readspan(h, path, at, end, chunk)) return e;
        if (chunk.empty()) return {};  // it got shorter meanwhile
        nonzero = chunk.find_last_not_of('\0');
        end = nonzero == std::string::npos ? at : at + static_cast<std::int64_t>(nonzero) + 1;
    }
    from = std::max<std::int64_t>(0, end - tornwindow);
    if (error e = readspan(h, path, from, end, last)) return e;
    torn(last, from, s);
    return {};
}

}  // namespace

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

std::int64_t trailerat(std::int64_t end) {
    std::int64_t in = end % sector;
    return in + static_cast<std::int64_t>(sizeof(trailer)) <= sector ? end : end - in + sector;
}

error readtail(files::handle h, const std::string& path, tailstate& s) {
    s = {};
    std::int64_t size = 0;
    if (int e = io->size(h, size)) return {"stat", path, e};
    std::int64_t from = std::max<std::int64_t>(0, size - tornwindow);
    std::string last;
    if (error e = readspan(h, path, from, size, last)) return e;
    if (last.size() >= sizeof(trailer)) {
        bool found = false;
        if (error e = trailerin(h, path, last, from, s, found)) return e;
        if (found) return {};
    }
    if (torn(last, from, s)) return {};
    return tornbeforezeros(h, path, last, from, s);
}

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
        if (int e = io->sync(h)) return {"sync", path, e};
    } else if (s.kind == tailstate::modify) {
        employee now;
        std::size_t have = 0;
        if (int e = io->readat(h, &now, recsize, s.t.from, have))
            return {"read", path, e};
        // Written since (by another program): nothing is left to finish.
        if (have == recsize && madeof(now, s.t.was, s.t.now) &&
            std::memcmp(&now, &s.t.now, recsize) != 0) {
            if (error err = writeall(h, reinterpret_cast<const char*>(&s.t.now), recsize, s.t.from,
                                     path))
                return err;
            if (int e = io->sync(h)) return {"sync", path, e};
        }
    }
    if (int e = io->truncate(h, end)) return {"cut", path, e, " to its records"};
    if (int e = io->sync(h)) return {"sync", path, e};
    return {};
}

}  // namespace records
