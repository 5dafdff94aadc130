// Files on POSIX: descriptors, pread and pwrite, copy_file_range, fsync, rename,
// flock, and fcntl locks on a byte range for the scan lock.
//
// Where this system lacks a call beyond POSIX.1-2008 (posixcalls.hpp, written
// by the build, says which it has), a POSIX way stands in: see the helpers
// below.

#include "files.hpp"
#include "posixcalls.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if EMP_HAVE_XATTR
#include <sys/xattr.h>
#endif
#if EMP_HAVE_FS_IOC_GETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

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

// copy_file_range where the system has it; elsewhere it says that it cannot
// (ENOSYS), and the records layer copies through memory.
ssize_t kernelcopy(int from, off_t* at, int to, off_t* to_at, std::size_t n) {
#if EMP_HAVE_COPY_FILE_RANGE
    return ::copy_file_range(from, at, to, to_at, n, 0);
#else
    (void)from, (void)at, (void)to, (void)to_at, (void)n;
    errno = ENOSYS;
    return -1;
#endif
}

// On macOS fsync hands the data to the drive, which may keep it in its cache
// through a power cut; F_FULLFSYNC has the drive write it out. A file system
// that cannot do that (some network and FUSE ones) refuses it, and gets an
// fsync instead. A real failure is told as it is: an fsync after it could
// report success for data that was already dropped.
int flush(int d) {
#if EMP_HAVE_F_FULLFSYNC
    if (::fcntl(d, F_FULLFSYNC) == 0) return 0;
    int e = errno;
    if (e != ENOTSUP && e != EOPNOTSUPP && e != EINVAL && e != ENOTTY && e != ENOSYS) return -1;
#endif
    return ::fsync(d);
}

// flock where the system has it: the lock belongs to the open file. Else an
// fcntl lock on every byte but the scan lock's, which belongs to the process
// and goes when any of its descriptors on the file is closed; this program
// holds one descriptor on a file at a time, so the two behave alike for it.
enum class hold { shared, exclusive, none };

// The scan lock's byte, far past any record; lock()'s fcntl lock stops
// short of it. flock has no ranges: the scan lock is an fcntl lock of the
// open file (OFD) where the system has them, which never meets flock's,
// else one of the process, as above.
constexpr off_t scanbyte = off_t{1} << 62;

int rangecall(int d, hold how, off_t start, off_t length) {
    struct flock l = {};
    l.l_type = how == hold::exclusive ? F_WRLCK : how == hold::shared ? F_RDLCK : F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
#if EMP_HAVE_F_OFD_SETLK
    if (start == scanbyte) return ::fcntl(d, F_OFD_SETLK, &l);
#endif
    return ::fcntl(d, F_SETLK, &l);
}

// Never waits: a lock held elsewhere fails at once (busy() accepts the code),
// and the records layer waits in its own way, one it can tell and end.
int lockcall(int d, hold how) {
#if EMP_HAVE_FLOCK
    return ::flock(d, how == hold::exclusive ? LOCK_EX | LOCK_NB
                      : how == hold::shared  ? LOCK_SH | LOCK_NB
                                             : LOCK_UN);
#else
    return rangecall(d, how, 0, scanbyte);
#endif
}

}  // namespace

int openrw(const char* path, handle& h) {
    return opened(openretry(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666), h);
}

int openread(const char* path, handle& h) {
    return opened(openretry(path, O_RDONLY | O_CLOEXEC, 0), h);
}

int openold(const char* path, handle& h) {
    return opened(openretry(path, O_RDWR | O_CLOEXEC, 0), h);
}

int create(const char* path, handle& h) {
    return opened(openretry(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), h);
}

