// A listing's pass over the file, its text made by up to four threads once
// the file is large, and written in file order by the thread that reads.
//
// Only the reading thread touches the data file and the output: the others
// format records already in memory, a slice of the run each. While they make
// one run's text, the reading thread writes the last run's.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lines.hpp"
#include "pages.hpp"

namespace lines {

namespace {

// Records seen before a listing takes more threads: below this, starting
// them costs more than they give back.
constexpr std::size_t spreadat = 64 * 1024;
// A thread's slice on one thread, written as it is: about 64 KiB of text.
constexpr std::size_t piece = 3072;

// Records and the text made of them; n == 0 when there is nothing to write.
struct slice {
    const records::employee* r = nullptr;
    std::size_t n = 0;
    pages::buffer<char> buf;
    std::size_t cap = 0;  // records buf has room for
    char* end = nullptr;

    void make(breaks b, centsway way) {
        if (cap < n) {
            buf = pages::alloc<char>(n * linemax);
            cap = n;
        }
        end = text(buf.get(), r, n, b, way);
    }
};

// Threads that each make the text of one slice of a run when handed the
// slices, and say when all are done.
//
// States: idle (busy == 0, the threads waiting for a new round), working
// (busy > 0, each thread with its slice of the round's slices), and stopping
// (stop set, from the destructor on, only when idle). start() moves idle to
// working, wait() comes back idle.
class crew {
public:
    crew(unsigned n, breaks b, centsway way) : b(b), way(way) {
        for (unsigned i = 0; i < n; ++i) ts.emplace_back([this, i] { work(i); });
    }
    ~crew() {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        go.notify_all();
        for (auto& t : ts) t.join();
    }
    crew(const crew&) = delete;
    crew& operator=(const crew&) = delete;

    // Thread i makes s[i], i < the number of threads.
    void start(slice* s) {
        {
            std::lock_guard<std::mutex> l(m);
            slices = s;
            busy = static_cast<unsigned>(ts.size());
            ++round;
        }
        go.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        done.wait(l, [this] { return busy == 0; });
    }

private:
    void work(unsigned i) {
        unsigned seen = 0;
        for (;;) {
            slice* s;
            {
                std::unique_lock<std::mutex> l(m);
                go.wait(l, [&] { return stop || round != seen; });
                if (stop) return;
                seen = round;
                s = slices;
            }
            s[i].make(b, way);
            std::lock_guard<std::mutex> l(m);
            if (--busy == 0) done.notify_one();
        }
    }

    breaks b;
    centsway way;
    std::mutex m;
    std::condition_variable go, done;
    slice* slices = nullptr;
    unsigned busy = 0, round = 0;
    bool stop = false;
    std::vector<std::thread> ts;  // last: the threads see the rest made
};

}  // namespace

bool list(records::datafile& f, breaks b, const sink& out, unsigned threads) {
    centsway way = vector() ? vector() : plain;
    records::pass scan(f);
    f.rewind();
    bool ok = true;
    // Each slice's text out, in order, unless a write has failed.
    auto emit = [&](std::vector<slice>& ss) {
        for (slice& s : ss) {
            if (ok && s.n > 0) {
                f.release();
                ok = out(s.buf.get(), static_cast<std::size_t>(s.end - s.buf.get()));
            }
            s.n = 0;
        }
    };
    std::size_t seen = 0;
    std::vector<slice> now(1), last;  // last: made, not yet written
    std::unique_ptr<crew> c;
    for (auto run = f.steps(); ok && !run.empty(); run = f.steps()) {
        seen += run.size();
        if (!c && threads > 1 && seen >= spreadat) {
            c = std::make_unique<crew>(threads - 1, b, way);
            now.resize(threads);
            last.resize(threads);
        }
        if (!c) {
            for (std::size_t at = 0; ok && at < run.size(); at += piece) {
                now[0].r = run.data() + at;
                now[0].n = std::min(piece, run.size() - at);
                now[0].make(b, way);
                emit(now);
            }
            continue;
        }
        std::size_t k = now.size(), each = (run.size() + k - 1) / k;
        for (std::size_t i = 0; i < k; ++i) {
            std::size_t at = std::min(run.size(), i * each);
            now[i].r = run.data() + at;
            now[i].n = std::min(each, run.size() - at);
        }
        c->start(now.data() + 1);
        emit(last);
        now[0].make(b, way);
        c->wait();
        std::swap(now, last);
    }
    emit(last);
    return ok;
}

}  // namespace lines
