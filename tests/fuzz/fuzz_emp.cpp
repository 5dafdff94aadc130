// libFuzzer target: the real menu loop and operations on arbitrary typed
// input over an arbitrary starting EMP.DAT. Built by run.sh with clang.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "harness.hpp"

namespace {

std::string home;

void leave() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when it can be: every delete pass syncs twice. run.sh
    // names a place it removes afterwards, since a process that ends on a
    // finding or a timeout does not clean up after itself.
    const char* base = std::getenv("EMP_FUZZ_TMP");
    if (!base && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string tmpl = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                       "emp-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data()) || ::chdir(tmpl.c_str()) != 0) {
        std::perror("emp-fuzz: temporary directory");
        std::exit(2);
    }
    home = tmpl;
    std::atexit(leave);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string fault = fuzzing::runone(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "emp-fuzz: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
