// SIGKILL at random moments of delete, modify and import passes and of a
// batch of adds (SIGTERM and SIGINT too): nothing can clean up after a
// SIGKILL, so what is on disk at each instant must already be safe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "digest.hpp"
#include "empdat.hpp"
#include "reachable.hpp"
#include "records.hpp"
#include "run.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::digest;
using testing_support::digestfile;
using testing_support::launch;
using testing_support::process;
using testing_support::record;
using testing_support::slurp;
using testing_support::spit;

std::mt19937_64 seeded(std::uint64_t& seed) {
    seed = std::random_device{}();
    return std::mt19937_64(seed);
}

enum class pass { erase, modify, import };

struct killer {
    int sig;
    int kills;
    // EMP.DAT has a second name, a hard link in another directory, so that
    // the pass rewrites it in place through a tail past its records, which
    // the next emp finishes, through whichever name.
    bool linked = false;
    pass op = pass::erase;
    // EMP.DAT is 2001's, group 1234's and 0660, in a directory of that
    // group: the pass is 2002's, who cannot give a new file to 2001 and so
    // rewrites in place; the add after it is 2001's, through a symbolic link
    // in another directory.
    bool shared = false;
    int records = 1'000'000;
};

const char* passname(pass op) {
    return op == pass::erase ? "" : op == pass::modify ? "Modify" : "Import";
}

void PrintTo(const killer& k, std::ostream* os) {
    *os << passname(k.op) << (*passname(k.op) ? " " : "") << sigabbrev_np(k.sig)
        << (k.linked ? " in place" : "") << (k.shared ? " group-shared" : "") << ", " << k.records
        << " records, " << k.kills << " kills";
}

class KillPass : public ::testing::TestWithParam<killer> {};

