// A lock on a file held by the test itself, as another program would hold
// it: an flock(2) lock, which the POSIX program takes, and a POSIX record
// lock over the whole file, which is what Wine's locks meet on the Unix side.
#pragma once

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testing_support {

class holder {
public:
    explicit holder(const std::filesystem::path& file)
        : fd(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        if (fd < 0) return;
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        held = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_SETLK, &whole) == 0;
    }
    ~holder() { release(); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

    // Both locks taken.
    bool ok() const { return held; }
    // Lets go of both, by closing the file.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
    bool held = false;
};

}  // namespace testing_support
