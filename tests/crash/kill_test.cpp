// SIGKILL at random moments: nothing can clean up after it, so what is on
// disk at each instant must already be safe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "digest.hpp"
#include "empdat.hpp"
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

struct killer {
    int sig;
    int kills;
    // EMP.DAT has a second name, so that the delete rewrites it in place
    // through a tail past its records, which the next emp finishes, through
    // whichever name.
    bool linked = false;
};

void PrintTo(const killer& k, std::ostream* os) {
    *os << sigabbrev_np(k.sig) << (k.linked ? " in place" : "") << ", " << k.kills << " kills";
}

class KillDelete : public ::testing::TestWithParam<killer> {};

// A delete pass over a million records, killed anywhere in it: EMP.DAT is the
// old file or the new one, never anything in between. A signal that can be
// caught also takes the half-built Temp.dat away. Where the pass rewrites
// EMP.DAT in place, an add through the other name comes next: EMP.DAT is
// then the old records or the new ones, with the add, through both names,
// and no Temp.dat is ever made.
TEST_P(KillDelete, LeavesOldOrNewFile) {
    const int sig = GetParam().sig, kills = GetParam().kills;
    const bool linked = GetParam().linked;
    testing_support::tempdir dir;
    constexpr int records = 1'000'000;
    std::string old, kept;
    old.reserve(records * records::recsize);
    for (int i = 0; i < records; ++i) {
        std::string r = record(i % 10 == 3 ? "Gone" : "Keep" + std::to_string(i), i, i * 0.25f);
        old += r;
        if (i % 10 != 3) kept += r;
    }
    const std::uint64_t oldsum = digest(old), newsum = digest(kept);
    const std::string added = record("Xsame", 7, 7);
    const std::uint64_t oldadded = digest(old + added), newadded = digest(kept + added);
    const std::string data = (dir.path / records::dataname).string();
    const std::string script = "4\nGone\nn\n5\n";
    const std::string prompt = "Enter name of employee to delete: ";
    const std::string done = "Delete another record(y/n)";

    // How long a whole pass takes here, from the prompt to the next one.
    spit(data, old);
    // The second name is in another directory: nothing beside EMP.DAT is
    // found from there.
    const std::string twin = (dir.path / "other" / "twin").string();
    if (linked) {
        fs::create_directory(dir.path / "other");
        fs::create_hard_link(data, twin);
    }
    std::chrono::nanoseconds pass;
    {
        process c({EMP_BINARY}, launch::merged(dir.path));
        c.send("4\n");
        ASSERT_TRUE(c.waitout(prompt, 30s));
        auto t0 = std::chrono::steady_clock::now();
        c.send(script.substr(2));
        ASSERT_TRUE(c.waitout(done, 60s));
        pass = std::chrono::steady_clock::now() - t0;
        c.endinput();
        c.wait();
        ASSERT_EQ(digestfile(data), newsum);
    }

    std::uint64_t seed;
    auto rng = seeded(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<long> when(0, pass.count() * 5 / 4);
    // A rewrite in place is the old file only until its new records are
    // whole past the old ones, early in the pass: every other kill there
    // comes in the pass's first eighth, so that some find it old.
    std::uniform_int_distribution<long> early(0, pass.count() / 8);
    int asold = 0, asnew = 0, midpass = 0;
    int finished = 0;  // EMP.DAT left part rewritten, and finished at the next start
    for (int k = 0; k < kills; ++k) {
        fs::remove(dir.path / records::tempname);
        if (k == 0 || digestfile(data) != oldsum) spit(data, old);
        process c({EMP_BINARY}, launch::merged(dir.path));
        ASSERT_TRUE(c.waitout("Your Choice: ", 30s));
        c.send("4\n");
        ASSERT_TRUE(c.waitout(prompt, 30s));
        c.send(script.substr(2));
        std::this_thread::sleep_for(std::chrono::nanoseconds(linked && k % 2 ? early(rng) : when(rng)));
        c.signal(sig);
        int st = c.wait();
        bool left = fs::exists(dir.path / records::tempname);
        if (linked) {
            std::uint64_t before = digestfile(data);
            if (before != oldsum && before != newsum) ++finished;
            process again({EMP_BINARY, "-f", "twin", "add", "Xsame", "7", "7"},
                          launch::merged(dir.path / "other"));
            again.endinput();
            EXPECT_EQ(testing_support::describe(again.wait()), "exit 0");
            EXPECT_FALSE(left) << "kill " << k << ": a Temp.dat made for a rewrite in place";
            EXPECT_TRUE(fs::equivalent(data, twin)) << "kill " << k << ": EMP.DAT split from its twin";
            std::uint64_t sum = digestfile(data);
            ASSERT_TRUE(sum == oldadded || sum == newadded)
                << "kill " << k << ": EMP.DAT of " << fs::file_size(data) << " bytes is neither, with the add";
            (sum == oldadded ? asold : asnew)++;
            spit(data, old);
            continue;
        } else if (sig != SIGKILL) {
            EXPECT_FALSE(left) << "kill " << k << ": Temp.dat left behind";
        }
        if (sig != SIGKILL) {
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == sig) || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
                << "kill " << k << ": wait status " << st;
        }
        if (left) ++midpass;
        std::uint64_t sum = digestfile(data);
        ASSERT_TRUE(sum == oldsum || sum == newsum)
            << "kill " << k << ": EMP.DAT of " << fs::file_size(data) << " bytes is neither";
        (sum == oldsum ? asold : asnew)++;
    }
    std::cout << "[ figures  ] " << kills << " kills by " << ::strsignal(sig) << " in delete passes of "
              << pass.count() / 1000000
              << " ms: " << asold << " old, " << asnew << " new, " << midpass
              << " left a half-built Temp.dat"
              << (linked ? ", " + std::to_string(finished) + " rewrites in place finished at start" : "")
              << "\n";
    // The kills must have landed inside passes, or this proved nothing.
    if (sig == SIGKILL) {
        EXPECT_GT(linked ? finished : midpass, 0);
    }
    EXPECT_GT(asold, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, KillDelete,
                         ::testing::Values(killer{SIGKILL, 30}, killer{SIGTERM, 20}, killer{SIGINT, 20},
                                           killer{SIGKILL, 30, true}, killer{SIGTERM, 20, true}),
                         [](const auto& info) {
                             return std::string(sigabbrev_np(info.param.sig)) +
                                    (info.param.linked ? "InPlace" : "");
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
