// The passes that rewrite the data file, as the menu and the command line
// both run them: an all-or-none append of many records, a delete that counts
// what it removed, a modify by name; each under every failure point.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "faults.hpp"
#include "layers.hpp"
#include "records_fixture.hpp"

namespace {

using namespace records_fixture;

struct where {
    const char* label;
    std::string path;  // the data file
    std::string temp;  // where its Temp.dat is built
};

void PrintTo(const where& w, std::ostream* os) { *os << w.label; }

class Rewrites : public Records, public ::testing::WithParamInterface<where> {
protected:
    void SetUp() override { fs::create_directory("sub"); }
    std::unique_ptr<records::datafile> openat() {
        records::error err;
        auto f = records::datafile::open(GetParam().path, err);
        EXPECT_FALSE(err) << err.text();
        return f;
    }
    std::string data() const { return slurp(GetParam().path); }
    bool templeft() const { return fs::exists(fs::symlink_status(GetParam().temp)); }
};

// Failing the n-th call for n = 1, 2, ... until the pass gets through: before
// its rename the file is exactly as it was, from the rename on it is the new
// one; no Temp.dat is left either way, and the data file goes on working.
TEST_P(Rewrites, AppendAllIsAllOrNoneAtEveryFailurePoint) {
    for (bool kernelcopy : {true, false}) {
        SCOPED_TRACE(kernelcopy ? "copied in the kernel" : "copied through memory");
        testing_support::layers::reset();
        testing_support::layers::kernelcopy = kernelcopy;
        records::faults::layer(&testing_support::layers::watched);
        const std::string old = bytes(many(3)) + "part";
        const std::vector<employee> added = many(25000, "new");  // more than one block of writes
        const std::string after = bytes(many(3)) + bytes(added);
        spit(GetParam().path, old);
        auto f = openat();
        ASSERT_TRUE(f);
        long n = 1;
        int failed = 0, lateonly = 0;
        for (;; ++n) {
            ASSERT_LT(n, 200);
            records::faults::arm(n);
            bool done = false;
            records::error e = records::appendall(*f, added, done);
            records::faults::arm(0);
            if (!e) break;
            SCOPED_TRACE(n);
            ++failed;
            EXPECT_EQ(e.code, files::ioerror) << e.text();
            EXPECT_FALSE(templeft());
            if (done) {
                ++lateonly;
                EXPECT_TRUE(data() == after);
                spit(GetParam().path, old);
                f = openat();
                ASSERT_TRUE(f);
            } else {
                EXPECT_TRUE(data() == old) << data().size() << " bytes";
            }
        }
        EXPECT_GT(failed, 5);
        EXPECT_GT(lateonly, 0);  // the directory's sync after the rename
        EXPECT_TRUE(data() == after);
        EXPECT_FALSE(templeft());
        ASSERT_FALSE(f->append(record("Later", 1, 2)));
        EXPECT_TRUE(data() == after + bytes(record("Later", 1, 2)));
        records::faults::layer(nullptr);
    }
}

TEST_P(Rewrites, AppendAllOfNothingTouchesNothing) {
    spit(GetParam().path, "part");
    auto f = openat();
    ASSERT_TRUE(f);
    bool done = true;
    EXPECT_FALSE(records::appendall(*f, {}, done));
    EXPECT_FALSE(done);
    EXPECT_EQ(data(), "part");
}

TEST_P(Rewrites, EraseCountsWhatWentAtEveryFailurePoint) {
    const std::vector<employee> recs = {record("Ann", 1, 1), record("Bob", 2, 2), record("Ann", 3, 3),
                                        record("Cy", 4, 4), record("Ann", 5, 5)};
    const std::string old = bytes(recs);
    const std::string after = bytes({recs[1], recs[3]});
    spit(GetParam().path, old);
    auto f = openat();
    ASSERT_TRUE(f);
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 100);
        records::faults::arm(n);
        std::size_t count = 99;
        bool done = false;
        records::error e = records::erase(*f, "Ann", count, done);
        records::faults::arm(0);
        SCOPED_TRACE(n);
        EXPECT_EQ(count, done ? 3u : 0u);
        EXPECT_FALSE(templeft());
        if (!e) break;
        if (done) {
            EXPECT_EQ(data(), after);
            spit(GetParam().path, old);
        } else {
            EXPECT_EQ(hex(data()), hex(old));
        }
    }
    EXPECT_GT(n, 3);
    EXPECT_EQ(data(), after);
    std::size_t count = 99;
    bool done = true;
    EXPECT_FALSE(records::erase(*f, "Ann", count, done));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(done);
    EXPECT_EQ(data(), after);
}

TEST_P(Rewrites, ChangeWritesTheFirstRecordOfTheName) {
    const std::vector<employee> recs = {record("Bob", 2, 2), record("Ann", 1, 1), record("Ann", 3, 3)};
    spit(GetParam().path, bytes(recs));
    auto f = openat();
    ASSERT_TRUE(f);
    bool found = false;
    ASSERT_FALSE(records::change(*f, "Ann", record("Dee", 7, 8), found));
    EXPECT_TRUE(found);
    EXPECT_EQ(data(), bytes({recs[0], record("Dee", 7, 8), recs[2]}));
    ASSERT_FALSE(records::change(*f, "Nobody", record("Eve", 7, 8), found));
    EXPECT_FALSE(found);
    EXPECT_EQ(data(), bytes({recs[0], record("Dee", 7, 8), recs[2]}));
}

// The file at another path is the one worked on, its Temp.dat built beside
// it; EMP.DAT, if there is one, is never touched.
INSTANTIATE_TEST_SUITE_P(Files, Rewrites,
                         ::testing::Values(where{"EmpDat", "EMP.DAT", "Temp.dat"},
                                           where{"OtherPath", "sub/other.dat", "sub/Temp.dat"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
