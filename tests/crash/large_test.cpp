// A data file over 4 GiB, sparse: every offset past 2^32 must be reached and
// written where it belongs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "empdat.hpp"
#include "records.hpp"
#include "run.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::process;
using testing_support::record;
constexpr std::int64_t rs = records::recsize;

std::string at(const std::string& path, std::int64_t k) {
    std::string r(rs, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : ::pread(fd, r.data(), rs, k * rs);
    if (fd >= 0) ::close(fd);
    return n == rs ? r : std::string();
}

// Record 0 "First", then zeros (records with an empty name) up to the last
// two, "Keep" and "Last", which start past 4 GiB.
struct bigfile {
    static constexpr std::int64_t count = (std::int64_t{1} << 32) / rs + 3;
    static_assert((count - 2) * rs > (std::int64_t{1} << 32));

    explicit bigfile(const fs::path& dir) : path((dir / records::dataname).string()) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::ftruncate(fd, count * rs) == 0 &&
                  ::pwrite(fd, first.data(), rs, 0) == rs &&
                  ::pwrite(fd, keep.data(), rs, (count - 2) * rs) == rs &&
                  ::pwrite(fd, last.data(), rs, (count - 1) * rs) == rs;
        if (fd >= 0) ::close(fd);
        if (!ok) throw std::runtime_error("cannot make a sparse file of 4 GiB");
    }
    ~bigfile() { fs::remove(path); }

    std::string path;
    const std::string first = record("First", 1, 2), keep = record("Keep", 7, 8), last = record("Last", 9, 10);
};

int run(const fs::path& dir, const std::string& script, process*& out, std::unique_ptr<process>& hold) {
    hold = std::make_unique<process>(std::vector<std::string>{EMP_BINARY},
                                     testing_support::launch::merged(dir));
    out = hold.get();
    hold->keep = 1 << 16;
    hold->send(script);
    hold->endinput();
    return hold->wait(std::chrono::minutes(10));
}

bool exited0(int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; }

TEST(Large, LastRecordPast4GiBIsListedAndModifiedInPlace) {
    testing_support::tempdir dir;
    bigfile f(dir.path);
    std::unique_ptr<process> hold;
    process* c;

    ASSERT_TRUE(exited0(run(dir.path, "2\n\n5\n", c, hold)));
    // One line a record, the zero ones with an empty name, the last two at
    // the end of the listing.
    std::size_t lines = c->droppedlines + testing_support::lines(c->out);
    EXPECT_EQ(lines, static_cast<std::size_t>(bigfile::count));
    EXPECT_NE(c->out.find("\n 0 0.00\nKeep 7 8.00\nLast 9 10.00"), std::string::npos);

    ASSERT_TRUE(exited0(run(dir.path, "3\nLast\nLater 11 12.5\nn\n5\n", c, hold)));
    EXPECT_EQ(fs::file_size(f.path), static_cast<std::uintmax_t>(bigfile::count * rs));
    EXPECT_EQ(at(f.path, bigfile::count - 1), record("Later", 11, 12.5f));
    EXPECT_EQ(at(f.path, bigfile::count - 2), f.keep);
    EXPECT_EQ(at(f.path, 0), f.first);
    EXPECT_EQ(at(f.path, bigfile::count - 3), std::string(rs, '\0'));
}

// A name typed as a zero byte is the empty name: the delete drops every zero
// record, so the pass reads all 4 GiB but writes only what is kept.
TEST(Large, DeleteReadsPast4GiBAndKeepsTheRecordsThere) {
    testing_support::tempdir dir;
    bigfile f(dir.path);
    std::unique_ptr<process> hold;
    process* c;
    ASSERT_TRUE(exited0(run(dir.path, "4\n" + std::string(1, '\0') + "\nn\n2\n\n5\n", c, hold)));
    EXPECT_EQ(testing_support::slurp(f.path), f.first + f.keep + f.last);
    EXPECT_NE(c->out.find("\nFirst 1 2.00\nKeep 7 8.00\nLast 9 10.00"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / records::tempname));
}

// The full copy: a new file of 4 GiB is written, so this one runs only when
// asked for (EMP_BIG_DELETE=1), with the disk space for it.
TEST(Large, DeleteCopyingPast4GiBWritesEveryRecordInPlace) {
    if (!std::getenv("EMP_BIG_DELETE")) GTEST_SKIP() << "writes 4 GiB; set EMP_BIG_DELETE=1 to run";
    testing_support::tempdir dir;
    bigfile f(dir.path);
    std::unique_ptr<process> hold;
    process* c;
    ASSERT_TRUE(exited0(run(dir.path, "4\nKeep\nn\n5\n", c, hold)));
    EXPECT_EQ(fs::file_size(f.path), static_cast<std::uintmax_t>((bigfile::count - 1) * rs));
    EXPECT_EQ(at(f.path, bigfile::count - 2), f.last);
    EXPECT_EQ(at(f.path, bigfile::count - 3), std::string(rs, '\0'));
    EXPECT_EQ(at(f.path, 0), f.first);
    EXPECT_FALSE(fs::exists(dir.path / records::tempname));
}

}  // namespace
