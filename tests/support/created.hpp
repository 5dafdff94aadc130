// Tells when a file of a given name is created in a directory, so that a test
// can act at that moment (signal the program while it builds Temp.dat). Made
// before the program starts, it misses no creation.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace testing_support {

class created {
public:
    explicit created(const std::filesystem::path& dir)
        : fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ok = fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), IN_CREATE) >= 0;
    }
    ~created() {
        if (fd >= 0) ::close(fd);
    }
    created(const created&) = delete;
    created& operator=(const created&) = delete;

    // The watch could be set up.
    bool watching() const { return ok; }

    // Waits, at most for limit, until a file named name is created.
    bool wait(const std::string& name, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (ok && std::chrono::steady_clock::now() < until) {
            pollfd w{fd, POLLIN, 0};
            if (::poll(&w, 1, 1000) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + at);
                if (ev->len > 0 && name == ev->name) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return false;
    }

private:
    int fd;
    bool ok = false;
};

}  // namespace testing_support