int opennolink(const char* path, handle& h) {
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

namespace {

#if EMP_HAVE_XATTR || EMP_HAVE_FS_IOC_GETFLAGS
// What stands in the way of giving a new file what the old one has: the
// call's own code where denied() takes it, else EPERM, so that the records
// layer rewrites in place; a failure of the disk is told as it is.
int notgiven(int e) { return denied(e) || e == EIO ? e : EPERM; }
#endif

#if EMP_HAVE_XATTR
// The name of the mark: a file of another program's never has it.
constexpr const char* markname = "user.emp.replacement";

// The attribute names of d's file, each ended by a zero byte; none where the
// file system keeps none.
int attrnames(int d, std::string& names) {
    for (;;) {
        ssize_t n = ::flistxattr(d, nullptr, 0);
        if (n < 0) return errno == ENOTSUP ? 0 : errno;
        names.assign(static_cast<std::size_t>(n), '\0');
        n = ::flistxattr(d, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;  // it grew in between
    }
}

// name's value on d's file; `has` false where it has none.
int attrvalue(int d, const char* name, std::string& value, bool& has) {
    has = false;
    for (;;) {
        ssize_t n = ::fgetxattr(d, name, nullptr, 0);
        if (n < 0) return errno == ENODATA ? 0 : errno;
        value.assign(static_cast<std::size_t>(n), '\0');
        n = ::fgetxattr(d, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            has = true;
            return 0;
        }
        if (errno == ENODATA) return 0;
        if (errno != ERANGE) return errno;
    }
}

std::vector<std::string> split(const std::string& names) {
    std::vector<std::string> all;
    for (std::size_t at = 0; at < names.size();) {
        std::size_t end = names.find('\0', at);
        if (end == std::string::npos) end = names.size();
        if (end > at) all.emplace_back(names, at, end - at);
        at = end + 1;
    }
    return all;
}

// The ACLs last: one that takes the owner's write away would stop the
// other attributes from being set.
bool acl(const std::string& name) { return name.rfind("system.posix_acl_", 0) == 0; }

// The attributes, ACLs among them (the kernel's own system.posix_acl_access
// and system.posix_acl_default, copied as they are, so that every entry and
// the mask are kept byte for byte); those the process may not see (trusted.*
// but for root) it cannot carry either.
int copyattrs(int from, int to) {
    std::string had, has;
    if (int e = attrnames(from, had)) return e;
    if (int e = attrnames(to, has)) return e;
    std::vector<std::string> want = split(had), now = split(has);
    auto in = [](const std::vector<std::string>& v, const std::string& n) {
        for (const std::string& x : v)
            if (x == n) return true;
        return false;
    };
    for (const std::string& n : now) {
        if (n == markname || in(want, n)) continue;
        if (::fremovexattr(to, n.c_str()) < 0 && errno != ENODATA) return notgiven(errno);
    }
    for (bool acls : {false, true}) {
        for (const std::string& n : want) {
            if (n == markname || acl(n) != acls) continue;
            std::string v, w;
            bool there = false, here = false;
            if (int e = attrvalue(from, n.c_str(), v, there)) return e;
            if (!there) continue;  // gone in between
            if (int e = attrvalue(to, n.c_str(), w, here)) return e;
            if (here && v == w) continue;
            if (::fsetxattr(to, n.c_str(), v.data(), v.size(), 0) < 0) return notgiven(errno);
        }
    }
    return 0;
}
#endif

#if EMP_HAVE_FS_IOC_GETFLAGS
// The flags chattr sets on a file (not the directories' own); immutable and
// append-only ones are never given to a file still to be written.
constexpr long flagmask = (FS_FL_USER_MODIFIABLE | FS_NOCOW_FL) & ~(FS_DIRSYNC_FL | FS_TOPDIR_FL);

// 0 with no flags where the file system keeps none.
int flagsof(int d, long& f) {
    int v = 0;
    f = 0;
    if (::ioctl(d, FS_IOC_GETFLAGS, &v) == 0) {
        f = v;
        return 0;
    }
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? 0 : errno;
}

int copyflags(int from, int to) {
    long had = 0, has = 0;
    if (int e = flagsof(from, had)) return e;
    if (int e = flagsof(to, has)) return e;
    if ((had & flagmask) == (has & flagmask)) return 0;
    if (had & (FS_IMMUTABLE_FL | FS_APPEND_FL)) return EPERM;
    int v = static_cast<int>((has & ~flagmask) | (had & flagmask));
    if (::ioctl(to, FS_IOC_SETFLAGS, &v) < 0) return notgiven(errno);
    // A file system may take some flags and drop others without a word.
    if (int e = flagsof(to, has)) return e;
    return (had & flagmask) == (has & flagmask) ? 0 : EPERM;
}
#endif

}  // namespace

int keepattrs(handle from, handle to) {
    (void)from, (void)to;
#if EMP_HAVE_XATTR
    if (int e = copyattrs(fd(from), fd(to))) return e;
#endif
#if EMP_HAVE_FS_IOC_GETFLAGS
    if (int e = copyflags(fd(from), fd(to))) return e;
#endif
    return 0;
}

int mark(handle h, bool on) {
#if EMP_HAVE_XATTR
    int r = on ? ::fsetxattr(fd(h), markname, "1", 1, 0) : ::fremovexattr(fd(h), markname);
    if (r == 0 || (!on && errno == ENODATA)) return 0;
    return errno == ENOTSUP ? cannot : errno;
#else
    (void)h, (void)on;
    return cannot;
#endif
}

int ours(const char* path, bool& yes) {
    yes = false;
#if EMP_HAVE_XATTR
    char v[2];
    // ERANGE: there, with a longer value.
    if (::lgetxattr(path, markname, v, sizeof v) >= 0 || errno == ERANGE) {
        yes = true;
        return 0;
    }
    // None, nothing at the name, or a link (which takes no user attributes).
    int e = errno;
    return e == ENODATA || e == ENOTSUP || e == ENOENT || e == ENOTDIR || e == EPERM ? 0 : e;
#else
    (void)path;
    return 0;
#endif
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
    do r = kernelcopy(fd(from), &i, fd(to), &o, n); while (r < 0 && errno == EINTR);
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

int sync(handle h) { return check(flush(fd(h))); }

// Not retried on EINTR: the descriptor is gone either way.
int close(handle h) { return check(::close(fd(h))); }

int opendir(const char* path, handle& h) {
    return opened(openretry(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0), h);
}

bool samename(std::string_view a, std::string_view b) { return a == b; }

int remove(const char* path) { return check(::unlink(path)); }

int replace(const char* from, const char* to) { return check(::rename(from, to)); }

// rename() replaces a file however many hold it open.
int moveover(const char* from, const char* to) { return check(::rename(from, to)); }

// flock() locks belong to the open file description, not to the process, so
// closing another descriptor on the file never drops them.
int lock(handle h, bool exclusive) {
    hold how = exclusive ? hold::exclusive : hold::shared;
    int r;
    do r = lockcall(fd(h), how); while (r < 0 && errno == EINTR);
    return check(r);
}

int unlock(handle h) {
    int r;
    do r = lockcall(fd(h), hold::none); while (r < 0 && errno == EINTR);
    return check(r);
}

// An fcntl lock in the way may be told as EACCES, which busy() takes only
// where lock() is one too.
int scanlock(handle h, bool exclusive) {
    hold how = exclusive ? hold::exclusive : hold::shared;
    int r;
    do r = rangecall(fd(h), how, scanbyte, 1); while (r < 0 && errno == EINTR);
    int e = check(r);
    return e == EACCES ? EAGAIN : e;
}

int scanunlock(handle h) {
    int r;
    do r = rangecall(fd(h), hold::none, scanbyte, 1); while (r < 0 && errno == EINTR);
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

int stampof(handle h, stamp& s) {
    struct stat st;
    if (::fstat(fd(h), &st) < 0) return errno;
    auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    s.size = st.st_size;
    s.written = ns(st.st_mtim);
    s.changed = ns(st.st_ctim);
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

// ELOOP: opennolink() found a symbolic link at the name.
bool denied(int code) { return code == EPERM || code == EACCES || code == ELOOP; }

bool readonlyfs(int code) { return code == EROFS; }

bool inway(int code) {
    return denied(code) || code == EISDIR || code == ENOTEMPTY || code == ENAMETOOLONG ||
           code == ENOTDIR;
}

// A rename over a file held open is refused only by some network file
// systems, and then so.
bool heldopen(int code) { return code == EBUSY || code == ETXTBSY; }

// What copy_file_range says when the kernel has no such call (ENOSYS), the
// two files are on different file systems (EXDEV, before Linux 5.3 and
// between some kinds since), or the file system or file kind has no way to
// copy in the kernel (EOPNOTSUPP, EINVAL).
bool unsupported(int code) {
    return code == ENOSYS || code == EXDEV || code == EOPNOTSUPP || code == EINVAL;
}

bool nolocks(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS; }

// fcntl's F_SETLK may say EACCES for a lock in the way.
bool busy(int code) {
    return code == EWOULDBLOCK || code == EAGAIN || (!EMP_HAVE_FLOCK && code == EACCES);
}

// Files are not opened with share modes here.
bool sharing(int) { return false; }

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
