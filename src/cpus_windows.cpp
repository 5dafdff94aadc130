// How many threads a listing may use on Windows: the CPUs of the process's
// affinity mask (those of its processor group).
#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "lines.hpp"

namespace lines {

unsigned threads() {
    DWORD_PTR mine = 0, all = 0;
    unsigned n = std::thread::hardware_concurrency();
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &all))
        n = static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(mine)));
    return std::clamp(n, 1u, 4u);
}

}  // namespace lines
