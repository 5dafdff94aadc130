// A listing's pass over the file, its text made by up to three more threads
// once the file is large, and written in file order.
//
// Only the reading thread touches the data file. It hands each run it reads
// over whole, in the buffer the scan read it into (the scan goes on in
// another: records::datafile::trade), to a ring of slots; the other threads
// take the slots in turn and make their text, and each slot's text is
// written as soon as it and every one before it is made: by the reader, or,
// where the caller's output may be written from another thread, by whichever
// thread has just made a round and finds the rounds before it written, so
// that the reads and the writes overlap too and no thread waits to be told
// to write. The reader waits only when the ring is full, when it helps with
// the work.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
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
            // cap only once the memory is had: an allocation that fails
            // leaves the block as it was
            buf = pages::alloc<char>(std::max(records, count) * f.most);
            cap = std::max(records, count) * f.most;
        }
        if (n == 0) end = buf.get();
        n += count;
        end = f.make(end, r, count);
    }
    // Whether the text of count more records fits.
    bool takes(std::size_t count, const form& f) const { return n == 0 || size() + count * f.most <= cap; }
    std::size_t size() const { return static_cast<std::size_t>(end - buf.get()); }
};

// How long a thread that waits looks at a count before it sleeps: about a
// round's text (some 25 us). A wait that ends that soon costs no call into
// the system on either side, where a sleep costs the waker a call and the
// sleeper a switch, tens of microseconds in all on a virtual machine; a
// longer wait sleeps, and costs no more CPU time than this.
constexpr auto lookfor = std::chrono::microseconds(30);

// A count that threads wait on to change. A thread that waits looks at it
// for lookfor, then sleeps on a condition variable (a futex where the
// system has one) and is woken by the change: looking on would add CPU time
// and save no wall time. A change wakes one thread (all, for the end), and
// only where one sleeps: most changes find none, and cost no call into the
// system.
class count {
public:
    unsigned get() const { return v.load(std::memory_order_acquire); }
    void add(bool all = false) {
        v.fetch_add(1, std::memory_order_seq_cst);
        // 0 only where a thread that is to sleep has yet to look at v
        // again, which it does once it has counted itself here.
        if (sleepers.load(std::memory_order_seq_cst) == 0) return;
        { std::lock_guard<std::mutex> l(m); }
        all ? cv.notify_all() : cv.notify_one();
    }
    // The count once it is no longer old.
    unsigned changed(unsigned old) {
        auto until = std::chrono::steady_clock::now() + lookfor;
        do {
            for (int i = 0; i < 64; ++i)
                if (v.load(std::memory_order_acquire) != old) return get();
        } while (std::chrono::steady_clock::now() < until);
        std::unique_lock<std::mutex> l(m);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        cv.wait(l, [&] { return v.load(std::memory_order_seq_cst) != old; });
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        return get();
    }

private:
    std::atomic<unsigned> v{0};
    std::atomic<unsigned> sleepers{0};
    std::mutex m;
    std::condition_variable cv;
};

// What a thread is started by; a test may put one in that fails.
std::function<void()> starting;

// The ring of runs, and the threads that make and write their text.
//
// Round k (from 0) is in slot k % size. States of a round, by the counts:
// posted (by the reader, k < posted), claimed (by one thread, k < claimed,
// claimed <= posted), made (its slot's done is k + 1), written (k <
// written, by the writer: the reader, or the writing thread where there is
// one), after which the reader may post round k + size into the slot. Only
// the reader posts; a thread that claims a round alone touches its slot
// until done is set. Where the threads write (out is set), one at a time
// does, the one that holds pen, each round in turn while the next is made.
// A round whose text a thread could not make for want of memory is made
// (failed set) and is made again by the one that writes it. broken is set
// when a write fails or memory runs out there (hungry too), after which
// nothing more is written. stop is set only by the destructor, after which
// no round is claimed.
class crew {
public:
    crew(unsigned n, const form& f) : f(f), ring(n * depth) {
        for (auto& s : ring) s.recs = pages::alloc<records::employee>(records::datafile::scanrecs());
        ts.reserve(n + 1);
    }
    // Up to n threads, as many as the system gives (std::system_error, as
    // under a limit on a user's processes), which write to out themselves
    // where it is given: how many there are.
    unsigned start(unsigned n, const sink* to) {
        out = to;
        try {
            for (unsigned i = 0; i < n; ++i) {
                if (starting) starting();
                ts.emplace_back([this] { work(); });
            }
        } catch (const std::system_error&) {
        }
        return static_cast<unsigned>(ts.size());
    }
    ~crew() {
        stop.store(true, std::memory_order_relaxed);
        posted.add(true);
        for (auto& t : ts) t.join();
    }
    crew(const crew&) = delete;
    crew& operator=(const crew&) = delete;

