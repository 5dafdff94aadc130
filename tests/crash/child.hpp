// The real program as a child process in a given directory, with its standard
// input and output as pipes, for tests that feed it, watch it and kill it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crash {

// The newlines in s; through memchr, which is fast even in a debug build.
inline std::size_t lines(std::string_view s) {
    std::size_t n = 0;
    for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\n', s.data() + s.size() - p))); ++p) ++n;
    return n;
}

class child {
public:
    explicit child(const std::string& dir) {
        ::signal(SIGPIPE, SIG_IGN);  // a killed child must not take us along
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::execl(EMP_BINARY, EMP_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~child() {
        closein();
        if (from >= 0) ::close(from);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // False once the child has gone.
    bool send(std::string_view s) {
        while (!s.empty()) {
            ssize_t w = ::write(to, s.data(), s.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }
    void closein() {
        if (to >= 0) ::close(to);
        to = -1;
    }

    // Reads what is there within ms milliseconds into output; false at the
    // end of the output.
    bool pump(int ms) {
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        output.append(buf, static_cast<std::size_t>(n));
        if (output.size() > keep) {
            // Only the tail is kept; of the rest, its lines are counted.
            std::size_t cut = output.size() - keep / 2;
            droppedlines += lines(std::string_view(output).substr(0, cut));
            dropped += cut;
            output.erase(0, cut);
        }
        return true;
    }
    // Reads until text shows in the output, for at most ms milliseconds.
    bool waitfor(std::string_view text, int ms, std::size_t after = 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output.find(text, after) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !pump(20)) return output.find(text, after) != std::string::npos;
        }
        return true;
    }
    // Reads the rest of the output, until the child has gone.
    void drain(int ms = 60000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until && pump(50)) {}
    }
    // Reads the rest of the output, then reaps the child: its wait status.
    int finish(int ms = 60000) {
        drain(ms);
        int st = 0;
        if (pid > 0) ::waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
    // Only while the child is not reaped, so that its pid cannot name
    // another process.
    void kill(int sig = SIGKILL) {
        if (pid > 0) ::kill(pid, sig);
    }

    pid_t pid = -1;
    std::string output;
    // For output too large to hold: at most about keep bytes of its end are
    // held; what went before is counted.
    std::size_t keep = std::string::npos;
    std::size_t dropped = 0, droppedlines = 0;

private:
    int to = -1, from = -1;
};

// FNV-1a over the bytes taken eight at a time: enough to tell two large
// files apart without holding either, and quick even in a debug build.
inline std::uint64_t mixin(std::uint64_t h, const char* p, std::size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    for (; n > 0; ++p, --n) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return h;
}

constexpr std::uint64_t fnvbasis = 1469598103934665603ull;

inline std::uint64_t digest(std::string_view bytes) { return mixin(fnvbasis, bytes.data(), bytes.size()); }

inline std::uint64_t digestfile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t h = fnvbasis;
    static char buf[1 << 20];
    for (;;) {
        // Whole buffers but the last, so that words fall as in digest().
        std::size_t got = 0;
        ssize_t n;
        while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0) got += static_cast<std::size_t>(n);
        h = mixin(h, buf, got);
        if (got < sizeof buf) break;
    }
    ::close(fd);
    return h;
}

}  // namespace crash
