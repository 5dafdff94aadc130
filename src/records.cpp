#include "records.hpp"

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
long counted = 0;
const files::ops* io = &files::native;

// The injected failure's code, or 0 to make the real call.
int injected() {
    ++counted;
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
        if (int e = point([&] {
                return io->writeat(h, b + done, n - done, at + static_cast<std::int64_t>(done), w);
            }))
            return {what, e};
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
static_assert(batch * recsize % 4096 == 0);

// Set while Temp.dat is being built; read by droptemp() in a signal handler.
volatile std::sig_atomic_t templive = 0;

}  // namespace

namespace faults {
void arm(long n) {
    countdown = n;
    counted = 0;
}
long calls() { return counted; }
void layer(const files::ops* o) { io = o ? o : &files::native; }
}  // namespace faults

void droptemp() {
    if (templive) files::dropnow(tempname);
}

// ---- the record ----------------------------------------------------------

std::string error::text() const { return std::string(what ? what : "?") + ": " + files::text(code); }

// ---- the data file -------------------------------------------------------

datafile::datafile(files::handle h) : fd(h), buf(new employee[batch]) {}

datafile::~datafile() { drop(); }

void datafile::drop() {
    if (fd != files::none) io->close(fd);  // only on paths that have already failed
    fd = files::none;
}

std::unique_ptr<datafile> datafile::open(error& err) {
    // The same as opening for update, or else creating empty, but it never
    // truncates a file that appears in between.
    files::handle h = files::none;
    if (int e = point([&] { return io->openrw(dataname, h); })) {
        err = {"open EMP.DAT", e};
        return nullptr;
    }
    return std::unique_ptr<datafile>(new datafile(h));
}

void datafile::rewind() {
    have = at = 0;
    bufpos = 0;
    last = -1;
    ended = false;
    scanerr = {};
    tail = -1;
}

bool datafile::refill() {
    if (ended) return false;
    bufpos += static_cast<std::int64_t>(have * recsize);
    have = at = 0;
    std::size_t n = 0;
    if (int e = point([&] { return io->readat(fd, buf.get(), batch * recsize, bufpos, n); }))
        scanerr = {"read EMP.DAT", e};
    have = n / recsize;
    if (have == 0) {
        ended = true;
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
    std::int64_t end = tail;
    if (end < 0) {
        std::int64_t n = 0;
        if (int c = point([&] { return io->size(fd, n); })) return {"stat EMP.DAT", c};
        end = n / static_cast<std::int64_t>(recsize) * recsize;
    }
    tail = -1;
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, "write EMP.DAT", done);
    if (err && done > 0) point([&] { return io->truncate(fd, end); });
    if (!err) tail = end + static_cast<std::int64_t>(recsize);
    return err;
}

error datafile::overwrite(const employee& e) {
    if (last < 0 || at == 0) return {"write EMP.DAT", files::badcall};
    employee* old = &buf[at - 1];
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, last, "write EMP.DAT", done);
    if (err) {
        if (done > 0)
            writeall(fd, reinterpret_cast<const char*>(old), recsize, last, "write EMP.DAT");
        return err;
    }
    *old = e;
    return {};
}

error datafile::sync() {
    if (!dirty) return {};
    if (int e = point([&] { return io->sync(fd); })) return {"sync EMP.DAT", e};
    dirty = false;
    return {};
}

error datafile::close() {
    int e = xclose(fd);
    fd = files::none;
    if (e) return {"close EMP.DAT", e};
    return {};
}

std::int64_t datafile::size() const {
    std::int64_t n = 0;
    return io->size(fd, n) ? -1 : n;
}

// ---- the replacement file of a delete pass -------------------------------

replacement::~replacement() { abandon(); }

void replacement::abandon() {
    if (fd == files::none) return;
    io->close(fd);
    io->remove(tempname);
    fd = files::none;
    templive = 0;
}

error replacement::begin(const datafile& from) {
    // Whatever stands at Temp.dat goes first, and the new file is created
    // exclusively: a link planted there is never followed.
    templive = 1;
    if (int e = point([] { return io->remove(tempname); }); e && !files::missing(e)) {
        templive = 0;
        return {"remove Temp.dat", e};
    }
    if (int e = point([&] { return io->create(tempname, fd); })) {
        fd = files::none;
        templive = 0;
        return {"create Temp.dat", e};
    }
    if (int e = point([&] { return io->copymode(from.fd, fd); })) {
        abandon();
        return {"set mode of Temp.dat", e};
    }
    buf.reset(new char[batch * recsize]);
    used = 0;
    written = 0;
    return {};
}

error replacement::put(const employee& e) {
    if (used == batch * recsize) {
        if (error err = flush()) return err;
    }
    std::memcpy(buf.get() + used, &e, recsize);
    used += recsize;
    return {};
}

error replacement::flush() {
    error err = writeall(fd, buf.get(), used, written, "write Temp.dat");
    if (err) return err;
    written += static_cast<std::int64_t>(used);
    used = 0;
    return {};
}

// EMP.DAT again for f, after a rename that failed; a failure to open it
// leaves f without a handle, and every later call on it fails and says so.
void replacement::reopen(datafile& f) {
    files::handle h = files::none;
    if (point([&] { return io->openrw(dataname, h); })) h = files::none;
    f.fd = h;
    f.rewind();
}

error replacement::commit(datafile& f, bool& done) {
    done = false;
    error err = flush();
    if (!err) {
        if (int e = point([&] { return io->sync(fd); })) err = {"sync Temp.dat", e};
    }
    if (!err) {
        // Where an open file cannot be replaced, the old one is let go of
        // first, and taken up again if the rename fails.
        if (!files::replaceheld) {
            io->close(f.fd);
            f.fd = files::none;
        }
        if (int e = point([] { return io->replace(tempname, dataname); })) {
            err = {"rename Temp.dat to EMP.DAT", e};
            if (f.fd == files::none) reopen(f);
        }
    }
    if (err) {
        abandon();
        return err;
    }
    templive = 0;
    done = true;

    // The old file has lost its name now; only its handle is left to let go of.
    if (f.fd != files::none) io->close(f.fd);
    f.fd = fd;
    fd = files::none;
    f.rewind();
    f.dirty = false;  // synced above

    // The rename lasts only once the directory is on disk.
    files::handle dir = files::none;
    if (int e = point([&] { return io->opendir(".", dir); })) return {"open directory", e};
    if (int e = point([&] { return io->sync(dir); })) err = {"sync directory", e};
    io->close(dir);
    return err;
}

}  // namespace records
