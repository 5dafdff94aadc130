// Files on POSIX: descriptors, pread and pwrite, copy_file_range, fsync, rename,
// flock.

#include "files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

const int ioerror = EIO;
const int nospace = ENOSPC;
const int badcall = EINVAL;
const int cannot = EOPNOTSUPP;

// A rename takes the name from a file that is open; the handle goes on.
const bool replaceheld = true;

namespace {

int fd(handle h) { return static_cast<int>(h); }

// 0, or errno when r says the call failed.
int check(long r) { return r < 0 ? errno : 0; }

int opened(int r, handle& h) {
    if (r < 0) return errno;
    h = r;
    return 0;
}

int openretry(const char* path, int flags, mode_t mode) {
    int r;
    do r = ::open(path, flags, mode); while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

int openrw(const char* path, handle& h) {
    return opened(openretry(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666), h);
}

int create(const char* path, handle& h) {
    return opened(openretry(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), h);
}

int openold(const char* path, handle& h) {
    return opened(openretry(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0), h);
}

int copymode(handle from, handle to) {
    struct stat st;
    if (::fstat(fd(from), &st) < 0) return errno;
    return check(::fchmod(fd(to), st.st_mode & 07777));
}

// Root may give any owner; another user only a group of theirs, and no
// owner but themselves.
int keepowner(handle from, handle to) {
    struct stat was, now;
    if (::fstat(fd(from), &was) < 0 || ::fstat(fd(to), &now) < 0) return errno;
    if (was.st_uid == now.st_uid && was.st_gid == now.st_gid) return 0;
    return check(::fchown(fd(to), was.st_uid, was.st_gid));
}

int links(handle h, std::int64_t& n) {
    struct stat st;
    if (::fstat(fd(h), &st) < 0) return errno;
    n = static_cast<std::int64_t>(st.st_nlink);
    return 0;
}

int readat(handle h, void* buf, std::size_t n, std::int64_t at, std::size_t& got) {
    ssize_t r;
    do r = ::pread(fd(h), buf, n, static_cast<off_t>(at)); while (r < 0 && errno == EINTR);
    got = r > 0 ? static_cast<std::size_t>(r) : 0;
    return check(r);
}

int writeat(handle h, const void* buf, std::size_t n, std::int64_t at, std::size_t& put) {
    ssize_t r;
    do r = ::pwrite(fd(h), buf, n, static_cast<off_t>(at)); while (r < 0 && errno == EINTR);
    put = r > 0 ? static_cast<std::size_t>(r) : 0;
    return check(r);
}

int copyrange(handle from, std::int64_t at, handle to, std::int64_t to_at, std::size_t n,
              std::size_t& done) {
    auto i = static_cast<off_t>(at), o = static_cast<off_t>(to_at);
    ssize_t r;
    do r = ::copy_file_range(fd(from), &i, fd(to), &o, n, 0); while (r < 0 && errno == EINTR);
    done = r > 0 ? static_cast<std::size_t>(r) : 0;
    return check(r);
}

int size(handle h, std::int64_t& n) {
    struct stat st;
    if (::fstat(fd(h), &st) < 0) return errno;
    n = st.st_size;
    return 0;
}

int truncate(handle h, std::int64_t n) { return check(::ftruncate(fd(h), static_cast<off_t>(n))); }

int sync(handle h) { return check(::fsync(fd(h))); }

// Not retried on EINTR: the descriptor is gone either way.
int close(handle h) { return check(::close(fd(h))); }

int opendir(const char* path, handle& h) {
    return opened(openretry(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0), h);
}

int remove(const char* path) { return check(::unlink(path)); }

int replace(const char* from, const char* to) { return check(::rename(from, to)); }

// flock() locks belong to the open file description, not to the process, so
// closing another descriptor on the file never drops them.
int lock(handle h, bool exclusive) {
    int r;
    do r = ::flock(fd(h), exclusive ? LOCK_EX : LOCK_SH); while (r < 0 && errno == EINTR);
    return check(r);
}

int unlock(handle h) {
    int r;
    do r = ::flock(fd(h), LOCK_UN); while (r < 0 && errno == EINTR);
    return check(r);
}

int same(handle h, const char* path, bool& same) {
    struct stat mine, named;
    if (::fstat(fd(h), &mine) < 0) return errno;
    if (::stat(path, &named) < 0) {
        if (errno != ENOENT) return errno;
        same = false;
        return 0;
    }
    same = mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    return 0;
}

int identity(handle h, fileid& id) {
    struct stat st;
    if (::fstat(fd(h), &st) < 0) return errno;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

int resolve(const char* path, std::string& target) {
    struct stat st;
    if (::lstat(path, &st) < 0) return errno;
    if (!S_ISLNK(st.st_mode)) {
        target = path;
        return 0;
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
    if (!real) return errno;
    target = real.get();
    return 0;
}

int regular(handle h, bool& yes) {
    struct stat st;
    if (::fstat(fd(h), &st) < 0) return errno;
    yes = S_ISREG(st.st_mode);
    return 0;
}

bool missing(int code) { return code == ENOENT; }

// ELOOP: openold() found a symbolic link at the name.
bool denied(int code) { return code == EPERM || code == EACCES || code == ELOOP; }

// A rename over a file held open is refused only by some network file
// systems, and then so.
bool busy(int code) { return code == EBUSY || code == ETXTBSY; }

// What copy_file_range says when the kernel has no such call (ENOSYS), the
// two files are on different file systems (EXDEV, before Linux 5.3 and
// between some kinds since), or the file system or file kind has no way to
// copy in the kernel (EOPNOTSUPP, EINVAL).
bool unsupported(int code) {
    return code == ENOSYS || code == EXDEV || code == EOPNOTSUPP || code == EINVAL;
}

bool nolocks(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS; }

std::string text(int code) { return std::strerror(code); }

void dropnow(const char* path) { ::unlink(path); }

// A blocked SIGTSTP stays pending, and stops the process, through its
// handler or not, once it is unblocked.
void holdstops(bool on) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    ::sigprocmask(on ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

}  // namespace files
