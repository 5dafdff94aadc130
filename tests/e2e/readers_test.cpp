// Listings and exports of a file that other emp processes rewrite in place
// meanwhile (a hard-linked EMP.DAT, so that every delete and import is a
// rewrite in place): each is shown the old records or the new ones, whole,
// with status 0, however alike the records are; a rewrite in place waits for
// the listings under way, saying so, and can be ended while it waits.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "reachable.hpp"
#include "run.hpp"
#include "seed.hpp"
#include "tempdir.hpp"
#include "waitchan.hpp"
#include "wine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

const std::string waitnote = "is in use by another program; waiting for it to finish";

// Standard error without the notes of waits for another one's lock.
std::string unnoted(std::string err) {
    for (std::size_t at; (at = err.find(waitnote)) != std::string::npos;) {
        std::size_t from = err.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        std::size_t to = err.find('\n', at);
        err.erase(from, to == std::string::npos ? to : to + 1 - from);
    }
    return err;
}

class Readers : public ::testing::Test {
protected:
    std::unique_ptr<process> start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{EMP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        launch how;
        how.cwd = tmp.path;
        auto p = std::make_unique<process>(argv, how);
        p->endinput();
        return p;
    }
    outcome run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{EMP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        launch how;
        how.cwd = tmp.path;
        return testing_support::run(argv, "", how);
    }
    std::string data() const { return slurp(tmp.path / "F.DAT"); }

    tempdir tmp;
};

