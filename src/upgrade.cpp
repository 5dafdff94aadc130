// The release before's leftovers, finished (upgrade.hpp).
#include "upgrade.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "employee.hpp"
#include "calls.hpp"
#include "filework.hpp"
#include "pages.hpp"
#include "replacement.hpp"
#include "tail.hpp"

namespace records {

namespace {

constexpr const char* redosuffix = ".redo";

struct entry {
    char magic[8];
    std::int64_t at;
    std::uint64_t volume, file, high;
    employee was, now;
    std::uint64_t check;
};
static_assert(offsetof(entry, was) == 40 && offsetof(entry, check) == 136 && sizeof(entry) == 144);
constexpr char redomagic[8] = {'e', 'm', 'p', ' ', 'r', 'e', 'd', 'o'};

struct mark {
    char magic[8];
    std::uint64_t size;
    std::uint64_t volume, file;
    std::uint64_t check;
};
static_assert(sizeof(mark) == 40);
constexpr char markmagic[8] = {'e', 'm', 'p', ' ', 'c', 'o', 'p', 'y'};

// A handle closed when it goes.
struct owned {
    files::handle h = files::none;
    owned() = default;
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    ~owned() {
        if (h != files::none) besteffort->close(h);
    }
};

// The names that release used beside path's data file: its redo file, and
// the two names a redo copy may be at (the second empty where there is none).
struct oldnames {
    std::string dir, redo, temp, other;
};

error namesof(const std::string& path, oldnames& n) {
    std::string target;
    if (error e = follow(path, target, n.dir)) return e;
    n.redo = target + redosuffix;
    n.temp = target == dataname ? std::string(tempname) : target + tempsuffix;
    if (target == dataname) {
        n.other = std::string(dataname) + tempsuffix;
    } else {
        std::size_t slash = target.rfind('/');
        if (target.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, dataname) == 0)
            n.other = n.dir == "/" ? n.dir + tempname : n.dir + "/" + tempname;
    }
    return {};
}

bool blend(const employee& r, const employee& a, const employee& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (std::size_t i = 0; i < recsize; ++i)
        if (p[i] != x[i] && p[i] != y[i]) return false;
    return true;
}

// The redo file's entry written again where it is whole, for this file and
// its record not written since; then the file is removed.
error redo(files::handle fd, const std::string& path, const oldnames& n, const files::fileid& id,
           bool& changed) {
    owned r;
    if (int e = os->opennolink(n.redo.c_str(), r.h)) {
        r.h = files::none;
        return files::missing(e) || files::denied(e) ? error{} : error{"open", n.redo, e};
    }
    std::int64_t size = 0;
    bool plain = false;
    if (int e = os->size(r.h, size)) return {"stat", n.redo, e};
    if (int e = os->regular(r.h, plain)) return {"stat", n.redo, e};
    if (!plain || size > static_cast<std::int64_t>(sizeof(entry))) return {};  // not that release's
    entry x{};
    std::size_t got = 0;
    if (int e = os->readat(r.h, &x, sizeof x, 0, got)) return {"read", n.redo, e};
    if (got == sizeof x && std::memcmp(x.magic, redomagic, sizeof redomagic) == 0 &&
        x.check == fnv(&x, offsetof(entry, check)) && x.volume == id.volume && x.file == id.file &&
        x.high == id.high && x.at >= 0 && x.at % static_cast<std::int64_t>(recsize) == 0) {
        employee now;
        std::size_t have = 0;
        if (int e = os->readat(fd, &now, recsize, x.at, have)) return {"read", path, e};
        if (have == recsize && blend(now, x.was, x.now) && std::memcmp(&now, &x.now, recsize) != 0) {
            if (error err = writeall(fd, reinterpret_cast<const char*>(&x.now), recsize, x.at, path))
                return err;
            changed = true;
        }
        if (int e = os->sync(fd)) return {"sync", path, e};
    }
    if (int e = os->remove(n.redo.c_str()); e && !files::missing(e)) return {"remove", n.redo, e};
    return syncdir(n.dir.c_str(), n.redo);
}

// A redo copy at temp, marked for this file: its contents copied over the
// data file, which is cut to their size and synced; then it is removed.
error copy(files::handle fd, const std::string& path, const std::string& temp, const std::string& dir,
           const files::fileid& id, bool& changed) {
    owned r;
    if (int e = os->opennolink(temp.c_str(), r.h)) {
        r.h = files::none;
        return files::missing(e) || files::denied(e) ? error{} : error{"open", temp, e};
    }
    std::int64_t total = 0;
    if (int e = os->size(r.h, total)) return {"stat", temp, e};
    if (total < static_cast<std::int64_t>(sizeof(mark))) return {};
    mark m;
    std::size_t got = 0;
    std::int64_t n = total - static_cast<std::int64_t>(sizeof m);
    if (int e = os->readat(r.h, &m, sizeof m, n, got)) return {"read", temp, e};
    if (got != sizeof m || std::memcmp(m.magic, markmagic, sizeof markmagic) != 0 ||
        m.check != fnv(&m, offsetof(mark, check)) || m.size != static_cast<std::uint64_t>(n) ||
        m.volume != id.volume || m.file != id.file)
        return {};  // no copy of this file's: a delete removes it as it does any
    pages::buffer<char> buf = pages::alloc<char>(blockbytes);
    for (std::int64_t done = 0; done < n;) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - done, blockbytes));
        if (int e = os->readat(r.h, buf.get(), want, done, got)) return {"read", temp, e};
        if (got == 0) return {"read", temp, files::ioerror};  // it got shorter
        if (error err = writeall(fd, buf.get(), got, done, path)) return err;
        done += static_cast<std::int64_t>(got);
    }
    changed = true;
    if (int e = os->truncate(fd, n)) return {"cut", path, e, " to its records"};
    if (int e = os->sync(fd)) return {"sync", path, e};
    // The copy is spent: without its mark it can never be finished again.
    if (int e = os->truncate(r.h, n)) return {"cut the mark off", temp, e};
    if (int e = os->sync(r.h)) return {"sync", temp, e};
    if (int e = os->remove(temp.c_str()); e && !files::missing(e)) return {"remove", temp, e};
    return syncdir(dir.c_str(), temp);
}

