// How many threads a listing may use on POSIX: the CPUs this process may run
// on where the system tells (sched_getaffinity), else the CPUs there are.
#include <algorithm>
#include <thread>

#include "lines.hpp"
#include "posixcalls.hpp"

#if EMP_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

namespace lines {

namespace {

unsigned cpus() {
#if EMP_HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

}  // namespace

unsigned threads() { return std::clamp(cpus(), 1u, 4u); }

}  // namespace lines
