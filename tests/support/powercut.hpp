// A power cut, played above the file calls of the records layer.
//
// The layer passes every call through to the platform's own and keeps, for
// each file and for the directory, what a disk could hold if the power went
// now: a file's bytes as of its last sync and the 512-byte sectors written
// since, and the directory's entries as of its last sync with the changes
// made since, in order. At a chosen call the power goes: from that call on
// every call fails without touching anything, so nothing the program does
// afterwards reaches the disk (it runs on to the end of its input, as a
// machine without power would not, but nothing of that counts). settle()
// then sets the real files to a state a disk could be found in after the
// cut:
//
// - drop: everything unsynced is lost, file data and directory entries alike.
// - torn: a write in flight got a whole number of sectors out, from none to
//   all; each sector written since its file's last sync holds either its new
//   bytes or those it had at that sync; a file that grew keeps its old size or
//   grows over the new sectors that reached the disk in a run from its old
//   end (data goes down before the size that covers it), to the end of the
//   last written one it reaches (a hole sets no size); and of the
//   directory's changes since its last sync the first few, from none to all,
//   are kept (they are journalled in order).
// - sectors: the disk of SQLite's unix layer. Any sector of any write since
//   its file's last sync may have landed or not, in any order, the write in
//   flight included; a file has any size it had since that sync (the size
//   may land before the data it covers), and a grown sector that did not
//   land holds zeros or garbage. The directory is as in torn.
// The choices come from a seed.
//
// It sits on files::native and uses nothing else of the platform, so it plays
// the same cuts over every backend. It knows one directory, the current one,
// which is all the program uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults.hpp"
#include "files.hpp"
#include "records.hpp"

namespace powercut {

enum class mode { drop, torn, sectors };

inline constexpr std::int64_t sector = 512;

class disk {
public:
    // Lays the layer over the records layer's calls, on a directory that
    // holds `start` (name and bytes), all of it on disk.
    explicit disk(const std::map<std::string, std::string>& start) {
        for (const auto& [name, bytes] : start) {
            write(name, bytes);
            int id = fresh();
            nodes[id].now = nodes[id].synced = bytes;
            identify(name, nodes[id]);
            dir.now[name] = dir.synced[name] = id;
        }
        live = this;
        records::faults::layer(&table);
    }
    ~disk() {
        release();
        records::faults::layer(nullptr);
        live = nullptr;
    }
    disk(const disk&) = delete;
    disk& operator=(const disk&) = delete;

    // The power goes at the n-th call from the start (from 1); 0: it never
    // does, and settle() plays a cut after the last call.
    void at(long n, mode m, std::uint64_t seed) {
        downat = n;
        how = m;
        rng.seed(seed);
    }
    long calls() const { return counted; }
    bool down() const { return dead; }

    // What the program sees at name now: its bytes, empty when it is missing.
    std::string now(const std::string& name) const {
        auto i = dir.now.find(name);
        return i == dir.now.end() ? std::string() : nodes[i->second].now;
    }

    // Sets the real directory to what the disk holds after the cut, and
    // returns it, name and bytes. The layer is off from then on.
    std::map<std::string, std::string> settle() {
        dead = true;
        if (downat == 0) inflight();
        release();
        records::faults::layer(nullptr);
        std::map<std::string, int> names = dir.synced;
        if (how != mode::drop) {
            std::size_t keep = pick(dir.since.size() + 1);
            for (std::size_t i = 0; i < keep; ++i) apply(names, dir.since[i]);
        }
        std::set<std::string> known;
        for (const auto& [name, id] : dir.now) known.insert(name);
        for (const auto& [name, id] : dir.synced) known.insert(name);
        for (const auto& op : dir.since) known.insert(op.name), known.insert(op.to);
        known.erase("");
        // A file keeps its identity through a cut: a name still on the file
        // it was on is written over in place, and only the others go.
        for (const auto& name : known) {
            auto i = names.find(name);
            if (i == names.end() || !realis(name, nodes[static_cast<std::size_t>(i->second)]))
                std::filesystem::remove(name);
        }
        std::map<std::string, std::string> out;
        for (const auto& [name, id] : names) {
            out[name] = image(nodes[id]);
            write(name, out[name]);
        }
        return out;
    }

private:
    struct node {
        std::string now;                // as the program sees it
        std::string synced;             // on disk as of the last sync
        std::set<std::int64_t> dirty;   // sectors written since
        std::vector<std::size_t> sizes; // the sizes it had since
        files::fileid real;             // the real file's identity
        bool known = false;             // real is set
    };
    struct dirop {
        std::string name, to;  // a name made (to empty), removed (id -1), or renamed to `to`
        int id;
    };
    struct directory {
        std::map<std::string, int> now, synced;
        std::vector<dirop> since;
    };
    static constexpr int dirid = -1;

