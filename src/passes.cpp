// The passes that rewrite the file (passes.hpp).
#include "passes.hpp"

#include <cstdint>
#include <vector>

#include "replacement.hpp"

namespace records {

namespace {

// A pass is made again only where its rename was refused with the file held
// open and the lock was let go for it, or where its rewrite in place waited
// for listings to end (replacement::again()): the second one rewrites in
// place, the last one holds the scan lock already.
constexpr int rounds = 3;

// An import's records as a rewrite in place needs them: it keeps room past
// the records for every new one, so there they are counted first, by reading
// the input ahead where it can be read again, else by holding them in memory
// (the one case in which what an import holds grows with its input).
class counted {
public:
    explicit counted(source& from) : from(from) {}
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;

    // The record after the one last given, or false at the end.
    bool next(employee& e) {
        if (!holding) return from.next(e);
        if (at == held.size()) return false;
        e = held[at++];
        return true;
    }
    // The first record again; false where the input cannot give it.
    bool restart(employee& first) {
        if (!holding) return from.again() && from.next(first);
        at = 0;
        return next(first);
    }
    // The bytes of all the records, first (given already, and given again
    // where the input is read ahead) with them; -1 where they cannot be told.
    std::int64_t bytes(employee& first) {
        if (!holding && from.again()) {
            std::int64_t n = 0;
            employee x;
            while (from.next(x)) ++n;
            return restart(first) ? n * static_cast<std::int64_t>(recsize) : -1;
        }
        if (!holding) {
            held.push_back(first);
            employee x;
            while (from.next(x)) held.push_back(x);
            holding = true;
            at = 1;
        }
        return static_cast<std::int64_t>(held.size() * recsize);
    }

private:
    source& from;
    std::vector<employee> held;
    bool holding = false;  // every record is in held, the input read to its end
    std::size_t at = 0;    // the next of held to give
};

}  // namespace

error erase(datafile& f, std::string_view name, std::size_t& count, bool& done) {
    error e;
    scanhold span(f, false);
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
    counted input(from);
    auto bytes = [&] { return input.bytes(rec); };
    error e;
    scanhold span(f, false);
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && !input.restart(rec))
            return {error::changed, f.name(), " was held open by another program, and the input cannot be read again"};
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
            more = input.next(rec);
        }
        if (!e && from.stopped()) return {};
        if (!e) e = r.commit(f, done);
        if (!r.again()) break;
    }
    return e;
}

error modify(datafile& f, const employee& e, datafile::stage& reached) {
    bool changed = false;
    if (error err = f.overwrite(e, changed, reached)) return err;
    if (changed) return {error::changed, f.name(), ": the record was changed or deleted by another program"};
    return {};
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
        error err = modify(f, e, reached ? *reached : ignored);
        if (err.is != error::changed) return err;
    }
    return {error::changed, f.name(), " keeps being changed by another program; nothing was modified"};
}

}  // namespace records
