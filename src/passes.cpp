// The passes that rewrite the file (passes.hpp).
#include "passes.hpp"

#include <cstdint>
#include <vector>

#include "replacement.hpp"

namespace records {

namespace {

// A pass is made a second time only where its rename was refused with the
// file held open and the lock was let go for it (replacement::again()): the
// second one rewrites in place.
constexpr int rounds = 2;

}  // namespace

error erase(datafile& f, std::string_view name, std::size_t& count, bool& done) {
    error e;
    for (int round = 0; round < rounds; ++round) {
        count = 0;
        done = false;
        pass rewrite(f);
        replacement r;
        e = r.hold(f);
        const employee* rec = nullptr;
        namematch match(name);
        if (!e) {
            f.rewind();
            rec = f.step();
            while (rec && !match(*rec)) rec = f.step();
            e = f.scanerror();
        }
        if (!e && !rec && f.wholerecords()) return {};
        if (!e) e = r.begin(f, f.offset());
        if (!e && rec) count = 1;
        while (!e && rec && (rec = f.step())) {
            if (match(*rec)) ++count;
            else e = r.put(*rec);
        }
        if (!e) e = f.scanerror();
        if (!e) e = r.commit(f, done);
        if (!r.again()) break;
    }
    if (!done) count = 0;
    return e;
}

error appendall(datafile& f, std::span<const employee> recs, bool& done) {
    struct given final : source {
        std::span<const employee> all;
        std::size_t at = 0;
        bool next(employee& e) override {
            if (at == all.size()) return false;
            e = all[at++];
            return true;
        }
        bool stopped() const override { return false; }
        bool again() override {
            at = 0;
            return true;
        }
    } from;
    from.all = recs;
    return appendfrom(f, from, done);
}

error appendfrom(datafile& f, source& from, bool& done) {
    done = false;
    employee rec;
    // Nothing to add leaves the file as it is, untouched.
    if (!from.next(rec)) return {};
    // A rewrite in place keeps room past the records for every new one, so
    // there they are counted first: by reading the input ahead where it can
    // be read again, else by holding them in memory (the one case in which
    // what an import holds grows with its input).
    std::vector<employee> held;
    bool holding = false;
    std::size_t at = 0;  // the next of held to give
    auto next = [&](employee& e) {
        if (!holding) return from.next(e);
        if (at == held.size()) return false;
        e = held[at++];
        return true;
    };
    auto restart = [&] {
        if (!holding) return from.again() && from.next(rec);
        at = 0;
        return next(rec);
    };
    auto bytes = [&]() -> std::int64_t {
        if (!holding && from.again()) {
            std::int64_t n = 0;
            employee x;
            while (from.next(x)) ++n;
            return restart() ? n * static_cast<std::int64_t>(recsize) : -1;
        }
        if (!holding) {
            held.push_back(rec);
            employee x;
            while (from.next(x)) held.push_back(x);
            holding = true;
            at = 1;
        }
        return static_cast<std::int64_t>(held.size() * recsize);
    };
    error e;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && !restart())
            return {"", f.name(), 0, " was held open by another program, and the input cannot be read again"};
        done = false;
        pass rewrite(f);
        replacement r;
        std::int64_t end = 0;
        e = r.hold(f);
        if (!e) e = f.wholeend(end);
        if (!e) e = r.begin(f, end, bytes);
        bool more = true;
        while (!e && more) {
            e = r.put(rec);
            more = next(rec);
        }
        if (!e && from.stopped()) return {};
        if (!e) e = r.commit(f, done);
        if (!r.again()) break;
    }
    return e;
}

error change(datafile& f, std::string_view name, const employee& e, bool& found,
             datafile::stage* reached) {
    datafile::stage ignored;
    namematch match(name);
    // Each round that meets another process's change has seen that process
    // make progress; a file changed on every round for this long is stuck.
    for (int round = 0; round < 1000; ++round) {
        pass search(f);
        f.rewind();
        const employee* r = f.step();
        while (r && !match(*r)) r = f.step();
        if (error err = f.scanerror()) return err;
        found = r != nullptr;
        if (!found) return {};
        bool changed = false;
        if (error err = f.overwrite(e, changed, reached ? *reached : ignored)) return err;
        if (!changed) return {};
    }
    return {"", f.name(), 0, " keeps being changed by another program; nothing was modified"};
}

}  // namespace records
