// A listing's pass over the file, its text made by up to three more threads
// once the file is large, and written in file order by the thread that reads.
//
// Only the reading thread touches the data file and the output. It hands
// each run it reads over whole, in the buffer the scan read it into (the
// scan goes on in another: records::datafile::trade), to a ring of slots;
// the other threads take the slots in turn and make their text, and the
// reader writes each slot's text as soon as it and every one before it is
// made. So the reading, the formatting and the writing overlap, and the
// reader waits only when the ring is full, when it helps with the work.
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

// Records in a file before a listing takes more threads: below this,
// starting them costs more than they give back.
constexpr std::size_t spreadat = 64 * 1024;
// On one thread, the text of this many records or more goes out in one
// write: about 64 KiB, several runs' text, so that the lock is let go, and
// taken again, once for several runs.
constexpr std::size_t piece = 3072;
// Runs in the ring for each thread that makes text: enough that the reader
// reads ahead while the text of those before is made and written.
constexpr unsigned depth = 3;

// A block of text, made of n records; n == 0 when there is nothing to write.
struct block {
    std::size_t n = 0;
    pages::buffer<char> buf;
    std::size_t cap = 0;  // bytes buf has
    char* end = nullptr;

    // The text of r[0, count) alone.
    void make(const records::employee* r, std::size_t count, const form& f) {
        n = 0;
        add(r, count, count, f);
    }
    // The text of r[0, count) after what is there, in room for the text of
    // records more records in all.
    void add(const records::employee* r, std::size_t count, std::size_t records, const form& f) {
        if (n == 0 && cap < std::max(records, count) * f.most) {
            cap = std::max(records, count) * f.most;
            buf = pages::alloc<char>(cap);
        }
        if (n == 0) end = buf.get();
        n += count;
        end = f.make(end, r, count);
    }
    // Whether the text of count more records fits.
    bool takes(std::size_t count, const form& f) const { return n == 0 || size() + count * f.most <= cap; }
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

private:
    std::atomic<unsigned> v{0};
    std::mutex m;
    std::condition_variable cv;
};

// The ring of runs, and the threads that make their text.
//
// Round k (from 0) is in slot k % size. States of a round, by the counts:
// posted (by the reader, k < posted), claimed (by one thread, k < claimed,
// claimed <= posted), made (its slot's done is k + 1), written (by the
// reader, which then may post round k + size into the slot). Only the
// reader posts and writes; a thread that claims a round alone touches its
// slot until done is set. stop is set only by the destructor, after which
// no round is claimed.
class crew {
public:
    crew(unsigned n, const form& f) : f(f), ring(n * depth) {
        for (auto& s : ring) s.recs = pages::alloc<records::employee>(records::datafile::scanrecs());
        for (unsigned i = 0; i < n; ++i) ts.emplace_back([this] { work(); });
    }
    ~crew() {
        stop.store(true, std::memory_order_relaxed);
        posted.add();
        for (auto& t : ts) t.join();
    }
    crew(const crew&) = delete;
    crew& operator=(const crew&) = delete;

    // Whether another run may be posted now.
    bool full() const { return posted.get() - written == ring.size(); }
    // Takes run, the scan's last, with the buffer it lies in, which f gets
    // one for in exchange.
    void post(records::datafile& file, std::span<const records::employee> run) {
        slot& s = ring[posted.get() % ring.size()];
        s.recs = file.trade(std::move(s.recs));
        s.run = run;
        posted.add();
    }
    bool ready() const {
        return written < posted.get() &&
               ring[written % ring.size()].done.load(std::memory_order_acquire) == written + 1;
    }
    bool pending() const { return written < posted.get(); }

    // The text of the oldest round not yet written, once made (helping to
    // make rounds meanwhile); then the round counts as written.
    template <class F>
    void next(F out) {
        slot& s = ring[written % ring.size()];
        for (;;) {
            unsigned m = made.get();  // before the look: a round made after it changes it
            if (s.done.load(std::memory_order_acquire) == written + 1) break;
            if (!help()) made.changed(m);
        }
        out(s.text);
        ++written;
    }

private:
    struct slot {
        pages::buffer<records::employee> recs;
        std::span<const records::employee> run;
        block text;
        std::atomic<unsigned> done{0};
    };

    // Makes the next round posted and not claimed, if there is one.
    bool help() {
        unsigned k = claimed.load(std::memory_order_relaxed);
        if (k == posted.get() || stop.load(std::memory_order_relaxed)) return false;
        if (!claimed.compare_exchange_strong(k, k + 1)) return false;
        slot& s = ring[k % ring.size()];
        s.text.make(s.run.data(), s.run.size(), f);
        s.done.store(k + 1, std::memory_order_release);
        made.add();
        return true;
    }

    void work() {
        for (;;) {
            unsigned now = posted.get();  // before the look, as in next()
            if (stop.load(std::memory_order_relaxed)) return;
            if (!help()) posted.changed(now);
        }
    }

    const form& f;
    std::vector<slot> ring;
    count posted, made;
    std::atomic<unsigned> claimed{0};
    unsigned written = 0;  // the reader's own
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;  // last: the threads see the rest made
};

}  // namespace

bool list(records::datafile& f, const form& how, const sink& out, unsigned threads) {
    records::pass scan(f);
    records::scanhold steady(f, true);  // no rewrite in place moves what it lists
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
    bool large = false;
    for (auto run = f.steps(); ok && !run.empty(); run = f.steps()) {
        if (seen == 0) large = f.size() >= static_cast<std::int64_t>(spreadat * sizeof(records::employee));
        seen += run.size();
        if (!c && threads > 1 && (large || seen >= spreadat)) c = std::make_unique<crew>(threads - 1, how);
        if (!c) {
            if (!one.takes(run.size(), how)) emit(one);
            one.add(run.data(), run.size(), piece + records::datafile::scanrecs(), how);
            if (one.n >= piece) emit(one);
            continue;
        }
        emit(one);  // what one thread made before the others came
        while (ok && c->full()) c->next(emit);
        c->post(f, run);
        while (ok && c->ready()) c->next(emit);
    }
    if (c)
        while (ok && c->pending()) c->next(emit);
    emit(one);
    return ok;
}

bool list(records::datafile& f, breaks b, const sink& out, unsigned threads) {
    return list(f, textform(b), out, threads);
}

}  // namespace lines