    // Whether the threads write the text.
    bool writer() const { return out != nullptr; }
    // Whether another run may be posted now.
    bool full() const { return posted.get() - written.load(std::memory_order_acquire) == ring.size(); }
    // Takes run, the scan's last, with the buffer it lies in, which f gets
    // one for in exchange.
    void post(records::datafile& file, std::span<const records::employee> run) {
        slot& s = ring[posted.get() % ring.size()];
        s.recs = file.trade(std::move(s.recs));
        s.run = run;
        posted.add();
    }

    // Where the reader writes: whether the oldest round not yet written is
    // made, and whether there is one.
    bool ready() const {
        unsigned w = written.load(std::memory_order_relaxed);
        return w < posted.get() && ring[w % ring.size()].done.load(std::memory_order_acquire) == w + 1;
    }
    bool pending() const { return written.load(std::memory_order_relaxed) < posted.get(); }
    // The text of the oldest round not yet written, once made (helping to
    // make rounds meanwhile); then the round counts as written.
    template <class F>
    void next(F out) {
        unsigned w = written.load(std::memory_order_relaxed);
        slot& s = ring[w % ring.size()];
        while (!made_(w)) {
            unsigned m = made.get();  // before the look: a round made after it changes it
            if (made_(w)) break;
            if (!help()) made.changed(m);
        }
        remake(s);
        out(s.text);
        written.store(w + 1, std::memory_order_release);
    }

    // Where the threads write: once the ring has room (or every round is
    // written, with all), helping to make rounds meanwhile; false once a
    // write has failed.
    bool room(bool all = false) {
        for (;;) {
            unsigned w = wrote.get();  // before the look, as in next()
            if (broken.load(std::memory_order_acquire)) return false;
            if (all ? !pending() : !full()) return true;
            if (!help()) wrote.changed(w);
        }
    }
    // Memory ran out where a round's text was made again to be written.
    bool starved() const { return hungry.load(std::memory_order_acquire); }

private:
    struct slot {
        pages::buffer<records::employee> recs;
        std::span<const records::employee> run;
        block text;
        bool failed = false;  // written before done, read after it
        std::atomic<unsigned> done{0};
    };

    bool made_(unsigned k) const { return ring[k % ring.size()].done.load(std::memory_order_seq_cst) == k + 1; }

    // A round's text made again where its thread could not; out of memory
    // here too ends the listing.
    void remake(slot& s) {
        if (!s.failed) return;
        s.text.make(s.run.data(), s.run.size(), f);
        s.failed = false;
    }

    // Makes the next round posted and not claimed, if there is one.
    bool help() {
        unsigned k = claimed.load(std::memory_order_relaxed);
        if (k == posted.get() || stop.load(std::memory_order_relaxed)) return false;
        if (!claimed.compare_exchange_strong(k, k + 1)) return false;
        slot& s = ring[k % ring.size()];
        try {
            s.text.make(s.run.data(), s.run.size(), f);
        } catch (const std::bad_alloc&) {
            s.text.n = 0;
            s.failed = true;
        }
        s.done.store(k + 1, std::memory_order_seq_cst);
        made.add();
        if (out) writeout();
        return true;
    }

