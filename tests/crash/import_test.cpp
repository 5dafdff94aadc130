// An import killed anywhere in its pass over the file: EMP.DAT holds the old records or the old ones
// and every imported row, never some of the rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "created.hpp"
#include "digest.hpp"
#include "empdat.hpp"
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
using testing_support::spit;

// The parameter is the signal number that ends each import.
class KillImport : public ::testing::TestWithParam<int> {};

TEST_P(KillImport, LeavesTheOldFileOrAllOfTheRows) {
    const int sig = GetParam();
    testing_support::tempdir dir;
    std::string old, csv = "name,age,salary\n", imported;
    // 1.5 here and 2.25 below are exact in binary floating point, so the records built here can
    // match the program's byte for byte. At 48 bytes a record the file grows from 9,600,000 bytes
    // to 16,800,000.
    for (int i = 0; i < 200000; ++i) old += record("Old" + std::to_string(i), i, 1.5f);
    for (int i = 0; i < 150000; ++i) {
        csv += "New" + std::to_string(i) + "," + std::to_string(i) + ",2.25\n";
        imported += record("New" + std::to_string(i), i, 2.25f);
    }
    // Imported rows go after the old ones in CSV order; a file holding only some of them matches
    // neither sum.
    const std::uint64_t oldsum = digest(old), newsum = digest(old + imported);
    const fs::path data = dir.path / "EMP.DAT";
    spit(dir.path / "in.csv", csv);
    launch how;
    how.cwd = dir.path;

    // How long the file's pass takes here, from the creation of Temp.dat
    // (the rows are read and checked before it) to the end.
    spit(data, old);
    std::chrono::nanoseconds whole;
    {
        // Watching begins before the process starts, so that the creation of Temp.dat cannot be
        // missed.
        testing_support::created temp(dir.path);
        ASSERT_TRUE(temp.watching());
        process p({EMP_BINARY, "import", "in.csv"}, how);
        ASSERT_TRUE(temp.wait("Temp.dat", 60s));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(testing_support::describe(p.wait()), "exit 0") << p.err;
        whole = std::chrono::steady_clock::now() - t0;
    }
    // An import left alone must give exactly newsum, or the rounds below would compare with a
    // wrong expectation.
    ASSERT_EQ(digestfile(data), newsum);

    std::mt19937_64 rng(std::random_device{}());
    // The delay runs a quarter past the measured time: a pass of 80 ms gives delays from 0 to 100
    // ms, so that the end of the pass is covered even when a round runs slower.
    std::uniform_int_distribution<long> when(0, whole.count() * 5 / 4);
    int asold = 0, asnew = 0, midpass = 0;
    const int kills = 40;
    for (int k = 0; k < kills; ++k) {
        // The round before may have ended with the rows added, so each one starts from the old
        // records again.
        spit(data, old);
        testing_support::created temp(dir.path);
        ASSERT_TRUE(temp.watching());
        process p({EMP_BINARY, "import", "in.csv"}, how);
        ASSERT_TRUE(temp.wait("Temp.dat", 60s));
        // Counted from the sight of Temp.dat, as the measured time was, so the delay falls within
        // the same span.
        std::this_thread::sleep_for(std::chrono::nanoseconds(when(rng)));
        p.signal(sig);
        int st = p.wait();
        if (fs::exists(dir.path / "Temp.dat")) ++midpass;
        fs::remove(dir.path / "Temp.dat");
        if (sig != SIGKILL) {
            EXPECT_FALSE(fs::exists(dir.path / "Temp.dat")) << "kill " << k << ": Temp.dat left behind";
            // Exit 0 is accepted too, since the import may finish before the signal comes.
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == sig) || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
                << "kill " << k << ": " << testing_support::describe(st);
        }
        std::uint64_t sum = digestfile(data);
        ASSERT_TRUE(sum == oldsum || sum == newsum)
            << "kill " << k << ": EMP.DAT of " << fs::file_size(data) << " bytes is neither";
        (sum == oldsum ? asold : asnew)++;
    }
    std::cout << "[ figures  ] " << kills << " kills by " << ::strsignal(sig) << " in import passes of "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
              << " ms: " << asold << " old, " << asnew << " with every row, " << midpass
              << " left a half-built Temp.dat\n";
    // The kills must have landed inside the file's pass, or this proved nothing.
    if (sig == SIGKILL) {
        EXPECT_GT(midpass, 0);
    }
    // Asked of both signals: at least one kill must come early enough to find the old records
    // still in place.
    EXPECT_GT(asold, 0);
}

// The suffixes are the abbreviated signal names, KILL and TERM.
INSTANTIATE_TEST_SUITE_P(Signals, KillImport, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
