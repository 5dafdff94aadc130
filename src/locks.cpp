// The records layer's lock waits and holder count (locks.hpp).
#include "locks.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "datafile.hpp"
#include "calls.hpp"

namespace records {

namespace {

// Data files holding a lock; while there are any, stops wait.
int holders = 0;

std::function<void(bool)> lockwaiting;

// A file system that keeps no locks is worked on without them. One try,
// which another process's lock makes fail at once.
int lockonce(files::handle h, bool exclusive, bool scan) {
    int e = scan ? os->scanlock(h, exclusive) : os->lock(h, exclusive);
    return files::nolocks(e) ? 0 : e;
}

}  // namespace

void countholder() {
    if (holders++ == 0) files::holdstops(true);
}

void dropholder() {
    if (--holders == 0) files::holdstops(false);
}

int holdercount() { return holders; }

void onlockwait(std::function<void(bool waiting)> f) { lockwaiting = std::move(f); }

std::string inuse(const std::string& path) {
    return path + " is in use by another program; waiting for it to finish";
}

namespace {

// attempt() again every little while for as long as another process stands
// in the way (inway(code)), the wait told once it has gone on for half a
// second, and its end where it was told.
template <class Attempt, class Inway>
int waitout(Attempt attempt, Inway inway) {
    using clock = std::chrono::steady_clock;
    const auto since = clock::now();
    bool told = false;
    for (;;) {
        int e = attempt();
        if (!inway(e)) {
            if (told && lockwaiting) lockwaiting(false);
            return e;
        }
        if (!told && clock::now() - since >= std::chrono::milliseconds(500)) {
            told = true;
            if (lockwaiting) lockwaiting(true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Either lock, waited for and told alike.
int await(files::handle h, bool exclusive, bool stops, bool scan) {
    return waitout(
        [&] {
            if (stops) countholder();
            int e = lockonce(h, exclusive, scan);
            if (e && stops) dropholder();
            return e;
        },
        files::busy);
}

}  // namespace

int awaitlock(files::handle h, bool exclusive, bool stops) { return await(h, exclusive, stops, false); }

int awaitscan(files::handle h, bool exclusive, bool stops) { return await(h, exclusive, stops, true); }

int awaitopen(const std::function<int()>& open) { return waitout(open, files::sharing); }

int lockon(files::handle h, bool exclusive) { return awaitlock(h, exclusive, false); }

}  // namespace records
