// What the kernel says a process of the built program is waiting in, for
// tests that tell a wait for a lock from one at a full pipe.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/types.h>

namespace testing_support {

// Such as "pipe_write", of every thread: a listing may write from a thread
// other than its first.
inline std::string waitingin(pid_t pid) {
    std::string all;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream w(t.path() / "wchan");
        std::string s;
        w >> s;
        all += s + " ";
    }
    return all;
}

}  // namespace testing_support
