// Runs a program as a child process with its standard input, output and
// error on pipes, in a given directory, optionally under a file-size limit;
// tests can feed it, watch its output, signal it and kill it mid-run.
//
// The child starts with every signal at its default (unless a test asks for
// some to be ignored), so a test run from a shell that ignores them still
// sees the program's own handling, and with core files off.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wine.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// Calls pred until it is true or the time is up; true when it became true.
template <class Pred>
bool pollfor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(2ms);
    }
}

// The newlines in s; through memchr, which is fast even in a debug build.
inline std::size_t lines(std::string_view s) {
    std::size_t n = 0;
    for (const char* p = s.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', s.data() + s.size() - p))); ++p)
        ++n;
    return n;
}

// "exit 0", "killed by signal 15", as a wait status reads.
inline std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

struct launch {
    std::filesystem::path cwd = ".";
    std::optional<rlim_t> fsize;  // RLIMIT_FSIZE in bytes
    std::optional<rlim_t> nproc;  // RLIMIT_NPROC: processes and threads of the child's user
    std::vector<int> closed;      // of 0, 1 and 2: closed when the child starts
    std::vector<int> ignored;     // signals the child starts with ignored
    // Standard input and output in non-blocking mode, as a parent may leave
    // them.
    bool nonblocking = false;
    std::vector<std::string> env; // NAME=value entries to set; NAME alone unsets
    // Standard error goes into `out` as well, interleaved as it was written,
    // for tests that look at all that a user would see.
    bool mergeerr = false;
    // The child leads a process group of its own, in this session: a stop
    // signal then stops it, which the kernel would not do in an orphaned
    // group.
    bool ownpgrp = false;
    // The user, group and supplementary groups the child runs as (the test
    // runs as root to give them).
    struct user {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    std::optional<user> as;

    // In dir, with standard error merged into standard output.
    static launch merged(const std::filesystem::path& dir) {
        launch l;
        l.cwd = dir;
        l.mergeerr = true;
        return l;
    }
};

class process {
public:
    process(const std::vector<std::string>& argv, const launch& how = {}) {
        static const bool nopipe = [] {
            ::signal(SIGPIPE, SIG_IGN);  // a child that exits early closes its input
            return true;
        }();
        (void)nopipe;

        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::string dir = how.cwd.string();

        int in[2], out[2], err[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0 ||
            (!how.mergeerr && ::pipe2(err, O_CLOEXEC) < 0))
            throw std::runtime_error("pipe2 failed");

        // The environment is built before fork: only async-signal-safe calls
        // are allowed between fork and exec.
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            bool replaced = false;
            for (const std::string& s : how.env) {
                auto name = std::string_view(s).substr(0, s.find('='));
                if (v.substr(0, v.find('=')) == name) replaced = true;
            }
            if (!replaced) envs.emplace_back(v);
        }
        for (const std::string& s : how.env)
            if (s.find('=') != std::string::npos) envs.push_back(s);
        std::vector<char*> envp;
        for (std::string& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);

        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            if (how.ownpgrp) ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(how.mergeerr ? out[1] : err[1], 2);
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
            for (int sig : how.ignored) ::signal(sig, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (how.as && (::setgroups(how.as->groups.size(), how.as->groups.data()) < 0 ||
                           ::setgid(how.as->gid) < 0 || ::setuid(how.as->uid) < 0))
                ::_exit(126);
            if (how.nproc) {
                rlimit r{*how.nproc, *how.nproc};
                if (::setrlimit(RLIMIT_NPROC, &r) < 0) ::_exit(126);
            }
            if (::chdir(dir.c_str()) < 0) ::_exit(126);
            rlimit nocore{0, 0};
            ::setrlimit(RLIMIT_CORE, &nocore);
            if (how.fsize) {
                rlimit r{*how.fsize, *how.fsize};
                if (::setrlimit(RLIMIT_FSIZE, &r) < 0) ::_exit(126);
            }
            if (how.nonblocking)
                for (int fd : {0, 1}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            for (int fd : how.closed) ::close(fd);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (err[1] >= 0) ::close(err[1]);
        input = in[1];
        outfd = out[0];
        errfd = err[0];
    }

    ~process() {
        if (pid > 0 && !done) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
        for (int fd : {input, outfd, errfd})
            if (fd >= 0) ::close(fd);
    }

    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Writes to the child's standard input; false when the child has stopped
    // reading it.
    bool send(std::string_view s) {
        while (!s.empty()) {
            ssize_t w = ::write(input, s.data(), s.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }

    void endinput() {
        if (input >= 0) ::close(input);
        input = -1;
    }

    // Only until the child is reaped, so that its pid cannot name another
    // process.
    void signal(int sig) {
        if (pid > 0 && !done) ::kill(pid, sig);
    }

    // Collects output until the child has exited and closed its output, and
    // returns its wait status. A child still running at the timeout is killed,
    // and the status says so.
    int wait(std::chrono::milliseconds timeout = 60s) {
        if (done) return status;
        auto until = std::chrono::steady_clock::now() + timeout;
        while (outfd >= 0 || errfd >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedout = true;
                ::kill(pid, SIGKILL);
                until = std::chrono::steady_clock::now() + 10s;
                continue;
            }
            pump(static_cast<int>(left.count()));
        }
        ::waitpid(pid, &status, 0);
        done = true;
        return status;
    }

    // Reads output until text shows in `out` at or after `after`; false when
    // the time is up or the output ended first.
    bool waitout(std::string_view text, std::chrono::milliseconds timeout = 10s,
                 std::size_t after = 0) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (out.find(text, after) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !pump(20))
                return out.find(text, after) != std::string::npos;
        }
        return true;
    }

    // Reads output until the child has closed it, or the time is up; the
    // child is left running and unreaped.
    void drain(std::chrono::milliseconds timeout = 60s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until && pump(50)) {}
    }

    // Reads what output is there, waiting at most ms for some; false once
    // all of it has been read.
    bool pump(int ms) {
        if (outfd < 0 && errfd < 0) return false;
        pollfd p[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return true;
        if (take(p[0], outfd, out) && out.size() > keep) {
            // Only the tail is kept; of the rest, its lines are counted.
            std::size_t cut = out.size() - keep / 2;
            droppedlines += lines(std::string_view(out).substr(0, cut));
            dropped += cut;
            out.erase(0, cut);
        }
        take(p[1], errfd, err);
        return outfd >= 0 || errfd >= 0;
    }

    pid_t pid = -1;
    std::string out, err;
    bool timedout = false;
    // For output too large to hold: at most about keep bytes of the end of
    // `out` are held; of what went before, the bytes and lines are counted.
    std::size_t keep = std::string::npos;
    std::size_t dropped = 0, droppedlines = 0;

private:
    // True when it read something.
    static bool take(const pollfd& p, int& fd, std::string& to) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return false;
        char b[65536];
        ssize_t n = ::read(fd, b, sizeof b);
        if (n > 0) {
            to.append(b, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
        return false;
    }

    int input = -1, outfd = -1, errfd = -1;
    int status = 0;
    bool done = false;
};

struct outcome {
    int status = 0;
    std::string out, err;
};

// Under Wine, with many tests at once, Wine's loader has been seen to end
// within milliseconds with a failure and nothing written at all, before the
// program ran; the program itself writes something on every way it fails.
// Such an end, and only such an end, is worth one more start.
inline bool wineendedatonce(int status, std::chrono::steady_clock::duration took,
                            const std::string& out, const std::string& err) {
    return underwine && status != 0 && out.empty() && err.empty() &&
           took < std::chrono::milliseconds(500);
}

// Runs argv with all of input on its standard input, then the end of input.
inline outcome run(const std::vector<std::string>& argv, std::string_view input,
                   const launch& how = {}) {
    for (int attempt = 0;; ++attempt) {
        auto t0 = std::chrono::steady_clock::now();
        process p(argv, how);
        p.send(input);
        p.endinput();
        int st = p.wait();
        if (attempt == 0 && how.closed.empty() &&
            wineendedatonce(st, std::chrono::steady_clock::now() - t0, p.out, p.err)) {
            std::fprintf(stderr, "[ wine     ] ended at once (%s) with no output; run once more\n",
                         describe(st).c_str());
            continue;
        }
        return {st, std::move(p.out), std::move(p.err)};
    }
}

}  // namespace testing_support
