// The standard streams on POSIX: write() and read() on descriptors 0, 1, 2,
// waiting where a parent left them in non-blocking mode.

#include "streams.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace streams {

namespace {

bool busy(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

void await(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

int readall(int fd, std::string& s) {
    char b[65536];
    for (;;) {
        ssize_t r = ::read(fd, b, sizeof b);
        if (r == 0) return 0;
        if (r > 0) {
            s.append(b, static_cast<std::size_t>(r));
            continue;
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

void prepare() { ::signal(SIGPIPE, SIG_IGN); }

int put(which w, const char* p, std::size_t n) {
    int fd = w == which::out ? STDOUT_FILENO : STDERR_FILENO;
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

int get(char* p, std::size_t n, std::size_t& got) {
    got = 0;
    for (;;) {
        ssize_t r = ::read(STDIN_FILENO, p, n);
        if (r >= 0) {
            got = static_cast<std::size_t>(r);
            return 0;
        }
        if (errno == EINTR) continue;
        if (!busy(errno)) return errno;
        await(STDIN_FILENO, POLLIN);
    }
}

int slurp(const char* path, std::string& s) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int e = readall(fd, s);
    ::close(fd);
    return e;
}

}  // namespace streams
