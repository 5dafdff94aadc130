#include "records.hpp"

#include <csignal>
#include <cstring>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace records {

// ---- failure points ------------------------------------------------------
//
// Every call below that touches a file goes through one of these, so a test
// can make any one of them fail.

namespace {

long countdown = 0;
long counted = 0;

bool injected() {
    ++counted;
    if (countdown > 0 && --countdown == 0) {
        errno = EIO;
        return true;
    }
    return false;
}

int sysopen(const char* path, int flags, mode_t mode = 0) {
    if (injected()) return -1;
    int fd;
    do fd = ::open(path, flags, mode); while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t syspread(int fd, void* b, std::size_t n, off_t at) {
    if (injected()) return -1;
    ssize_t r;
    do r = ::pread(fd, b, n, at); while (r < 0 && errno == EINTR);
    return r;
}

ssize_t syspwrite(int fd, const void* b, std::size_t n, off_t at) {
    if (injected()) return -1;
    ssize_t r;
    do r = ::pwrite(fd, b, n, at); while (r < 0 && errno == EINTR);
    return r;
}

int sysfsync(int fd) { return injected() ? -1 : ::fsync(fd); }
int sysclose(int fd) {
    if (injected()) {
        ::close(fd);  // a failed close still releases the descriptor
        return -1;
    }
    return ::close(fd);
}
int sysfstat(int fd, struct stat* st) { return injected() ? -1 : ::fstat(fd, st); }
int sysftruncate(int fd, off_t n) { return injected() ? -1 : ::ftruncate(fd, n); }
int sysfchmod(int fd, mode_t m) { return injected() ? -1 : ::fchmod(fd, m); }
int sysunlink(const char* p) { return injected() ? -1 : ::unlink(p); }
int sysrename(const char* a, const char* b) { return injected() ? -1 : ::rename(a, b); }

error fail(const char* what) { return {what, errno}; }

// Writes all n bytes at offset at; `done` counts the bytes that got there.
error writeall(int fd, const char* b, std::size_t n, std::int64_t at, const char* what,
               std::size_t& done) {
    done = 0;
    while (done < n) {
        ssize_t w = syspwrite(fd, b + done, n - done, at + static_cast<std::int64_t>(done));
        if (w < 0) return fail(what);
        if (w == 0) return {what, ENOSPC};
        done += static_cast<std::size_t>(w);
    }
    return {};
}

error writeall(int fd, const char* b, std::size_t n, std::int64_t at, const char* what) {
    std::size_t done;
    return writeall(fd, b, n, at, what, done);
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
}  // namespace faults

void droptemp() {
    if (templive) ::unlink(tempname);
}

// ---- the record ----------------------------------------------------------

std::string error::text() const {
    return std::string(what ? what : "?") + ": " + std::strerror(code);
}

// ---- the data file -------------------------------------------------------

datafile::datafile(int f) : fd(f), buf(new employee[batch]) {}

datafile::~datafile() { drop(); }

void datafile::drop() {
    if (fd >= 0) ::close(fd);  // only on paths that have already failed
    fd = -1;
}

std::unique_ptr<datafile> datafile::open(error& err) {
    // The same as opening for update, or else creating empty, but it never
    // truncates a file that appears in between.
    int fd = sysopen(dataname, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = fail("open EMP.DAT");
        return nullptr;
    }
    return std::unique_ptr<datafile>(new datafile(fd));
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
    ssize_t n = syspread(fd, buf.get(), batch * recsize, bufpos);
    if (n < 0) scanerr = fail("read EMP.DAT");
    if (n > 0) have = static_cast<std::size_t>(n) / recsize;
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
        struct stat st;
        if (sysfstat(fd, &st) < 0) return fail("stat EMP.DAT");
        end = st.st_size / static_cast<std::int64_t>(recsize) * recsize;
    }
    tail = -1;
    dirty = true;
    std::size_t done;
    error err = writeall(fd, reinterpret_cast<const char*>(&e), recsize, end, "write EMP.DAT", done);
    if (err && done > 0) sysftruncate(fd, end);
    if (!err) tail = end + static_cast<std::int64_t>(recsize);
    return err;
}

error datafile::overwrite(const employee& e) {
    if (last < 0 || at == 0) return {"write EMP.DAT", EINVAL};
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
    // A failure is told once, for the writes it was asked about: the system
    // may already have dropped them, so asking again proves nothing.
    dirty = false;
    if (sysfsync(fd) < 0) return fail("sync EMP.DAT");
    return {};
}

error datafile::close() {
    int r = sysclose(fd);
    fd = -1;
    if (r < 0) return fail("close EMP.DAT");
    return {};
}

std::int64_t datafile::size() const {
    struct stat st;
    if (::fstat(fd, &st) < 0) return -1;
    return st.st_size;
}

// ---- the replacement file of a delete pass -------------------------------

replacement::~replacement() { abandon(); }

void replacement::abandon() {
    if (fd < 0) return;
    ::close(fd);
    ::unlink(tempname);
    fd = -1;
    templive = 0;
}

error replacement::begin(const datafile& from) {
    struct stat st;
    if (sysfstat(from.fd, &st) < 0) return fail("stat EMP.DAT");
    // Whatever stands at Temp.dat goes first, and the new file is created
    // exclusively: a link planted there is never followed.
    templive = 1;
    if (sysunlink(tempname) < 0 && errno != ENOENT) {
        templive = 0;
        return fail("remove Temp.dat");
    }
    fd = sysopen(tempname, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        templive = 0;
        return fail("create Temp.dat");
    }
    if (sysfchmod(fd, st.st_mode & 07777) < 0) {
        error err = fail("set mode of Temp.dat");
        abandon();
        return err;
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

error replacement::commit(datafile& f, bool& done) {
    done = false;
    error err = flush();
    if (!err && sysfsync(fd) < 0) err = fail("sync Temp.dat");
    if (!err && sysrename(tempname, dataname) < 0) err = fail("rename Temp.dat to EMP.DAT");
    if (err) {
        abandon();
        return err;
    }
    templive = 0;
    done = true;

    // The old file is unlinked now; only its handle is left to let go of.
    ::close(f.fd);
    f.fd = fd;
    fd = -1;
    f.rewind();
    f.dirty = false;  // synced above

    // The rename lasts only once the directory is on disk.
    int dir = sysopen(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open directory");
    if (sysfsync(dir) < 0) err = fail("sync directory");
    ::close(dir);
    return err;
}

}  // namespace records
