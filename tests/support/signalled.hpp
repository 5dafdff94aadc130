// A delete pass of the built program, signalled the moment its replacement
// file appears, so that the signal lands while the pass is still copying:
// what the tests of a signal in a delete share.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "created.hpp"
#include "run.hpp"
#include "samples.hpp"

namespace testing_support {

// Zed, then Ann and Bob 500,000 times: a delete of Zed is still copying the
// rest long after its replacement file has appeared.
inline std::string zedfirst() {
    std::string s = zed;
    const std::string many = ann + bob;
    s.reserve(zed.size() + 500000 * many.size());
    for (int i = 0; i < 500000; ++i) s += many;
    return s;
}

struct signalled {
    bool watching = false;  // the watch on the directory could be set up
    bool seen = false;      // the file appeared, and the signal was sent then
    int status = 0;         // the program's wait status, once seen
    std::string err;        // its standard error, once seen
};

// Runs program as how says and has it delete Zed; the moment a file named
// temp is created in dir, sends sig. The watch is set up before the program
// starts, so no creation is missed. A program whose file never appears is
// killed, and not waited for.
inline signalled deletesignalled(const std::string& program, const launch& how,
                                 const std::filesystem::path& dir, const std::string& temp, int sig) {
    signalled r;
    created watch(dir);
    r.watching = watch.watching();
    if (!r.watching) return r;
    process p({program}, how);
    p.send("4\nZed\n");
    // Blocks on the watch, so the signal follows the creation at once.
    r.seen = watch.wait(temp, std::chrono::seconds(60));
    if (!r.seen) return r;
    p.signal(sig);
    r.status = p.wait();
    r.err = p.err;
    return r;
}

}  // namespace testing_support