// A delete, modify or import pass, killed anywhere in it: EMP.DAT is the
// old file or the new one, never anything in between. A signal that can be
// caught also takes the half-built Temp.dat away. Where the pass rewrites
// EMP.DAT in place, an add through the other name comes next, then a
// listing through each name: EMP.DAT is then the old records or the new
// ones, with the add, through both names and for both users, and no
// Temp.dat is ever made for it.
TEST_P(KillPass, LeavesOldOrNewFile) {
    const killer kp = GetParam();
    const int sig = kp.sig, kills = kp.kills, records = kp.records;
    const bool inplace = kp.linked || kp.shared;
    const uid_t owner = 2001, other = 2002;
    const gid_t group = 1234;
    if (kp.shared && ::geteuid() != 0) GTEST_SKIP() << "needs root, to act as users 2001 and 2002";
    testing_support::tempdir dir;
    std::string old, kept, csv = "name,age,salary\n";
    old.reserve(records * records::recsize);
    for (int i = 0; i < records; ++i) {
        bool last = i + 1 == records;
        std::string r = record(i % 10 == 3 ? "Gone" : last ? "Last" : "Keep" + std::to_string(i), i, i * 0.25f);
        old += r;
        if (kp.op == pass::erase && i % 10 != 3) kept += r;
        if (kp.op == pass::modify) kept += last ? record("Moved", 9, 9.5f) : r;
    }
    if (kp.op == pass::import) {
        kept = old;
        for (int i = 0; i < records / 2; ++i) {
            csv += "New" + std::to_string(i) + "," + std::to_string(i % 90) + ",2.25\n";
            kept += record("New" + std::to_string(i), i % 90, 2.25f);
        }
        spit(dir.path / "in.csv", csv);
    }
    const std::uint64_t oldsum = digest(old), newsum = digest(kept);
    const std::string added = record("Xsame", 7, 7);
    const std::uint64_t oldadded = digest(old + added), newadded = digest(kept + added);
    const std::string data = (dir.path / records::dataname).string();
    const std::string script = "4\nGone\nn\n5\n";
    const std::string prompt = "Enter name of employee to delete: ";
    const std::string done = "Delete another record(y/n)";

    // The second name is in another directory: nothing beside EMP.DAT is
    // found from there.
    const std::string twin = (dir.path / "other" / "twin").string();
    spit(data, old);
    if (inplace) fs::create_directory(dir.path / "other");
    if (kp.linked) fs::create_hard_link(data, twin);
    launch passer = launch::merged(dir.path), adder = launch::merged(dir.path / "other");
    std::string prog = EMP_BINARY;
    if (kp.shared) {
        prog = testing_support::reachable(dir.path);
        fs::create_symlink(data, twin);
        for (const std::string& p : {dir.path.string(), data}) ASSERT_EQ(::chown(p.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(dir.path.c_str(), 0770), 0);
        ASSERT_EQ(::chmod(data.c_str(), 0660), 0);
        passer.as = launch::user{other, other, {group}};
        adder.as = launch::user{owner, owner, {group}};
    }
    auto begin = [&] {
        auto c = std::make_unique<process>(
            kp.op == pass::erase    ? std::vector<std::string>{prog}
            : kp.op == pass::modify ? std::vector<std::string>{prog, "modify", "Last", "Moved", "9", "9.5"}
                                    : std::vector<std::string>{prog, "import", "in.csv"},
            passer);
        if (kp.op != pass::erase) return c;
        if (!c->waitout("Your Choice: ", 30s)) return decltype(c)();
        c->send("4\n");
        if (!c->waitout(prompt, 30s)) return decltype(c)();
        c->send(script.substr(2));
        return c;
    };
    // What a listing through a name shows of each state, with the add.
    auto listing = [&](const launch& how, const std::string& name) {
        process l({prog, "-f", name, "list"}, how);
        l.endinput();
        std::string st = testing_support::describe(l.wait());
        return st == "exit 0" ? digest(l.out) : 0;
    };
    std::uint64_t oldlist = 0, newlist = 0;
    if (inplace) {
        for (auto [state, sum] : {std::pair{old + added, &oldlist}, std::pair{kept + added, &newlist}}) {
            spit(data, state);
            *sum = listing(passer, records::dataname);
        }
        spit(data, old);
    }

    // How long a whole pass takes here: for the delete from the name typed
    // to the next prompt, for the others from the start to the exit.
    std::chrono::nanoseconds whole;
    {
        auto t0 = std::chrono::steady_clock::now();
        auto c = begin();
        ASSERT_TRUE(c);
        if (kp.op == pass::erase) {
            ASSERT_TRUE(c->waitout(done, 60s));
            whole = std::chrono::steady_clock::now() - t0;
            c->endinput();
            c->wait();
        } else {
            c->endinput();
            ASSERT_EQ(testing_support::describe(c->wait()), "exit 0") << c->out;
            whole = std::chrono::steady_clock::now() - t0;
        }
        ASSERT_EQ(digestfile(data), newsum);
    }

    std::uint64_t seed;
    auto rng = seeded(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<long> when(0, whole.count() * 5 / 4);
    // A rewrite in place is the old file only until its new records are
    // whole past the old ones, early in the pass: every other kill there
    // comes in the pass's first eighth, so that some find it old.
    std::uniform_int_distribution<long> early(0, whole.count() / 8);
    int asold = 0, asnew = 0, midpass = 0, cut = 0;
    int finished = 0;  // EMP.DAT left part rewritten, and finished at the next start
    // A SIGKILL must land inside the pass's own window (past the new
    // records' sync, before the cut) at least once, and some kill before
    // the pass changed anything, which a loaded machine may make rare: the
    // kills go on, up to four times as many, until both have.
    const bool mustland = sig == SIGKILL && kp.op != pass::modify;
    auto landed = [&] { return (inplace ? finished : midpass) > 0; };
    auto enough = [&] { return (!mustland || landed()) && asold > 0; };
    int made = 0;
    for (int k = 0; k < kills || (!enough() && k < 4 * kills); ++k, ++made) {
        fs::remove(dir.path / records::tempname);
        if (k == 0 || digestfile(data) != oldsum) spit(data, old);
        auto c = begin();
        ASSERT_TRUE(c);
        std::this_thread::sleep_for(std::chrono::nanoseconds(inplace && k % 2 ? early(rng) : when(rng)));
        c->signal(sig);
        int st = c->wait();
        if (WIFSIGNALED(st)) ++cut;
        if (sig != SIGKILL) {
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == sig) || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
                << "kill " << k << ": wait status " << st;
        }
        bool left = fs::exists(dir.path / records::tempname);
        if (inplace) {
            std::uint64_t before = digestfile(data);
            if (before != oldsum && before != newsum) ++finished;
            process again({prog, "-f", "twin", "add", "Xsame", "7", "7"}, adder);
            again.endinput();
            EXPECT_EQ(testing_support::describe(again.wait()), "exit 0") << again.out;
            // On a group-shared file the pass learns that it rewrites in
            // place only once its new file cannot be given the owner: a
            // SIGKILL just then can leave that file, empty and unused, for
            // the next delete to remove (its mark is 2002's to read, the file
            // being 2002's alone, so 2001's add leaves it); nothing else may
            // be left.
            if (!(kp.shared && sig == SIGKILL)) {
                EXPECT_FALSE(left) << "kill " << k << ": a Temp.dat made for a rewrite in place";
            } else if (left) {
                EXPECT_EQ(fs::file_size(dir.path / records::tempname), 0u) << "kill " << k;
            }
            EXPECT_TRUE(fs::equivalent(data, twin)) << "kill " << k << ": EMP.DAT split from its twin";
            std::uint64_t sum = digestfile(data);
            ASSERT_TRUE(sum == oldadded || sum == newadded)
                << "kill " << k << ": EMP.DAT of " << fs::file_size(data) << " bytes is neither, with the add";
            const std::uint64_t want = sum == oldadded ? oldlist : newlist;
            EXPECT_EQ(listing(passer, records::dataname), want) << "kill " << k << ": the listing through EMP.DAT";
            EXPECT_EQ(listing(adder, "twin"), want) << "kill " << k << ": the listing through the other name";
            if (kp.shared) {
                struct stat s{};
                ASSERT_EQ(::stat(data.c_str(), &s), 0);
                EXPECT_TRUE(s.st_uid == owner && s.st_gid == group && (s.st_mode & 07777) == 0660)
                    << "kill " << k << ": EMP.DAT now " << s.st_uid << ":" << s.st_gid << " mode " << std::oct
                    << (s.st_mode & 07777);
            }
            (sum == oldadded ? asold : asnew)++;
            spit(data, old);
            continue;
        } else if (sig != SIGKILL) {
            EXPECT_FALSE(left) << "kill " << k << ": Temp.dat left behind";
        }
        if (left) ++midpass;
        std::uint64_t sum = digestfile(data);
        ASSERT_TRUE(sum == oldsum || sum == newsum)
            << "kill " << k << ": EMP.DAT of " << fs::file_size(data) << " bytes is neither";
        (sum == oldsum ? asold : asnew)++;
    }
    std::cout << "[ figures  ] " << made << " kills by " << ::strsignal(sig) << " in " << passname(kp.op)
              << (kp.op == pass::erase ? "delete" : "") << " passes of " << whole.count() / 1000000
              << " ms: " << cut << " cut short, " << asold << " old, " << asnew << " new, " << midpass
              << " left a half-built Temp.dat"
              << (inplace ? ", " + std::to_string(finished) + " rewrites in place finished at start" : "")
              << "\n";
    // The kills must have landed inside passes, or this proved nothing. A
    // modify's tail lives only for its two small writes, which few kills
    // meet; its pass is mostly the look for the record.
    EXPECT_GT(cut, 0);
    if (mustland) {
        EXPECT_TRUE(landed()) << "no SIGKILL in " << made << " landed inside a pass's window";
    }
    EXPECT_GT(asold, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, KillPass,
    ::testing::Values(killer{SIGKILL, 30}, killer{SIGTERM, 20}, killer{SIGINT, 20}, killer{SIGKILL, 30, true},
                      killer{SIGTERM, 20, true},
                      killer{SIGKILL, 20, true, pass::modify, false, 200'000},
                      killer{SIGTERM, 12, true, pass::modify, false, 200'000},
                      killer{SIGKILL, 20, false, pass::modify, true, 200'000},
                      killer{SIGKILL, 20, true, pass::import, false, 200'000},
                      killer{SIGTERM, 12, true, pass::import, false, 200'000},
                      killer{SIGKILL, 20, false, pass::import, true, 200'000},
                      killer{SIGTERM, 12, false, pass::import, true, 200'000}),
    [](const auto& info) {
        const killer& k = info.param;
        return std::string(passname(k.op)) + sigabbrev_np(k.sig) + (k.linked ? "InPlace" : "") +
               (k.shared ? "Shared" : "");
    });

// A scripted batch of adds, killed anywhere: the file holds whole records,
// the first ones of the batch in order, at least every one whose "(y/n)"
// prompt had been shown.
TEST(Kill, DuringAddsKeepsEveryPromptedRecord) {
    testing_support::tempdir dir;
    constexpr int batch = 20000;
    std::string script = "1\n", want;
    for (int i = 0; i < batch; ++i) {
        script += "N" + std::to_string(i) + " " + std::to_string(i % 90) + " " + std::to_string(i) + ".5\n";
        script += i + 1 < batch ? "y\n" : "n\n";
        want += record("N" + std::to_string(i), i % 90, static_cast<float>(i) + 0.5f);
    }
    script += "5\n";
    const std::string data = (dir.path / records::dataname).string();
    const std::string prompt = "\nAdd another record(y/n) ";

    auto feed = [&](process& c) {
        return std::thread([&c, &script] { c.send(script); });
    };
    std::chrono::nanoseconds whole;
    {
        spit(data, "");
        process c({EMP_BINARY}, launch::merged(dir.path));
        auto t0 = std::chrono::steady_clock::now();
        std::thread w = feed(c);
        int st = c.wait();
        whole = std::chrono::steady_clock::now() - t0;
        w.join();
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        ASSERT_EQ(slurp(data), want);
    }

    std::uint64_t seed;
    auto rng = seeded(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<long> when(0, whole.count());
    constexpr int kills = 20;
    std::size_t fewest = batch, most = 0;
    int torn = 0;
    for (int k = 0; k < kills; ++k) {
        spit(data, "");
        process c({EMP_BINARY}, launch::merged(dir.path));
        std::thread w = feed(c);
        std::thread r([&c] { c.drain(); });
        std::this_thread::sleep_for(std::chrono::nanoseconds(when(rng)));
        c.signal(SIGKILL);
        r.join();
        w.join();
        c.wait();
        std::size_t shown = 0;
        for (auto p = c.out.find(prompt); p != std::string::npos; p = c.out.find(prompt, p + 1)) ++shown;
        std::string got = slurp(data);
        // A kill can cut the one write in flight: the kernel stops a write
        // between two pages when a fatal signal is pending, and a record
        // may span two. What is left of it is a partial block, which is no
        // record and is written over by the next append; the bytes before it
        // are whole records, and it holds the first bytes of the next one.
        // Such a cut ends where a page does, and nowhere else.
        if (got.size() % records::recsize) {
            ++torn;
            ASSERT_EQ(got.size() % 4096, 0u) << "kill " << k << ": a record cut off a page's end";
        }
        std::size_t n = got.size() / records::recsize;
        ASSERT_GE(n, shown) << "kill " << k << ": a prompted record is missing";
        // Output waits in the program's buffer while typed input is at hand,
        // so records can be on disk well before their prompts are seen.
        ASSERT_LE(n, static_cast<std::size_t>(batch)) << "kill " << k;
        ASSERT_EQ(got, want.substr(0, got.size())) << "kill " << k;
        fewest = std::min(fewest, n);
        most = std::max(most, n);
    }
    std::cout << "[ figures  ] " << kills << " kills in a batch of " << batch << " adds: between "
              << fewest << " and " << most << " records on disk, every prompted one there, " << torn
              << " with the record in flight cut short\n";
}

}  // namespace
