// The standard streams on POSIX: write() and read() on descriptors 0, 1, 2,
// waiting where a parent left them in non-blocking mode.

#include "streams.hpp"
#include "posixcalls.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streams {

namespace {

bool outclosed = false;  // descriptor 1 was closed at start
bool pipeignored = false;  // SIGPIPE was ignored at start

bool busy(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

void await(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

int readsome(int fd, char* p, std::size_t n, std::size_t& got) {
    got = 0;
    for (;;) {
        ssize_t r = ::read(fd, p, n);
        if (r >= 0) {
            got = static_cast<std::size_t>(r);
            return 0;
        }
        if (errno == EINTR) continue;
        if (!busy(errno)) return errno;
        await(fd, POLLIN);
    }
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void startup() {
    outclosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
    struct sigaction old;
    pipeignored = ::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

bool readergone(int code) { return code == EPIPE && !pipeignored; }

void endreadergone() {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(SIGPIPE);
}

// A write past the file size limit fails with a code as well: an import
// that meets it gives up with the data file as it was.
void prepare() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void widen() {
#if EMP_HAVE_F_SETPIPE_SZ
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);  // refused past the system's most: as it was
#endif
}

bool terminal(which w) { return ::isatty(w == which::out ? STDOUT_FILENO : STDERR_FILENO) == 1; }

int put(which w, const char* p, std::size_t n) {
    int fd = w == which::out ? STDOUT_FILENO : STDERR_FILENO;
    if (w == which::out && outclosed) return EBADF;
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && busy(errno)) {
            await(fd, POLLOUT);
            continue;
        }
        if (r < 0) return errno;
        if (r == 0) return ENOSPC;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

int get(char* p, std::size_t n, std::size_t& got) { return readsome(STDIN_FILENO, p, n, got); }

input::~input() {
    if (h >= 0) ::close(static_cast<int>(h));
}

int input::open(const char* path) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed = errno;
    h = fd;
    return 0;
}

int input::read(char* p, std::size_t n, std::size_t& got) {
    got = 0;
    if (failed) return failed;
    int e = readsome(h >= 0 ? static_cast<int>(h) : STDIN_FILENO, p, n, got);
    taken += static_cast<std::int64_t>(got);
    return e;
}

bool input::rewind() {
    if (failed || ::lseek(h >= 0 ? static_cast<int>(h) : STDIN_FILENO, 0, SEEK_SET) != 0) return false;
    taken = 0;
    return true;
}

std::int64_t input::size() const {
    struct stat st;
    if (failed || ::fstat(h >= 0 ? static_cast<int>(h) : STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace streams
