// A listing's pass over the file, its text made by up to three more threads
// once the file is large, and written in file order by the thread that reads.
//
// Only the reading thread touches the data file and the output. Each other
// thread copies its slice of the run just read out of the scan's buffer,
// which lets the reader go on to the next run, and then makes the slice's
// text. While they make one run's text, the reader writes the last run's and
// reads the next.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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
// A piece on one thread, written as it is: about 64 KiB of text.
constexpr std::size_t piece = 3072;

// A block of text, made of n records; n == 0 when there is nothing to write.
struct block {
    std::size_t n = 0;
    pages::buffer<char> buf;
    std::size_t cap = 0;  // records buf has room for
    char* end = nullptr;

    void make(const records::employee* r, std::size_t count, breaks b, centsway way) {
        if (cap < count) {
            buf = pages::alloc<char>(count * linemax);
            cap = count;
        }
        n = count;
        end = text(buf.get(), r, n, b, way);
    }
    std::size_t size() const { return static_cast<std::size_t>(end - buf.get()); }
};

// A count that threads wait on to change. A round of the threads takes
// tens of microseconds, and waking a thread that sleeps may take as long: a
// waiting thread looks again for a while, giving the CPU up each time,
// before it sleeps. The sleep is on a condition variable, which every
// platform's threads have.
class count {
public:
    unsigned get() const { return v.load(std::memory_order_acquire); }
    void add() {
        {
            std::lock_guard<std::mutex> l(m);
            v.fetch_add(1, std::memory_order_release);
        }
        cv.notify_all();
    }
    // The count once it is no longer old.
    unsigned changed(unsigned old) {
        for (int i = 0; i < 128; ++i) {
            unsigned now = get();
            if (now != old) return now;
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return get() != old; });
        return get();
    }
    // Waits until the count is at least want.
    void reach(unsigned want) {
        for (unsigned now = get(); now < want;) now = changed(now);
    }

private:
    std::atomic<unsigned> v{0};
    std::mutex m;
    std::condition_variable cv;
};

// Threads that each copy their slice of a run, then make its text, a round
// a run; a round's text stays until the round after the next one is posted.
//
// States, by the counts of rounds: posted (by the reader) >= each thread's
// rounds copied >= its rounds made >= posted - 1. Between post() and
// copied() the reader must not touch the run; after copied(), a thread may
// still be making the round's text, and the round before's text is made.
// stop is set, from the destructor on, only once every round posted is made.
class crew {
public:
    crew(unsigned n, breaks b, centsway way) : b(b), way(way), mine(n) {
        for (unsigned i = 0; i < n; ++i) ts.emplace_back([this, i] { work(i); });
    }
    ~crew() {
        finish();
        stop.store(true, std::memory_order_relaxed);
        posted.add();
        for (auto& t : ts) t.join();
    }
    crew(const crew&) = delete;
    crew& operator=(const crew&) = delete;

    // Hands run over, then waits until it is copied: the reader may read the
    // next run into the same buffer. Returns the round's number.
    unsigned post(std::span<const records::employee> r) {
        run = r;
        posted.add();
        unsigned k = posted.get();
        copied.reach(k * static_cast<unsigned>(ts.size()));
        return k;
    }
    // Waits until every round posted is made.
    void finish() { made.reach(posted.get() * static_cast<unsigned>(ts.size())); }
    // The text of round k, a block a thread in file order: made once round
    // k + 1 is copied, or after finish().
    template <class F>
    void each(unsigned k, F f) {
        for (auto& m : mine) f(m.text[k % 2]);
    }

private:
    struct own {
        pages::buffer<records::employee> recs;
        std::size_t cap = 0;
        block text[2];
    };

    void work(unsigned i) {
        own& m = mine[i];
        unsigned seen = 0;
        for (;;) {
            seen = posted.changed(seen);
            if (stop.load(std::memory_order_relaxed)) return;
            std::size_t k = ts.size(), each = (run.size() + k - 1) / k;
            std::size_t at = std::min(run.size(), i * each), n = std::min(each, run.size() - at);
            if (m.cap < n) {
                m.recs = pages::alloc<records::employee>(n);
                m.cap = n;
            }
            if (n > 0) std::memcpy(m.recs.get(), run.data() + at, n * sizeof(records::employee));
            copied.add();
            m.text[seen % 2].make(m.recs.get(), n, b, way);
            made.add();
        }
    }

    breaks b;
    centsway way;
    std::vector<own> mine;
    std::span<const records::employee> run;  // written before posted moves on
    count posted, copied, made;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;  // last: the threads see the rest made
};

}  // namespace

bool list(records::datafile& f, breaks b, const sink& out, unsigned threads) {
    centsway way = vector() ? vector() : plain;
    records::pass scan(f);
    f.rewind();
    bool ok = true;
    // A block's text out, unless a write has failed.
    auto emit = [&](block& t) {
        if (ok && t.n > 0) {
            f.release();
            ok = out(t.buf.get(), t.size());
        }
        t.n = 0;
    };
    std::size_t seen = 0;
    block one;
    std::unique_ptr<crew> c;
    unsigned last = 0;  // the crew's round whose text is still to go out
    for (auto run = f.steps(); ok && !run.empty(); run = f.steps()) {
        seen += run.size();
        if (!c && threads > 1 && seen >= spreadat) c = std::make_unique<crew>(threads - 1, b, way);
        if (!c) {
            for (std::size_t at = 0; ok && at < run.size(); at += piece) {
                one.make(run.data() + at, std::min(piece, run.size() - at), b, way);
                emit(one);
            }
            continue;
        }
        unsigned k = c->post(run);
        if (last) c->each(last, emit);
        last = k;
    }
    if (c) {
        c->finish();
        if (last) c->each(last, emit);
    }
    return ok;
}

}  // namespace lines