    void work() {
        for (;;) {
            unsigned now = posted.get();  // before the look, as in next()
            if (stop.load(std::memory_order_relaxed)) return;
            if (!help()) posted.changed(now);
        }
    }

    // Writes every made round after the last written, in turn, unless
    // another thread is doing so. A round made while the pen is let go is
    // seen by the look after it, or its maker takes the pen.
    void writeout() {
        for (;;) {
            if (pen.exchange(true, std::memory_order_seq_cst)) return;
            unsigned w = written.load(std::memory_order_relaxed);
            while (!broken.load(std::memory_order_relaxed) && made_(w)) {
                slot& s = ring[w % ring.size()];
                bool fine = true;
                try {
                    remake(s);
                } catch (const std::bad_alloc&) {
                    hungry.store(true, std::memory_order_release);
                    fine = false;
                }
                if (!fine || !(*out)(s.text.buf.get(), s.text.size())) {
                    broken.store(true, std::memory_order_release);
                    wrote.add();
                    break;
                }
                written.store(++w, std::memory_order_release);
                wrote.add();
            }
            pen.store(false, std::memory_order_seq_cst);
            if (broken.load(std::memory_order_acquire) || !made_(written.load(std::memory_order_acquire))) return;
        }
    }

    const form& f;
    std::vector<slot> ring;
    count posted, made, wrote;
    std::atomic<unsigned> claimed{0};
    std::atomic<unsigned> written{0};
    std::atomic<bool> broken{false}, hungry{false}, pen{false};
    const sink* out = nullptr;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;  // last: the threads see the rest made
};

// A crew of up to n threads, or none where not one thread, or not the
// ring's memory, can be had: the listing then goes on on one thread.
std::unique_ptr<crew> spread(unsigned n, const form& how, const sink* out) {
    std::unique_ptr<crew> c;
    try {
        c = std::make_unique<crew>(n, how);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return c->start(n, out) > 0 ? std::move(c) : nullptr;
}

}  // namespace

void onstart(std::function<void()> f) { starting = std::move(f); }

bool list(records::datafile& f, const form& how, const sink& out, unsigned threads, bool anythread) {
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
    std::size_t seen = 0, held = 0;  // records read, and read since the lock was let go
    block one;
    std::unique_ptr<crew> c;
    bool large = false;
    for (auto run = f.steps(); ok && !run.empty(); run = f.steps()) {
        if (seen == 0) large = f.size() >= static_cast<std::int64_t>(spreadat * sizeof(records::employee));
        seen += run.size();
        if (!c && threads > 1 && (large || seen >= spreadat) && !(c = spread(threads - 1, how, anythread ? &out : nullptr)))
            threads = 1;
        if (!c) {
            if (!one.takes(run.size(), how)) emit(one);
            one.add(run.data(), run.size(), piece + records::datafile::scanrecs(), how);
            if (one.n >= piece) emit(one);
            continue;
        }
        emit(one);  // what one thread made before the others came
        if (c->writer()) {
            // The lock is let go before the reader waits for room in the
            // ring, and once piece records have been read under it, as on
            // one thread: none is held while the output may stall and the
            // ring fills, and reads that follow one another at once take it
            // once for several runs.
            held += run.size();
            if (held >= piece || c->full()) {
                f.release();
                held = 0;
            }
            ok = c->room();
            if (ok) c->post(f, run);
            continue;
        }
        while (ok && c->full()) c->next(emit);
        c->post(f, run);
        while (ok && c->ready()) c->next(emit);
    }
    if (c && c->writer()) {
        f.release();
        ok = c->room(true) && ok;
        if (c->starved()) throw std::bad_alloc();
    }
    if (c && !c->writer())
        while (ok && c->pending()) c->next(emit);
    emit(one);
    return ok;
}

bool list(records::datafile& f, breaks b, const sink& out, unsigned threads) {
    return list(f, textform(b), out, threads);
}

}  // namespace lines
