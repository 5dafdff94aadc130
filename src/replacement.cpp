// The delete's replacement (replacement.hpp).
#include "replacement.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "calls.hpp"
#include "filework.hpp"
#include "locks.hpp"
#include "tail.hpp"

namespace records {

static_assert(replacement::room == blockbytes);

namespace {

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

// The longest file name most file systems take; a derived name that would
// be longer keeps the start of the data file's name and a hash of all of it.
constexpr std::size_t namemost = 255;

// The replacement file of the data file that path leads to (target, in
// dir), named after that file's own name there, so that it is the same
// however the data file is reached (a link, -f, EMP_FILE, any spelling) and
// two data files never share one: Temp.dat beside a file named EMP.DAT,
// "<name>.Temp.dat" beside any other.
error tempfor(const std::string& path, std::string& target, std::string& dir, std::string& temp,
              const files::ops* via = os) {
    if (error e = follow(path, target, dir, via)) return e;
    std::size_t slash = target.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (files::samename(std::string_view(target).substr(base), dataname)) {
        temp = target.substr(0, base) + tempname;
        return {};
    }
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

}  // namespace

void droptemp() {
    if (const char* p = templive.exchange(nullptr)) files::dropnow(p);
}

// Under the data file's exclusive lock no other pass builds its replacement
// file: one with the mark on it was left by a pass that was killed. Nothing
// here is a failure of the pass: what cannot be looked at or removed stays
// for the next one (and the next delete takes the name all the same).
void sweep(const std::string& path) {
    std::string target, dir, temp;
    bool left = false;
    if (tempfor(path, target, dir, temp, besteffort) || besteffort->ours(temp.c_str(), left) || !left) return;
    besteffort->remove(temp.c_str());
}

replacement::~replacement() { abandon(); }

void replacement::check() const {
    assert(fd == files::none || here == files::none);
    assert((fd == files::none && here == files::none) || buf);
    assert(fd == files::none || templive.load() == temp.c_str() || templive.load() == nullptr);
    assert(here == files::none || written <= w.from + w.most);
    assert(!refused || (fd == files::none && here == files::none));
    assert(lead + used <= room);
}

void replacement::abandon() {
    checking c{*this};
    if (here != files::none) {
        // Cut back to what the file held; where that fails, the next pass
        // cuts the tail, which says the old records hold.
        droprewrite(here, w);
        here = files::none;
        return;
    }
    if (fd == files::none) return;
    // Taken back from the interrupt handler only once it is gone: an end
    // from outside before then still finds it to remove.
    besteffort->close(fd);
    fd = files::none;
    besteffort->remove(temp.c_str());
    reclaimtemp();
}

// A file that is not a plain one (a device, a pipe) is never replaced, and
// is not scanned for a delete either.
error replacement::hold(datafile& from) {
    name = from.name();
    if (error err = from.lock(datafile::lockmode::exclusive)) return err;
    bool plain = false;
    if (int e = os->regular(from.file(), plain)) return {"stat", name, e};
    if (!plain) return {error::refused, name, " is not a regular file; it is never replaced"};
    return {};
}

error replacement::begin(datafile& from, std::int64_t prefix,
                         const std::function<std::int64_t()>& bytes) {
    checking c{*this};
    if (error err = hold(from)) return err;
    if (error err = tempfor(from.name(), target, dir, temp)) return err;
    bool instead = false;
    if (error err = makefile(from, instead)) return err;
    if (!instead) {
        if (error err = keepaccess(from, instead)) return err;
    }
    if (instead) return beginhere(from, prefix, bytes);
    buf = pages::alloc<char>(room);
    lead = used = 0;
    written = 0;
    shift = 0;
    if (error err = copy(from.file(), prefix)) {
        abandon();
        return err;
    }
    lead = static_cast<std::size_t>(written % pages::size);
    return {};
}

// Whatever stands at the name goes first: under the data file's lock it can
// only be a leftover of a pass on this file that was cut short. The new file
// is created exclusively, so a link planted there is never followed, and
// locked at once, so that a process that opens it once it has the name waits
// until this pass is over. What this process may not take away from there (a
// directory, another user's file in a sticky directory) stands in the way of
// the rename only: `instead` says that the file is rewritten in place, and
// nothing is made.
error replacement::makefile(datafile& from, bool& instead) {
    instead = false;
    templive = temp.c_str();
    if (int e = os->remove(temp.c_str()); e && !files::missing(e)) {
        reclaimtemp();
        instead = files::inway(e);
        return instead ? error{} : error{"remove", temp, e};
    }
    reclaimtemp();
    // A rename would split the file from its other names, or it was refused
    // on the last try, the file held open.
    std::int64_t names = 1;
    if (int e = os->links(from.file(), names)) return {"stat", name, e};
    instead = names > 1 || from.heldopen();
    if (instead) return {};
    templive = temp.c_str();
    if (int e = os->create(temp.c_str(), fd)) {
        fd = files::none;
        reclaimtemp();
        instead = files::inway(e);
        return instead ? error{} : error{"create", temp, e};
    }
    if (int e = lockon(fd, true)) {
        abandon();
        return {"lock", temp, e};
    }
    // Where it cannot be marked, a kill leaves it to the next delete.
    marked = besteffort->mark(fd, true) == 0;
    return {};
}

// The new file given the old one's owner and group, then its attributes,
// ACLs and flags, then its mode (a change of owner may clear set-id bits,
// and an ACL sets the group's). Where it cannot have them all, it would
// change who may use the data file, or what it carries: it goes, and
// `instead` says that the file is rewritten in place. Until then it is this
// user's alone (created 0600), and it takes the name only once it has them.
error replacement::keepaccess(datafile& from, bool& instead) {
    int owner = os->keepowner(from.file(), fd);
    if (owner) {
        abandon();
        instead = files::denied(owner);
        return instead ? error{} : error{"set owner of", temp, owner};
    }
    if (int e = os->keepattrs(from.file(), fd)) {
        abandon();
        instead = files::denied(e);
        return instead ? error{} : error{"set the attributes of", temp, e};
    }
    if (int e = os->copymode(from.file(), fd)) {
        abandon();
        return {"set mode of", temp, e};
    }
    return {};
}

// The rewrite in place begins: its head at the records' end, then a trailer
// that says the old records hold past room for `most` bytes of new records,
// each synced (tail.hpp); the new records then go into that room. The
// records before `prefix` stay where they are.
error replacement::beginhere(datafile& from, std::int64_t prefix,
                             const std::function<std::int64_t()>& bytes) {
    std::int64_t size = 0;
    if (int e = os->size(from.file(), size)) return {"stat", name, e};
    std::int64_t recend = recordsend(size);
    std::int64_t most = bytes ? bytes() : recend - prefix;
    if (most < 0) return {error::refused, name, ": the new records could not be counted for a rewrite in place"};
    // Listings under way are waited for first; the records they wait to
    // read may have changed meanwhile, so the pass is made afresh.
    if (error err = from.holdscanners(waited)) return err;
    if (waited) return {error::changed, name, " was being listed; the pass is made again"};
    from.owntail(recend);
    here = from.file();
    if (error err = beginrewrite(here, name, recend, prefix, most, w)) {
        abandon();
        return err;
    }
    buf = pages::alloc<char>(room);
    used = 0;
    written = prefix;
    shift = w.payload - prefix;
    lead = static_cast<std::size_t>((shift + written) % pages::size);
    return {};
}

// The first n bytes of `from`, at the same offsets: in the kernel, until it
// says it cannot, then the rest through memory.
error replacement::copy(files::handle from, std::int64_t n) {
    while (written < n) {
        std::size_t done = 0;
        int e = os->copyrange(from, written, fd, written, static_cast<std::size_t>(n - written), done);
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
        if (int e = os->readat(from, at, want, written, got))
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
    if (here != files::none && written + static_cast<std::int64_t>(used) > w.from + w.most)
        return {error::changed, name, ": more new records than there was room kept for; the input changed as it was read"};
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
    checking c{*this};
    done = false;
    refused = false;
    if (here != files::none) return inplace(f, done);
    error err = flush();
    if (!err) {
        if (int e = os->sync(fd)) err = {"sync", temp, e};
    }
    // The mark goes just before the name is taken, so that EMP.DAT never
    // carries it; the directory's sync after the rename puts that on disk
    // with the name.
    if (!err && marked) {
        if (int e = os->mark(fd, false)) err = {"set the attributes of", temp, e};
    }
    if (!err) err = rename(f);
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
    return syncdir(dir.c_str(), target);
}

// The rename that replaces a file held open is made with EMP.DAT's handle
// and lock kept, so that no other process can take the lock and write to
// the file being replaced. Where the system has only a rename that an open
// file stands in the way of, the old one is let go of first, and its lock
// with it; the exclusive lock is Temp.dat's from here on. Another process
// that takes EMP.DAT's lock meanwhile holds the file open, and the rename
// fails. Then the pass is made again and rewrites in place.
error replacement::rename(datafile& f) {
    int e = os->replace(temp.c_str(), target.c_str());
    if (files::unsupported(e)) {
        f.handover();
        e = os->moveover(temp.c_str(), target.c_str());
    }
    if (!e) return {};
    refused = files::heldopen(e);
    f.renamefailed(refused);
    return {"rename", temp, e, "", target};
}

// The rewrite in place made: the new records synced past the head, then a
// trailer added to say they are all there, synced, from which on a
// crash or a power cut leaves a tail that the next pass finishes; then they
// are copied to their places and the file cut to its new end.
error replacement::inplace(datafile& f, bool& done) {
    error err = flush();
    tailstate s;
    if (!err) err = readyrewrite(here, name, w, written - w.from, s);
    if (err) {
        abandon();
        return err;
    }
    // From here on the pass is made: what it does not finish, the next one
    // does.
    done = true;
    f.forgetrefusal();
    bool moved = false;
    err = mend(here, name, s, moved);
    here = files::none;
    f.adopt(files::none, !err);
    return err;
}

}  // namespace records
