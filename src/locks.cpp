// The records layer's lock waits and holder count (locks.hpp).
#include "locks.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "datafile.hpp"
#include "faults.hpp"

namespace records {

namespace {

// Data files holding a lock; while there are any, stops wait.
int holders = 0;

std::function<void(bool)> lockwaiting;

// A file system that keeps no locks is worked on without them. One try,
// which another process's lock makes fail at once.
int lockonce(files::handle h, bool exclusive, bool scan) {
    int e = scan ? io->scanlock(h, exclusive) : io->lock(h, exclusive);
    return files::nolocks(e) ? 0 : e;
}

// Either lock, waited for and told alike.
int await(files::handle h, bool exclusive, bool stops, bool scan) {
    using clock = std::chrono::steady_clock;
    const auto since = clock::now();
    bool told = false;
    for (;;) {
        if (stops) countholder();
        int e = lockonce(h, exclusive, scan);
        if (!files::busy(e)) {
            if (e && stops) dropholder();
            if (told && lockwaiting) lockwaiting(false);
            return e;
        }
        if (stops) dropholder();
        if (!told && clock::now() - since >= std::chrono::milliseconds(500)) {
            told = true;
            if (lockwaiting) lockwaiting(true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

int awaitlock(files::handle h, bool exclusive, bool stops) { return await(h, exclusive, stops, false); }

int awaitscan(files::handle h, bool exclusive, bool stops) { return await(h, exclusive, stops, true); }

int lockon(files::handle h, bool exclusive) { return awaitlock(h, exclusive, false); }

}  // namespace records
