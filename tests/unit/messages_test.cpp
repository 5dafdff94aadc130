// What a failed delete says names the file each call was made on, as the
// caller gave the data file: the data file itself, or its replacement file
// made beside it, for every step of the pass that can fail; through a link,
// the file the link leads to for what is made beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "faults.hpp"
#include "labels.hpp"
#include "records_fixture.hpp"

namespace {

using namespace records_fixture;

// The platform's own calls, with `change` made to them.
template <class Change>
files::ops over(Change change) {
    files::ops o = files::native;
    change(o);
    return o;
}



struct step {
    const char* label;
    files::ops calls;   // the one call of the step fails
    const char* erase;  // the name deleted: the first record's, or the second's
    std::string told;   // before the platform's words for the code
};

void PrintTo(const step& s, std::ostream* os) { *os << s.label; }

const std::string temp = "data.dat.Temp.dat";

const step steps[] = {
    {"the check of the name",
     over([](files::ops& o) { o.same = [](files::handle, const char*, bool&) { return files::ioerror; }; }), "Ann",
     "stat data.dat"},
    {"the lock", over([](files::ops& o) { o.lock = [](files::handle, bool) { return files::ioerror; }; }), "Ann",
     "lock data.dat"},
    {"the read of the tail",
     over([](files::ops& o) {
         o.readat = [](files::handle, void*, std::size_t, std::int64_t, std::size_t&) { return files::ioerror; };
     }),
     "Ann", "read data.dat"},
    {"the look at the kind of file",
     over([](files::ops& o) { o.regular = [](files::handle, bool&) { return files::ioerror; }; }), "Ann",
     "stat data.dat"},
    {"the count of names",
     over([](files::ops& o) { o.links = [](files::handle, std::int64_t&) { return files::ioerror; }; }), "Ann",
     "stat data.dat"},
    {"the create",
     over([](files::ops& o) { o.create = [](const char*, files::handle&) { return files::ioerror; }; }), "Ann",
     "create " + temp},
    {"the owner", over([](files::ops& o) { o.keepowner = [](files::handle, files::handle) { return files::ioerror; }; }),
     "Ann", "set owner of " + temp},
    {"the mode", over([](files::ops& o) { o.copymode = [](files::handle, files::handle) { return files::ioerror; }; }),
     "Ann", "set mode of " + temp},
    {"the attributes",
     over([](files::ops& o) { o.keepattrs = [](files::handle, files::handle) { return files::ioerror; }; }), "Ann",
     "set the attributes of " + temp},
    {"the mark taken off",
     over([](files::ops& o) {
         o.mark = [](files::handle, bool on) { return on ? 0 : files::ioerror; };
     }),
     "Ann", "set the attributes of " + temp},
    {"the copy of the records before the match",
     over([](files::ops& o) {
         o.copyrange = [](files::handle, std::int64_t, files::handle, std::int64_t, std::size_t,
                          std::size_t&) { return files::ioerror; };
     }),
     "Bob", "copy data.dat to " + temp},
    {"the write of the records after it",
     over([](files::ops& o) {
         o.writeat = [](files::handle, const void*, std::size_t, std::int64_t, std::size_t&) { return files::ioerror; };
     }),
     "Ann", "write " + temp},
    {"the rename", over([](files::ops& o) { o.replace = [](const char*, const char*) { return files::ioerror; }; }),
     "Ann", "rename " + temp + " to data.dat"},
};

// The delete of name from the data file at path, with calls under the
// failure points; the file is opened before them, as at start.
records::error erasethrough(const std::string& path, const files::ops& calls, const char* name,
                            bool& done) {
    records::error err;
    auto f = records::datafile::open(path, err);
    if (err) return err;
    records::faults::layer(&calls);
    std::size_t count = 0;
    err = records::erase(*f, name, count, done);
    f->release();
    records::faults::layer(nullptr);
    return err;
}

class Messages : public Records, public ::testing::WithParamInterface<step> {
protected:
    void TearDown() override {
        Records::TearDown();
        records::faults::layer(nullptr);
    }
};

TEST_P(Messages, FailedDeleteNamesTheFileOfTheCall) {
    const step& s = GetParam();
    const std::string start = bytes(record("Ann", 30, 1200)) + bytes(record("Bob", 41, 950.5f)) +
                              bytes(record("Cid", 50, 77.25f));
    spit("data.dat", start);
    bool done = false;
    records::error err = erasethrough("data.dat", s.calls, s.erase, done);
    EXPECT_FALSE(done);
    EXPECT_EQ(err.text(), s.told + ": " + files::text(files::ioerror));
    EXPECT_EQ(hex(slurp("data.dat")), hex(start));
    EXPECT_FALSE(fs::exists(temp));
}

INSTANTIATE_TEST_SUITE_P(Steps, Messages, ::testing::ValuesIn(steps), testing_support::bylabel{});

// The data file named by a link in another directory: its own calls name it
// as the caller did, the replacement file and the directory's sync the file
// at the link's end, beside which they are.
TEST_F(Records, FailedDeleteThroughALinkNamesWhereEachCallWasMade) {
    struct linked {
        const char* label;
        files::ops calls;
        std::string (*told)(const std::string& real);  // real: the file at the link's end
        bool done;  // the new records are in place all the same
    };
    const linked cases[] = {
        {"the read of the tail",
         over([](files::ops& o) {
             o.readat = [](files::handle, void*, std::size_t, std::int64_t, std::size_t&) {
                 return files::ioerror;
             };
         }),
         [](const std::string&) -> std::string { return "read lnk"; }, false},
        {"the create",
         over([](files::ops& o) { o.create = [](const char*, files::handle&) { return files::ioerror; }; }),
         [](const std::string& real) { return "create " + real + ".Temp.dat"; }, false},
        {"the rename",
         over([](files::ops& o) { o.replace = [](const char*, const char*) { return files::ioerror; }; }),
         [](const std::string& real) { return "rename " + real + ".Temp.dat to " + real; }, false},
        {"the directory's sync",
         over([](files::ops& o) { o.opendir = [](const char*, files::handle&) { return files::ioerror; }; }),
         [](const std::string& real) { return "open the directory of " + real; }, true},
    };
    fs::create_directory("real");
    std::error_code ec;
    fs::create_symlink("real/data.dat", "lnk", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const std::string start = bytes(record("Ann", 30, 1200)) + bytes(record("Bob", 41, 950.5f));
    for (const linked& c : cases) {
        SCOPED_TRACE(c.label);
        spit("real/data.dat", start);
        std::string real;
        ASSERT_FALSE(files::resolve("lnk", real)) << "the link cannot be followed";
        EXPECT_TRUE(fs::equivalent(real, "real/data.dat")) << real;
        bool done = false;
        records::error err = erasethrough("lnk", c.calls, "Ann", done);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(err.text(), c.told(real) + ": " + files::text(files::ioerror));
        EXPECT_EQ(hex(slurp("real/data.dat")), hex(c.done ? start.substr(48) : start));
        EXPECT_TRUE(fs::is_symlink("lnk"));
        EXPECT_FALSE(fs::exists("real/data.dat.Temp.dat"));
    }
}

}  // namespace