// Something at name; with `marked`, ending in a mark's magic, so that a
// Temp.dat of this release's never makes a start take the exclusive lock.
bool there(const std::string& name, bool marked) {
    if (name.empty()) return false;
    files::handle h = files::none;
    // For update, as finishold() opens it: a pipe at the name never blocks.
    if (besteffort->opennolink(name.c_str(), h)) return false;
    bool yes = !marked;
    std::int64_t size = 0;
    if (marked && !besteffort->size(h, size) && size >= static_cast<std::int64_t>(sizeof(mark))) {
        mark m;
        std::size_t got = 0;
        yes = !besteffort->readat(h, &m, sizeof m, size - static_cast<std::int64_t>(sizeof m), got) &&
              got == sizeof m && std::memcmp(m.magic, markmagic, sizeof markmagic) == 0;
    }
    besteffort->close(h);
    return yes;
}

}  // namespace

bool hasold(const std::string& path) {
    oldnames n;
    if (namesof(path, n)) return false;
    return there(n.redo, false) || there(n.temp, true) || there(n.other, true);
}

error finishold(files::handle fd, const std::string& path, bool& changed) {
    changed = false;
    oldnames n;
    if (error e = namesof(path, n)) return e;
    files::fileid id;
    if (int e = os->identity(fd, id)) return {"stat", path, e};
    // A copy first: the redo entry, were there one too, is older.
    for (const std::string* temp : {&n.temp, &n.other})
        if (!temp->empty())
            if (error e = copy(fd, path, *temp, n.dir, id, changed)) return e;
    return redo(fd, path, n, id, changed);
}

}  // namespace records
