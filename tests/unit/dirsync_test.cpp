// A file system that cannot put a directory on disk (FAT, exFAT, a network
// share on Windows) answers that it cannot: every pass that syncs the
// directory (the first add to an empty file, a delete's rename) goes on
// without a word, and the records are as always. Modify makes no new name,
// and asks for no directory sync at all.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "console.hpp"
#include "empdat.hpp"
#include "faults.hpp"
#include "labels.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "samples.hpp"
#include "scripted.hpp"
#include "tempdir.hpp"

namespace {

using testing_support::ann;
using testing_support::bob;
using testing_support::record;
using testing_support::slurp;
using testing_support::spit;

namespace nodirsync {

inline std::set<files::handle> dirs;
inline int asked = 0;

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.opendir = [](const char* p, files::handle& h) {
        int e = files::native.opendir(p, h);
        if (e == 0) dirs.insert(h);
        return e;
    };
    o.sync = [](files::handle h) {
        if (!dirs.count(h)) return files::native.sync(h);
        ++asked;
        return files::cannot;
    };
    o.close = [](files::handle h) {
        dirs.erase(h);
        return files::native.close(h);
    };
    return o;
}();

}  // namespace nodirsync

// A directory whose sync fails: the failure is real, and told.
namespace faileddirsync {

constexpr files::ops table = [] {
    files::ops o = nodirsync::table;
    o.sync = [](files::handle h) {
        if (!nodirsync::dirs.count(h)) return files::native.sync(h);
        ++nodirsync::asked;
        return files::ioerror;
    };
    return o;
}();

}  // namespace faileddirsync

struct pass {
    const char* label;
    std::string start, input, after;
    bool syncs = true;  // the pass syncs the directory
};

void PrintTo(const pass& p, std::ostream* os) { *os << p.label; }

const pass passes[] = {
    {"the first add to an empty file", "", "1\nAnn 30 1200\nn\n5\n", ann},
    {"a delete", ann + bob, "4\nAnn\nn\n5\n", bob},
    {"the first modify", ann, "3\nAnn\nBob 41 950.5\nn\n5\n", bob, false},
};

class Nodirsync : public ::testing::TestWithParam<pass> {
protected:
    void TearDown() override { records::faults::layer(nullptr); }
    testing_support::tempdir dir;
};

TEST_P(Nodirsync, PassGoesOnWithoutAWord) {
    const pass& p = GetParam();
    spit(records::dataname, p.start);
    nodirsync::asked = 0;
    records::faults::layer(&nodirsync::table);
    testing_support::scripted io(p.input);
    int status;
    {
        con::console con(io);
        status = emp::run(con);
    }
    records::faults::layer(nullptr);
    EXPECT_EQ(status, 0);
    if (p.syncs) EXPECT_GT(nodirsync::asked, 0) << "the directory was never synced";
    else EXPECT_EQ(nodirsync::asked, 0) << "the directory was synced";
    EXPECT_EQ(io.output.find("disk"), std::string::npos) << io.output;
    EXPECT_EQ(io.output.find("directory"), std::string::npos) << io.output;
    EXPECT_EQ(testing_support::hex(slurp(records::dataname)), testing_support::hex(p.after));
}

INSTANTIATE_TEST_SUITE_P(Passes, Nodirsync, ::testing::ValuesIn(passes), testing_support::bylabel{});

// The message names the file whose name the directory holds, as the user
// gave it: the directory itself ("." most of the time) would tell nothing.
TEST(Faileddirsync, IsToldWithTheDataFile) {
    for (const pass& p : passes) {
        if (!p.syncs) continue;
        SCOPED_TRACE(p.label);
        testing_support::tempdir dir;
        spit(records::dataname, p.start);
        nodirsync::asked = 0;
        records::faults::layer(&faileddirsync::table);
        testing_support::scripted io(p.input);
        {
            con::console con(io);
            emp::run(con);
        }
        records::faults::layer(nullptr);
        EXPECT_GT(nodirsync::asked, 0) << "the directory was never synced";
        EXPECT_NE(io.output.find("sync the directory of EMP.DAT: "), std::string::npos) << io.output;
        EXPECT_EQ(testing_support::hex(slurp(records::dataname)), testing_support::hex(p.after));
    }
}

}  // namespace