    inline static disk* live = nullptr;

    std::vector<node> nodes;
    directory dir;
    std::map<files::handle, int> handles;  // open handle: node, or dirid
    long counted = 0, downat = 0;
    mode how = mode::drop;
    bool dead = false;
    std::mt19937_64 rng;

    static void write(const std::string& name, const std::string& bytes) {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f.flush()) throw std::runtime_error("cannot write " + name);
    }

    static void identify(const std::string& name, node& n) {
        files::handle h = files::none;
        if (files::native.openold(name.c_str(), h)) return;
        n.known = files::native.identity(h, n.real) == 0;
        files::native.close(h);
    }

    // The real file at name is the one that n was made as.
    static bool realis(const std::string& name, const node& n) {
        node now;
        identify(name, now);
        return n.known && now.known && now.real == n.real;
    }

    int fresh() {
        nodes.emplace_back();
        return static_cast<int>(nodes.size()) - 1;
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
    bool coin() { return rng() & 1; }

    static void apply(std::map<std::string, int>& names, const dirop& op) {
        if (!op.to.empty()) {
            names[op.to] = names.at(op.name);
            names.erase(op.name);
        } else if (op.id == dirid) {
            names.erase(op.name);
        } else {
            names[op.name] = op.id;
        }
    }

    static void plain(const char* path) {
        std::string p = path;
        if (p.find_first_of("/\\") != std::string::npos)
            throw std::logic_error("the simulated disk knows only the current directory: " + p);
    }

    void release() {
        for (const auto& [h, id] : handles) files::native.close(h);
        handles.clear();
    }

    node& fileof(files::handle h) {
        auto i = handles.find(h);
        if (i == handles.end() || i->second == dirid) throw std::logic_error("not an open file");
        return nodes[static_cast<std::size_t>(i->second)];
    }

    static void mark(node& n, std::int64_t from, std::int64_t to) {
        for (std::int64_t s = from / sector; s * sector < to; ++s) n.dirty.insert(s);
    }

    static void put(node& n, const void* buf, std::size_t len, std::int64_t at) {
        if (len == 0) return;
        auto end = static_cast<std::size_t>(at) + len;
        if (n.now.size() < end) {
            n.now.resize(end, '\0');
            n.sizes.push_back(end);
        }
        std::memcpy(n.now.data() + at, buf, len);
        mark(n, at, static_cast<std::int64_t>(end));
    }

    // The call in flight when the power goes, if it is a write: in torn
    // mode, the sectors it got out.
    struct pending {
        files::handle h = files::none;
        const void* buf = nullptr;
        std::size_t n = 0;
        std::int64_t at = 0;
    } flying;

    void inflight() {
        if (how == mode::drop || flying.h == files::none) return;
        // Every sector of it is then kept or lost on its own.
        if (how == mode::sectors) return put(fileof(flying.h), flying.buf, flying.n, flying.at);
        std::vector<std::size_t> cuts{0};
        for (std::int64_t b = (flying.at / sector + 1) * sector;
             b < flying.at + static_cast<std::int64_t>(flying.n); b += sector)
            cuts.push_back(static_cast<std::size_t>(b - flying.at));
        cuts.push_back(flying.n);
        put(fileof(flying.h), flying.buf, cuts[pick(cuts.size())], flying.at);
    }

    // Counts a call; false from the one where the power goes.
    bool step() {
        if (dead) return false;
        if (++counted == downat) {
            dead = true;
            inflight();
            return false;
        }
        return true;
    }

    // The file's bytes on the disk after the cut.
    std::string image(const node& n) {
        if (how == mode::drop) return n.synced;
        std::string img = n.synced;
        img.resize(std::max(n.now.size(), n.synced.size()), '\0');
        std::set<std::int64_t> kept;
        for (std::int64_t s : n.dirty) {
            if (!coin()) continue;
            kept.insert(s);
            auto from = static_cast<std::size_t>(s * sector);
            if (from < n.now.size())
                std::memcpy(img.data() + from, n.now.data() + from,
                            std::min<std::size_t>(sector, n.now.size() - from));
        }
        std::size_t size = n.synced.size();
        if (how == mode::sectors) {
            for (std::int64_t s : n.dirty) {
                auto from = static_cast<std::size_t>(s * sector);
                if (kept.count(s) || from + sector <= n.synced.size()) continue;
                bool garbage = coin();
                for (std::size_t i = std::max(from, n.synced.size());
                     i < std::min(img.size(), from + sector); ++i)
                    img[i] = garbage ? static_cast<char>(rng()) : '\0';
            }
            std::size_t k = pick(n.sizes.size() + 1);
            if (k < n.sizes.size()) size = n.sizes[k];
        } else if (n.now.size() <= n.synced.size()) {
            if (coin()) size = n.now.size();
        } else {
            std::size_t grown = n.synced.size();
            for (auto s = static_cast<std::int64_t>(grown) / sector;
                 s * sector < static_cast<std::int64_t>(n.now.size()); ++s) {
                if (!n.dirty.count(s)) continue;
                if (!kept.count(s)) break;
                grown = std::min(n.now.size(), static_cast<std::size_t>((s + 1) * sector));
            }
            if (coin()) size = grown;
        }
        img.resize(std::max(img.size(), size), '\0');
        img.resize(size);
        return img;
    }

    int opened(const char* path, files::handle& h, bool exclusive,
               int (*call)(const char*, files::handle&)) {
        plain(path);
        if (!step()) return files::ioerror;
        if (int e = call(path, h)) return e;
        auto i = dir.now.find(path);
        int id;
        if (i != dir.now.end() && !exclusive) {
            id = i->second;
        } else {
            id = fresh();
            dir.now[path] = id;
            dir.since.push_back({path, "", id});
            nodes[static_cast<std::size_t>(id)].known =
                files::native.identity(h, nodes[static_cast<std::size_t>(id)].real) == 0;
        }
        handles[h] = id;
        return 0;
    }

    // ---- the table --------------------------------------------------------

    static int openrw(const char* path, files::handle& h) {
        return live->opened(path, h, false, files::native.openrw);
    }
    static int openold(const char* path, files::handle& h) {
        return live->opened(path, h, false, files::native.openold);
    }
    static int openread(const char* path, files::handle& h) {
        return live->opened(path, h, false, files::native.openread);
    }
    static int create(const char* path, files::handle& h) {
        return live->opened(path, h, true, files::native.create);
    }
    static int opennolink(const char* path, files::handle& h) {
        return live->opened(path, h, false, files::native.opennolink);
    }
    static int copymode(files::handle from, files::handle to) {
        if (!live->step()) return files::ioerror;
        return files::native.copymode(from, to);
    }
    static int keepowner(files::handle from, files::handle to) {
        if (!live->step()) return files::ioerror;
        return files::native.keepowner(from, to);
    }
    // Attributes are the inode's, put on disk with it, as the mode is.
    static int keepattrs(files::handle from, files::handle to) {
        if (!live->step()) return files::ioerror;
        return files::native.keepattrs(from, to);
    }
    static int mark(files::handle h, bool on) {
        if (!live->step()) return files::ioerror;
        return files::native.mark(h, on);
    }
    static int ours(const char* path, bool& yes) {
        if (!live->step()) return files::ioerror;
        return files::native.ours(path, yes);
    }
    static int links(files::handle h, std::int64_t& n) {
        if (!live->step()) return files::ioerror;
        return files::native.links(h, n);
    }
    static int readat(files::handle h, void* buf, std::size_t n, std::int64_t at, std::size_t& got) {
        if (!live->step()) return files::ioerror;
        int e = files::native.readat(h, buf, n, at, got);
        const std::string& mine = live->fileof(h).now;
        auto from = std::min(mine.size(), static_cast<std::size_t>(at));
        if (!e && (got > mine.size() - from || std::memcmp(buf, mine.data() + from, got) != 0))
            throw std::logic_error("the simulated disk is out of step with the file");
        return e;
    }
    static int writeat(files::handle h, const void* buf, std::size_t n, std::int64_t at,
                       std::size_t& put) {
        live->flying = {h, buf, n, at};
        bool on = live->step();
        live->flying = {};
        if (!on) return files::ioerror;
        int e = files::native.writeat(h, buf, n, at, put);
        if (!e) disk::put(live->fileof(h), buf, put, at);
        return e;
    }
    // A copy in the kernel writes to `to` what `from` holds: to the disk it is
    // a write of those bytes, torn or lost as a write is.
    static int copyrange(files::handle from, std::int64_t at, files::handle to, std::int64_t toat,
                         std::size_t n, std::size_t& done) {
        const std::string& src = live->fileof(from).now;
        auto b = std::min(src.size(), static_cast<std::size_t>(at));
        std::string bytes = src.substr(b, std::min(n, src.size() - b));
        live->flying = {to, bytes.data(), bytes.size(), toat};
        bool on = live->step();
        live->flying = {};
        if (!on) return files::ioerror;
        int e = files::native.copyrange(from, at, to, toat, n, done);
        if (!e) disk::put(live->fileof(to), bytes.data(), done, toat);
        return e;
    }
    static int size(files::handle h, std::int64_t& n) {
        if (!live->step()) return files::ioerror;
        return files::native.size(h, n);
    }
    static int truncate(files::handle h, std::int64_t n) {
        if (!live->step()) return files::ioerror;
        int e = files::native.truncate(h, n);
        if (!e) {
            node& f = live->fileof(h);
            auto old = static_cast<std::int64_t>(f.now.size());
            mark(f, std::min(old, n), std::max(old, n));
            f.now.resize(static_cast<std::size_t>(n), '\0');
            f.sizes.push_back(static_cast<std::size_t>(n));
        }
        return e;
    }
    static int sync(files::handle h) {
        if (!live->step()) return files::ioerror;
        int e = files::native.sync(h);
        if (e) return e;
        auto i = live->handles.find(h);
        if (i != live->handles.end() && i->second == dirid) {
            live->dir.synced = live->dir.now;
            live->dir.since.clear();
        } else {
            node& f = live->fileof(h);
            f.synced = f.now;
            f.dirty.clear();
            f.sizes.clear();
        }
        return 0;
    }
    static int close(files::handle h) {
        // Released in any case, as a failed close releases the handle; but
        // only once, as a handle the program closes again after the cut may
        // be another's by then.
        bool mine = live->handles.erase(h) > 0;
        if (!live->step()) {
            if (mine) files::native.close(h);
            return files::ioerror;
        }
        return files::native.close(h);
    }
    static int opendir(const char* path, files::handle& h) {
        if (std::string(path) != ".") throw std::logic_error("the simulated disk knows only \".\"");
        if (!live->step()) return files::ioerror;
        if (int e = files::native.opendir(path, h)) return e;
        live->handles[h] = dirid;
        return 0;
    }
    static int remove(const char* path) {
        plain(path);
        if (!live->step()) return files::ioerror;
        if (int e = files::native.remove(path)) return e;
        live->dir.now.erase(path);
        live->dir.since.push_back({path, "", dirid});
        return 0;
    }
    static int replace(const char* from, const char* to) {
        return live->renamed(from, to, files::native.replace);
    }
    static int moveover(const char* from, const char* to) {
        return live->renamed(from, to, files::native.moveover);
    }
    int renamed(const char* from, const char* to, int (*call)(const char*, const char*)) {
        plain(from);
        plain(to);
        if (!live->step()) return files::ioerror;
        if (int e = call(from, to)) return e;
        live->dir.now[to] = live->dir.now.at(from);
        live->dir.now.erase(from);
        live->dir.since.push_back({from, to, 0});
        return 0;
    }

    // Locks keep nothing on disk; they pass through.
    static int lock(files::handle h, bool exclusive) {
        if (!live->step()) return files::ioerror;
        return files::native.lock(h, exclusive);
    }
    static int unlock(files::handle h) {
        if (!live->step()) return files::ioerror;
        return files::native.unlock(h);
    }
    static int scanlock(files::handle h, bool exclusive) {
        if (!live->step()) return files::ioerror;
        return files::native.scanlock(h, exclusive);
    }
    static int scanunlock(files::handle h) {
        if (!live->step()) return files::ioerror;
        return files::native.scanunlock(h);
    }
    static int same(files::handle h, const char* path, bool& yes) {
        if (!live->step()) return files::ioerror;
        return files::native.same(h, path, yes);
    }
    static int identity(files::handle h, files::fileid& id) {
        if (!live->step()) return files::ioerror;
        return files::native.identity(h, id);
    }

    // Looking at names and kinds changes nothing.
    static int resolve(const char* path, std::string& target) {
        if (!live->step()) return files::ioerror;
        return files::native.resolve(path, target);
    }
    static int regular(files::handle h, bool& yes) {
        if (!live->step()) return files::ioerror;
        return files::native.regular(h, yes);
    }
    static int stampof(files::handle h, files::stamp& s) {
        if (!live->step()) return files::ioerror;
        return files::native.stampof(h, s);
    }

public:
    static constexpr files::ops table = {
        .openrw = openrw,
        .openread = openread,
        .openold = openold,
        .create = create,
        .opennolink = opennolink,
        .copymode = copymode,
        .keepowner = keepowner,
        .keepattrs = keepattrs,
        .mark = mark,
        .ours = ours,
        .links = links,
        .readat = readat,
        .writeat = writeat,
        .copyrange = copyrange,
        .size = size,
        .truncate = truncate,
        .sync = sync,
        .close = close,
        .opendir = opendir,
        .remove = remove,
        .replace = replace,
        .moveover = moveover,
        .lock = lock,
        .unlock = unlock,
        .scanlock = scanlock,
        .scanunlock = scanunlock,
        .same = same,
        .identity = identity,
        .resolve = resolve,
        .regular = regular,
        .stampof = stampof,
    };
};

}  // namespace powercut
