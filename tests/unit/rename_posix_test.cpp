// A delete's rename as Windows makes it, played on POSIX through a table
// laid over the file calls: the rename by handle with POSIX semantics, which
// replaces a file that others hold open, and, where a system lacks it, the
// rename that an open file stands in the way of. Wine refuses the first, so
// it is shown here.
//
// While EMP.DAT's lock is not held at the rename, another process's add can
// take it and write to the file being replaced, which the rename then drops:
// the table plays that add wherever the rename finds the lock let go.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "faults.hpp"
#include "records_fixture.hpp"
#include "samples.hpp"
#include "winpaths.hpp"

namespace {

using namespace records_fixture;
using testing_support::typed::ann;
using testing_support::typed::bob;
using testing_support::typed::zed;

namespace played {

inline std::map<files::handle, bool> locked;  // open handles, and whether each holds a lock
inline bool posix = true;   // the system has the rename by handle
inline int replaces = 0, moveovers = 0;
inline bool gapadd = false;  // an add was made in a gap of the lock

// The lock on the file at path is held by a handle of the records layer;
// where it is not, another process's add of Zed goes in now.
void lockheld(const char* path) {
    for (auto [h, held] : locked) {
        bool same = false;
        if (held && files::native.same(h, path, same) == 0 && same) return;
    }
    gapadd = true;
    files::handle h = files::none;
    ASSERT_EQ(files::native.openold(path, h), 0);
    std::int64_t end = 0;
    files::native.size(h, end);
    std::size_t put = 0;
    std::string z = bytes(zed);
    files::native.writeat(h, z.data(), z.size(), end, put);
    files::native.close(h);
}

int opened(int e, files::handle h) {
    if (e == 0) locked[h] = false;
    return e;
}

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.openrw = [](const char* p, files::handle& h) { return opened(files::native.openrw(p, h), h); };
    o.openold = [](const char* p, files::handle& h) { return opened(files::native.openold(p, h), h); };
    o.create = [](const char* p, files::handle& h) { return opened(files::native.create(p, h), h); };
    o.close = [](files::handle h) {
        locked.erase(h);
        return files::native.close(h);
    };
    o.lock = [](files::handle h, bool x) {
        int e = files::native.lock(h, x);
        if (e == 0) locked[h] = true;
        return e;
    };
    o.unlock = [](files::handle h) {
        locked[h] = false;
        return files::native.unlock(h);
    };
    // Over open handles, as the rename by handle with POSIX semantics.
    o.replace = [](const char* from, const char* to) {
        ++replaces;
        if (!posix) return files::cannot;
        lockheld(to);
        return files::native.replace(from, to);
    };
    // Only once the records layer has let go of the file: an open handle
    // stands in the way of this rename.
    o.moveover = [](const char* from, const char* to) {
        ++moveovers;
        for (auto [h, held] : locked) {
            bool same = false;
            if (files::native.same(h, to, same) == 0 && same) return EACCES;
        }
        return files::native.moveover(from, to);
    };
    return o;
}();

// The rename by handle as its documentation reads: RootDirectory NULL, and
// a new name that is no full path resolved against the process's current
// directory. Given what the Windows backend gives it
// (winpaths::renamefor()), from both paths made full as it makes them.
int documented(const char* from, const char* to) {
    std::string f = std::filesystem::absolute(from).string(), t = std::filesystem::absolute(to).string();
    auto r = winpaths::renamefor(std::string_view(f), std::string_view(t));
    if (!r.onedirectory) return EXDEV;
    std::filesystem::path name(r.name);
    std::filesystem::path target = name.is_absolute() ? name : std::filesystem::current_path() / name;
    return ::rename(f.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// The old file's rights given to the new one would deny this user DELETE
// on it, which the Windows backend finds, and says as a denied keepowner()
// once it has put the new file's own rights back.
constexpr files::ops shutout = [] {
    files::ops o = files::native;
    o.keepowner = [](files::handle from, files::handle to) {
        if (int e = files::native.keepowner(from, to)) return e;
        return EACCES;
    };
    return o;
}();

constexpr files::ops resolved = [] {
    files::ops o = files::native;
    o.replace = documented;
    return o;
}();

}  // namespace played

class Renamed : public Records {
protected:
    void SetUp() override {
        played::locked.clear();
        played::replaces = played::moveovers = 0;
        played::gapadd = false;
        records::faults::layer(&played::table);
    }
    std::string erased(const char* name) {
        auto f = open();
        std::size_t count = 0;
        bool done = false;
        records::error e = records::erase(*f, name, count, done);
        EXPECT_FALSE(e) << e.text();
        EXPECT_TRUE(done);
        EXPECT_FALSE(f->close());
        return slurp(records::dataname);
    }
};

// The rename by handle is made with EMP.DAT's handle and lock kept: no add
// can come between the last read of the old file and its replacement.
TEST_F(Renamed, ByHandleKeepsTheDataFilesLockUntilItIsDone) {
    played::posix = true;
    spit(records::dataname, bytes(ann) + bytes(bob));
    EXPECT_EQ(hex(erased("Ann")), hex(bytes(bob)));
    EXPECT_EQ(played::replaces, 1);
    EXPECT_EQ(played::moveovers, 0);
    EXPECT_FALSE(played::gapadd);
}

// Without it, the old file is let go of for the rename that needs that,
// and only then.
TEST_F(Renamed, WithoutItTheDataFileIsLetGoOfForTheOtherRename) {
    played::posix = false;
    spit(records::dataname, bytes(ann) + bytes(bob));
    EXPECT_EQ(hex(erased("Ann")), hex(bytes(bob)));
    EXPECT_EQ(played::replaces, 1);
    EXPECT_EQ(played::moveovers, 1);
}

// Rights that would shut this user out of the new file: the delete is
// made in place, and the new file is gone.
TEST_F(Renamed, RightsThatDenyDeletingTheNewFileRewriteInPlace) {
    records::faults::layer(&played::shutout);
    spit(records::dataname, bytes(ann) + bytes(bob));
    struct stat was {};
    ASSERT_EQ(::stat(records::dataname, &was), 0);
    EXPECT_EQ(hex(erased("Ann")), hex(bytes(bob)));
    struct stat now {};
    ASSERT_EQ(::stat(records::dataname, &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);  // in place
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(records::tempname)));
}

// A data file in another directory than the current one: the rename lands
// beside it, and the current directory's EMP.DAT, another file, is left as
// it was.
TEST_F(Renamed, ByHandleLandsBesideTheDataFileFromAnotherDirectory) {
    records::faults::layer(&played::resolved);
    std::filesystem::create_directory("other");
    spit(records::dataname, bytes(zed));
    for (std::string path : {std::string("other/EMP.DAT"), std::filesystem::absolute("other/staff.dat").string()}) {
        SCOPED_TRACE(path);
        spit(path, bytes(ann) + bytes(bob));
        records::error err;
        auto f = records::datafile::open(path, err);
        ASSERT_TRUE(f) << err.text();
        std::size_t count = 0;
        bool done = false;
        records::error e = records::erase(*f, "Ann", count, done);
        EXPECT_FALSE(e) << e.text();
        EXPECT_TRUE(done);
        EXPECT_FALSE(f->close());
        EXPECT_EQ(hex(slurp(path)), hex(bytes(bob)));
        EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(zed)));
    }
}

}  // namespace
