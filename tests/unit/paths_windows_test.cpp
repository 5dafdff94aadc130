// The directory synced after a change is the one that holds the data file,
// however its path was typed: '\' or '/' between parts, relative or full, a
// drive's own spelling, "..", trailing dots. Watched through a table laid
// over the file calls, which notes each directory opened for its sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "empdat.hpp"
#include "faults.hpp"
#include "samples.hpp"
#include "records.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;

inline std::vector<std::string> opened;

constexpr files::ops watched = [] {
    files::ops o = files::native;
    o.opendir = [](const char* p, files::handle& h) {
        opened.push_back(p);
        return files::native.opendir(p, h);
    };
    return o;
}();

class dirsynced : public ::testing::Test {
protected:
    void TearDown() override { records::faults::layer(nullptr); }
    testing_support::tempdir dir;
};

TEST_F(dirsynced, TheDataFilesOwnDirectoryWhateverTheSpelling) {
    fs::create_directories("a/sub");
    fs::create_directories("b");
    std::string root = fs::current_path().root_name().string();  // "Z:"
    std::string full = fs::absolute("a/sub").string();
    const std::vector<std::string> spellings = {
        "a\\sub\\new.dat", "a/sub/new.dat", "b\\..\\a\\sub\\new.dat.", full + "\\new.dat",
        root + "a\\sub\\new.dat",
    };
    records::faults::layer(&watched);
    for (const std::string& p : spellings) {
        SCOPED_TRACE(p);
        fs::remove("a/sub/new.dat");
        opened.clear();
        records::error err;
        auto f = records::datafile::open(p, err);
        ASSERT_TRUE(f) << err.text();
        EXPECT_FALSE(f->append(testing_support::typed::ann));
        EXPECT_FALSE(f->sync()) << "sync";
        EXPECT_FALSE(f->close());
        ASSERT_FALSE(opened.empty());
        for (const std::string& d : opened) EXPECT_TRUE(fs::equivalent(d, "a/sub")) << d;
    }
}

}  // namespace