// Bob and 200,000 records alike, as F.DAT and G.DAT (one file, two names): a
// listing stuck on a full pipe holds off a delete in place of Bob, which says
// that it waits, changes nothing, and ends at a signal; once the listing is
// read to its end, it is the old records, whole, and the delete goes through.
TEST_F(Readers, AStuckListingHoldsOffADeleteInPlaceThatWaitsSayingSo) {
    constexpr int alike = 200'000;
    std::string old = record("Bob", 1, 1), kept;
    for (int i = 0; i < alike; ++i) kept += record("A", 1, 1);
    old += kept;
    spit(tmp.path / "F.DAT", old);
    fs::create_hard_link(tmp.path / "F.DAT", tmp.path / "G.DAT");

    auto list = start({"-f", "F.DAT", "list"});
    ASSERT_TRUE(pollfor([&] { return waitingin(list->pid).find("pipe_write") != std::string::npos; }, 30s))
        << "the listing never filled its pipe: " << waitingin(list->pid);

    auto ended = start({"-f", "G.DAT", "delete", "Bob"});
    ASSERT_TRUE(pollfor([&] { return ended->pump(20), ended->err.find(waitnote) != std::string::npos; }, 20s))
        << ended->err;
    EXPECT_EQ(ended->err.rfind("emp: G.DAT " + waitnote, 0), 0u) << ended->err;
    EXPECT_EQ(data(), old);
    ended->signal(SIGTERM);
    ended->wait(20s);
    EXPECT_FALSE(ended->timedout);
    EXPECT_EQ(data(), old);
    EXPECT_FALSE(fs::exists(tmp.path / "G.DAT.Temp.dat"));

    auto gone = start({"-f", "G.DAT", "delete", "Bob"});
    ASSERT_TRUE(pollfor([&] { return gone->pump(20), gone->err.find(waitnote) != std::string::npos; }, 20s))
        << gone->err;
    EXPECT_EQ(data(), old);

    list->keep = 1 << 16;
    EXPECT_EQ(describe(list->wait(60s)), "exit 0") << list->err;
    EXPECT_EQ(list->err, "");
    EXPECT_EQ(list->droppedlines + lines(list->out), static_cast<std::size_t>(alike + 1));
    EXPECT_TRUE(list->out.ends_with("\nA 1 1.00\n"));
    EXPECT_EQ(describe(gone->wait(60s)), "exit 0") << gone->err;
    EXPECT_EQ(data(), kept);

    // From the start, the whole of it, Bob first.
    auto again = run({"-f", "F.DAT", "list"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(lines(again.out), static_cast<std::size_t>(alike));
    EXPECT_EQ(again.out.find("Bob"), std::string::npos);
}

// ---- the soak --------------------------------------------------------------

// Workers, each a run of commands one after another on names of its own
// (as root, two of them as two users of one group that shares the file),
// through several names of one hard-linked file of many records that none
// of them touches: adds, modifies, deletes and imports (each delete and
// import a rewrite in place), listings and exports. Every listing and export
// ends with status 0 and shows each untouched record once, in order, and
// the worker's own records exactly as its own commands left them; the file
// at the end holds just what every worker's commands left.
struct worker {
    int id;
    std::vector<std::string> own;  // its records' names, in file order
    int made = 0;                  // names made so far
    std::size_t listings = 0, rewrites = 0;
    std::vector<std::string> faults;
};

// The names emp is given: -f with each name of the file, and EMP_FILE.
const std::vector<std::vector<std::string>> spellings = {
    {"-f", "F.DAT"}, {"-f", "G.DAT"}, {"-f", "L.DAT"}, {"-f", "./G.DAT"}, {}};

std::string rowname(const std::string& line, bool csv) {
    return line.substr(0, line.find(csv ? ',' : ' '));
}

TEST_F(Readers, SoakOfRewritesInPlaceUnderListingsGivesEveryListingWhole) {
    constexpr int untouched = 20'000, workers = 3;
    // EMP_SOAK_COMMANDS=n makes each worker's run longer.
    const char* env = std::getenv("EMP_SOAK_COMMANDS");
    // Each start of the Windows build under Wine takes a good part of a second.
    const int commands = env ? std::atoi(env) : underwine ? 30 : 250;
    std::uint64_t seed = seedfrom("EMP_SOAK_SEED");
    SCOPED_TRACE("seed " + std::to_string(seed) + " (EMP_SOAK_SEED=" + std::to_string(seed) + " replays it)");

    std::string base;
    std::vector<std::string> fixed;
    for (int i = 0; i < untouched; ++i) {
        fixed.push_back("U" + std::to_string(i));
        base += record(fixed.back(), i % 100, 1.5f);
    }
    spit(tmp.path / "F.DAT", base);
    fs::create_hard_link(tmp.path / "F.DAT", tmp.path / "G.DAT");
    fs::create_symlink("F.DAT", tmp.path / "L.DAT");
    // As root, the file is 2001's and group 1234's, shared with 2002, and
    // the second and third workers are those two users.
    const gid_t group = 1234;
    const bool users = ::geteuid() == 0 && !underwine;
    if (users) {
        for (const fs::path& p : {tmp.path, tmp.path / "F.DAT"}) ASSERT_EQ(::chown(p.c_str(), 2001, group), 0);
        ASSERT_EQ(::chmod(tmp.path.c_str(), 0770), 0);
        ASSERT_EQ(::chmod((tmp.path / "F.DAT").c_str(), 0660), 0);
    }
    // Where the other users can run it.
    const std::string prog = users ? reachable(tmp.path) : std::string(EMP_BINARY);

    std::vector<worker> ws(workers);
    auto work = [&](worker& w) {
        std::mt19937_64 rng(seed + static_cast<std::uint64_t>(w.id));
        auto fault = [&](const std::string& what) { w.faults.push_back(what); };
        for (int c = 0; c < commands && w.faults.size() < 5; ++c) {
            const auto& name = spellings[rng() % spellings.size()];
            std::vector<std::string> args = name;
            launch how;
            how.cwd = tmp.path;
            if (users && w.id > 0) {
                auto uid = static_cast<uid_t>(2000 + w.id);
                how.as = launch::user{uid, uid, {group}};
            }
            if (name.empty()) how.env.push_back("EMP_FILE=G.DAT");
            std::string prefix = "W" + std::to_string(w.id) + "_";
            auto fresh = [&] { return prefix + std::to_string(w.made++); };
            int pick = static_cast<int>(rng() % 10);
            if (w.own.empty() && pick >= 2 && pick <= 4) pick = 0;
            std::string input;
            bool listing = false, csv = false;
            std::vector<std::string> after = w.own;
            switch (pick) {
            case 0: case 1: {  // add
                std::string n = fresh();
                args.insert(args.end(), {"add", n, "1", "2"});
                after.push_back(n);
                break;
            }
            case 2: {  // modify one of its own
                std::size_t k = rng() % w.own.size();
                std::string n = fresh();
                args.insert(args.end(), {"modify", w.own[k], n, "3", "4"});
                after[k] = n;
                break;
            }
            case 3: case 4: {  // delete one of its own, in place
                std::size_t k = rng() % w.own.size();
                args.insert(args.end(), {"delete", w.own[k]});
                after.erase(after.begin() + static_cast<std::ptrdiff_t>(k));
                ++w.rewrites;
                break;
            }
            case 5: {  // import two, in place
                std::string a = fresh(), b = fresh();
                args.insert(args.end(), {"import", "-"});
                input = "name,age,salary\n" + a + ",5,6\n" + b + ",7,8\n";
                after.push_back(a);
                after.push_back(b);
                ++w.rewrites;
                break;
            }
            default:  // a listing or an export
                listing = true;
                csv = pick == 9;
                args.push_back(csv ? "export" : "list");
                break;
            }
            std::vector<std::string> argv{prog};
            argv.insert(argv.end(), args.begin(), args.end());
            outcome o = testing_support::run(argv, input, how);
            std::string said = "command " + std::to_string(c) + " (" + args[args.size() > 2 ? 2 : 0] + ")";
            if (o.status != 0 || unnoted(o.err) != "") {
                fault(said + ": status " + describe(o.status) + ", " + o.err);
                continue;
            }
            if (!listing) {
                w.own = after;
                continue;
            }
            ++w.listings;
            // Every untouched record once, in order; its own as they are;
            // no other name twice.
            std::size_t next = 0;
            std::vector<std::string> mine;
            std::set<std::string> seen;
            std::size_t from = csv ? o.out.find('\n') + 1 : 0;
            bool twice = false;
            for (std::size_t at = from; at < o.out.size();) {
                std::size_t end = o.out.find('\n', at);
                if (end == std::string::npos) end = o.out.size();
                std::string n = rowname(o.out.substr(at, end - at), csv);
                at = end + 1;
                if (n.rfind(prefix, 0) == 0) mine.push_back(n);
                if (n[0] == 'U' && next < fixed.size() && n == fixed[next]) ++next;
                if (!seen.insert(n).second) twice = true;
            }
            if (next != fixed.size() || seen.size() < fixed.size())
                fault(said + ": " + std::to_string(next) + " of the untouched records in order");
            if (twice) fault(said + ": a record shown twice");
            if (mine != w.own) fault(said + ": its own records not as it left them");
        }
    };
    std::vector<std::thread> ts;
    for (int k = 0; k < workers; ++k) {
        ws[k].id = k;
        ts.emplace_back(work, std::ref(ws[k]));
    }
    for (auto& t : ts) t.join();

    std::size_t listings = 0, rewrites = 0;
    std::map<std::string, std::vector<std::string>> left;
    std::string file = data();
    ASSERT_EQ(file.size() % 48, 0u);
    ASSERT_EQ(file.substr(0, base.size()), base);
    for (std::size_t at = base.size(); at < file.size(); at += 48) {
        std::string n(file.c_str() + at);
        left[n.substr(0, n.find('_'))].push_back(n);
    }
    for (const worker& w : ws) {
        for (const std::string& f : w.faults) ADD_FAILURE() << "worker " << w.id << ": " << f;
        EXPECT_EQ(left["W" + std::to_string(w.id)], w.own) << "worker " << w.id;
        listings += w.listings;
        rewrites += w.rewrites;
    }
    EXPECT_FALSE(fs::exists(tmp.path / "F.DAT.Temp.dat"));
    std::cout << "[ figures  ] " << workers << " workers, " << workers * commands << " commands: " << listings
              << " listings and exports, " << rewrites << " rewrites in place\n";
}

}  // namespace
