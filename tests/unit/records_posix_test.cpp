// The records layer where only POSIX has what a test needs: permission bits,
// symbolic links that anyone may plant, and a file-size limit (ulimit -f)
// that cuts a write short. Built on POSIX only: Windows files have no
// permission bits, a symbolic link takes a privilege to make (and the C++
// runtime there makes none), and there is no such limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "faults.hpp"
#include "killed.hpp"
#include "records_fixture.hpp"
#include "signals.hpp"

namespace {

using namespace records_fixture;

// A link planted at Temp.dat is removed, never written through.
TEST_F(Replacement, PlantedTempLinkIsNotFollowed) {
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        fs::create_directory("elsewhere");
        if (target_exists) spit("elsewhere/victim", "precious");
        fs::create_symlink("elsewhere/victim", records::tempname);
        spit(records::dataname, bytes(many(3)));
        auto f = open();
        ASSERT_TRUE(f);
        rewriteok(*f, many(1));
        EXPECT_EQ(slurp(records::dataname), bytes(many(1)));
        EXPECT_FALSE(fs::is_symlink(records::dataname));
        EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
        if (target_exists)
            EXPECT_EQ(slurp("elsewhere/victim"), "precious");
        else
            EXPECT_FALSE(fs::exists("elsewhere/victim"));
        f.reset();
        fs::remove_all("elsewhere");
    }
}

TEST_F(Replacement, KeepsThePermissionBits) {
    for (mode_t mode : {0600, 0640, 0604, 0751, 0444}) {
        SCOPED_TRACE(mode);
        spit(records::dataname, bytes(many(2)));
        ASSERT_EQ(::chmod(records::dataname, mode), 0);
        auto f = open();
        ASSERT_TRUE(f);
        rewriteok(*f, many(1));
        struct stat st;
        ASSERT_EQ(::stat(records::dataname, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        ASSERT_EQ(::chmod(records::dataname, 0644), 0);
    }
}

// A write that gets only part of a record out, here under a file-size limit,
// is cut back, so the file still holds whole records.
class SizeLimit {
public:
    explicit SizeLimit(rlim_t bytes) {
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit r = old;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~SizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
    SizeLimit(const SizeLimit&) = delete;
    SizeLimit& operator=(const SizeLimit&) = delete;

private:
    struct rlimit old;
    void (*old_handler)(int);
};

TEST_F(Records, ShortAppendIsCutBackToWholeRecords) {
    std::string old = bytes(many(2));
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    records::error e;
    {
        SizeLimit limit(old.size() + 20);
        e = f->append(record("Added", 1, 1.0f));
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, EFBIG) << e.text();
    EXPECT_EQ(hex(slurp(records::dataname)), hex(old));
}

TEST_F(Replacement, ShortTempFileLeavesTheFileAsItWas) {
    std::string old = bytes(many(3));
    spit(records::dataname, old);
    auto f = open();
    ASSERT_TRUE(f);
    bool done = true;
    records::error e;
    {
        SizeLimit limit(100);
        e = rewrite(*f, many(3), done);
    }
    ASSERT_TRUE(e);
    EXPECT_FALSE(done);
    EXPECT_EQ(e.code, EFBIG) << e.text();
    EXPECT_FALSE(fs::exists(records::tempname));
    EXPECT_EQ(slurp(records::dataname), old);
    EXPECT_EQ(hex(bytes(scan(*f))), hex(old));
}

// Between the removal of a stale Temp.dat and the create, another user
// plants a link at the name: the create fails, and nothing is written
// through the link.
TEST_F(Replacement, LinkPlantedRightAfterTheStaleTempDatGoesIsNotFollowed) {
    spit("victim", "precious");
    spit(records::tempname, "stale");
    spit(records::dataname, bytes(many(3)));
    static files::ops planting = files::native;
    planting.remove = [](const char* path) {
        int e = files::native.remove(path);
        if (std::string(path) == records::tempname) ::symlink("victim", path);
        return e;
    };
    records::faults::layer(&planting);
    bool done = true;
    records::error e;
    {
        auto f = open();
        ASSERT_TRUE(f);
        e = rewrite(*f, many(1), done);
    }
    records::faults::layer(nullptr);
    EXPECT_TRUE(e);
    EXPECT_FALSE(done);
    EXPECT_EQ(e.code, EEXIST) << e.text();
    EXPECT_EQ(slurp("victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(records::dataname));
    EXPECT_EQ(slurp(records::dataname), bytes(many(3)));
}

// EMP.DAT with a second name: a delete rewrites the one file, and both
// names show the new records.
TEST_F(Replacement, HardLinkedFileStaysOneFile) {
    spit(records::dataname, bytes(many(3)));
    fs::create_hard_link(records::dataname, "twin");
    struct stat was;
    ASSERT_EQ(::stat(records::dataname, &was), 0);
    {
        auto f = open();
        ASSERT_TRUE(f);
        rewriteok(*f, many(1));
        EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(many(1))));
        // It goes on: an add after the delete lands in the one file.
        EXPECT_FALSE(f->append(record("Next", 1, 1)));
    }
    struct stat now;
    ASSERT_EQ(::stat(records::dataname, &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    std::string want = bytes(many(1)) + bytes({record("Next", 1, 1)});
    EXPECT_EQ(hex(slurp(records::dataname)), hex(want));
    EXPECT_EQ(hex(slurp("twin")), hex(want));
    EXPECT_FALSE(fs::exists(records::tempname));
}

// The sync of a rewrite in place fails once EMP.DAT has been written over:
// the delete is told as made, but not yet on disk, and the next sync puts it
// there.
namespace cutsync {

inline files::handle cut = files::none;  // the first handle cut to size
inline bool failed = false;
inline int later = 0;                    // syncs of it after the failed one

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.truncate = [](files::handle h, std::int64_t n) {
        if (cut == files::none) cut = h;
        return files::native.truncate(h, n);
    };
    o.sync = [](files::handle h) {
        if (h == cut && !failed) {
            failed = true;
            return files::ioerror;
        }
        if (h == cut) ++later;
        return files::native.sync(h);
    };
    return o;
}();

}  // namespace cutsync

TEST_F(Replacement, RewriteInPlaceWhoseSyncFailedIsSyncedNextTime) {
    spit(records::dataname, bytes(many(3)));
    fs::create_hard_link(records::dataname, "twin");
    auto f = open();
    ASSERT_TRUE(f);
    cutsync::cut = files::none;
    cutsync::failed = false;
    cutsync::later = 0;
    records::faults::layer(&cutsync::table);
    std::size_t count = 0;
    bool done = false;
    records::error e = records::erase(*f, "r1", count, done);
    ASSERT_TRUE(cutsync::failed) << "no rewrite in place was synced";
    EXPECT_EQ(e.text(), "sync EMP.DAT: " + files::text(e.code));
    EXPECT_TRUE(done);
    records::error again = f->sync();
    records::faults::layer(nullptr);
    EXPECT_FALSE(again) << again.text();
    EXPECT_GT(cutsync::later, 0) << "what the rewrite wrote was never synced";
    std::vector<employee> want = many(3);
    want.erase(want.begin() + 1);
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(want)));
    EXPECT_EQ(hex(slurp("twin")), hex(bytes(want)));
}

// A rewrite in place through a link (Y/EMP.DAT -> ../X/EMP.DAT) cut short
// once its new records are whole on disk: an emp started beside the file
// itself, in X, finishes it before anything else, and no other file takes
// part.
TEST_F(Replacement, RewriteCutShortThroughALinkIsFinishedFromTheFilesOwnDirectory) {
    fs::create_directories("X");
    fs::create_directories("Y");
    spit("X/EMP.DAT", bytes(many(3)));
    fs::create_hard_link("X/EMP.DAT", "X/twin");  // so it is rewritten in place
    fs::create_symlink("../X/EMP.DAT", "Y/EMP.DAT");
    const fs::path home = fs::current_path();
    static files::ops failing = files::native;
    failing.copyrange = [](files::handle, std::int64_t, files::handle, std::int64_t, std::size_t,
                           std::size_t& done) {
        done = 0;
        return files::ioerror;
    };
    fs::current_path(home / "Y");
    {
        auto f = open();
        ASSERT_TRUE(f);
        records::faults::layer(&failing);
        bool done = false;
        records::error e = rewrite(*f, many(1), done);
        records::faults::layer(nullptr);
        EXPECT_TRUE(e);
        EXPECT_TRUE(done) << "the new records were not made whole: " << e.text();
    }
    fs::current_path(home);
    ASSERT_NE(hex(slurp("X/EMP.DAT")), hex(bytes(many(1)))) << "nothing was left to finish";
    EXPECT_FALSE(fs::exists("X/EMP.DAT.Temp.dat"));
    fs::current_path(home / "X");
    {
        auto f = open();
        ASSERT_TRUE(f);
        EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(many(1))));
    }
    fs::current_path(home);
    EXPECT_EQ(hex(slurp("X/twin")), hex(bytes(many(1))));
    EXPECT_FALSE(fs::exists("X/EMP.DAT.Temp.dat"));
    EXPECT_FALSE(fs::exists("X/Temp.dat"));
}

// ---- other users ------------------------------------------------------------

// Runs `work` in a child process as user uid, primary group gid, with the
// supplementary groups; true when it returned true.
template <class Work>
bool as(uid_t uid, gid_t gid, std::vector<gid_t> groups, Work work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(groups.size(), groups.data()) < 0 || ::setgid(gid) < 0 || ::setuid(uid) < 0)
            ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A delete of r1, cut at its n-th call as a kill cuts it (no cleanup), for
// as(): true only where the file could not be opened.
auto cutdelete(long n) {
    return [n] {
        records::error err;
        auto f = records::datafile::open(err);
        if (!f) return true;
        killed::from(n);
        std::size_t count = 0;
        bool done = false;
        records::erase(*f, "r1", count, done);
        ::_exit(1);
        return false;
    };
}

struct owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

owned ownerof(const char* path) {
    struct stat st{};
    ::stat(path, &st);
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A file that user 2001 shares with group 1234 (mode 0660, in a directory of
// that group): a delete by 2002, another member, and one by root each leave
// it 2001's, the group's and 0660, and its owner can still use it.
TEST_F(Replacement, GroupSharedFileKeepsItsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as users 2001 and 2002";
    const uid_t owner = 2001, other = 2002;
    const gid_t group = 1234;
    ASSERT_EQ(::chown(".", owner, group), 0);
    ASSERT_EQ(::chmod(".", 0770), 0);
    spit(records::dataname, bytes(many(3)));
    ASSERT_EQ(::chown(records::dataname, owner, group), 0);
    ASSERT_EQ(::chmod(records::dataname, 0660), 0);

    auto deletes = [](int keep) {
        return [keep] {
            records::error err;
            auto f = records::datafile::open(err);
            if (!f) return false;
            bool done = false;
            return !rewrite(*f, many(keep), done) && done;
        };
    };
    auto usable = [](int count) {
        return [count] {
            records::error err;
            auto f = records::datafile::open(err);
            if (!f) return false;
            employee e;
            int n = 0;
            f->rewind();
            while (f->next(e)) ++n;
            return !f->scanerror() && n == count && !f->append(record("Own", 1, 1)) && !f->sync();
        };
    };
    auto kept = [&](const char* by) {
        SCOPED_TRACE(by);
        owned o = ownerof(records::dataname);
        EXPECT_EQ(o.uid, owner);
        EXPECT_EQ(o.gid, group);
        EXPECT_EQ(o.mode, 0660u);
        EXPECT_FALSE(fs::exists(records::tempname));
    };

    EXPECT_TRUE(as(other, other, {group}, deletes(2))) << "the delete by another member failed";
    kept("after a delete by another member");
    EXPECT_TRUE(as(owner, owner, {group}, usable(2))) << "its owner cannot use it";
    EXPECT_TRUE(deletes(1)()) << "the delete by root failed";
    kept("after a delete by root");
    EXPECT_TRUE(as(owner, owner, {group}, usable(1))) << "its owner cannot use it";
}


// The same group-shared file, each of its users finishing what another one's
// pass left: a delete by 2002 (which cannot give a new file to 2001, so
// rewrites in place) cut short at each of its calls, then a listing and an
// add by 2001, then a listing by 2002: the old records or the new ones, and
// the add, every time; and a modify by 2001 leaves nothing that keeps 2002
// from listing, adding or deleting. Nothing but EMP.DAT is left in the
// directory (but a Temp.dat that the kill cut short before the delete found
// it could not use one: in the way of nobody, the next delete removes it),
// and EMP.DAT stays 2001's, the group's and 0660.
TEST_F(Replacement, GroupSharedFileIsFinishedByEveryMember) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as users 2001 and 2002";
    const uid_t owner = 2001, other = 2002;
    const gid_t group = 1234;
    ASSERT_EQ(::chown(".", owner, group), 0);
    ASSERT_EQ(::chmod(".", 0770), 0);
    const auto old = many(6);
    auto changed = old;
    changed.erase(changed.begin() + 1);
    const employee added = record("Own", 1, 1);
    auto reset = [&] {
        spit(records::dataname, bytes(old));
        ASSERT_EQ(::chown(records::dataname, owner, group), 0);
        ASSERT_EQ(::chmod(records::dataname, 0660), 0);
    };
    // The records as listed, or nothing where the listing failed.
    auto listing = [] {
        records::error err;
        auto f = records::datafile::open(err);
        std::vector<employee> v;
        if (!f) return std::string("open: ") + err.text();
        employee e;
        f->rewind();
        while (f->next(e)) v.push_back(e);
        if (f->scanerror()) return f->scanerror().text();
        return bytes(v);
    };
    auto alone = [] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename() != records::dataname && e.path().filename() != records::tempname)
                names.push_back(e.path().string());
        return names.empty() ? std::string() : names.front();
    };

    long calls = 60;
    int midway = 0;
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("the delete by 2002 cut at call " + std::to_string(n));
        reset();
        EXPECT_FALSE(as(other, other, {group}, cutdelete(n)));
        const std::string cut = slurp(records::dataname);
        if (cut != bytes(old) && cut != bytes(changed)) ++midway;
        auto lists = [&](const std::string& want1, const std::string& want2) {
            return [=] {
                std::string got = listing();
                return got == want1 || got == want2;
            };
        };
        EXPECT_TRUE(as(owner, owner, {group}, lists(bytes(old), bytes(changed))))
            << "2001's listing is neither the old records nor the new";
        EXPECT_TRUE(as(owner, owner, {group}, [&] {
            records::error err;
            auto f = records::datafile::open(err);
            return f && !f->append(added) && !f->sync() && !f->close();
        })) << "2001's add failed";
        auto oldadded = old, newadded = changed;
        oldadded.push_back(added);
        newadded.push_back(added);
        EXPECT_TRUE(as(other, other, {group}, lists(bytes(oldadded), bytes(newadded))))
            << "2002's listing is not the records with 2001's add";
        EXPECT_EQ(alone(), "") << "left beside EMP.DAT";
        owned o = ownerof(records::dataname);
        EXPECT_EQ(o.uid, owner);
        EXPECT_EQ(o.gid, group);
        EXPECT_EQ(o.mode, 0660u);
        if (HasFailure()) return;
        if (cut == bytes(changed)) break;  // cut after the pass was over: no later call matters
    }
    EXPECT_GT(midway, 0) << "no cut left a pass for another user to finish";

    reset();
    EXPECT_TRUE(as(owner, owner, {group}, [] {
        records::error err;
        auto f = records::datafile::open(err);
        bool found = false;
        return f && !records::change(*f, "r2", record("Mod", 2, 2), found) && found && !f->close();
    })) << "2001's modify failed";
    EXPECT_TRUE(as(other, other, {group}, [&] {
        records::error err;
        auto f = records::datafile::open(err);
        if (!f) return false;
        std::size_t count = 0;
        bool done = false;
        return !f->append(added) && !f->sync() && !records::erase(*f, "r0", count, done) && count == 1 &&
               !f->close() && listing().size() == 6 * records::recsize;
    })) << "2002 cannot list, add or delete after 2001's modify";
    EXPECT_EQ(alone(), "") << "left beside EMP.DAT";
}


// A directory anyone may write in, sticky (1777), where a delete by 2001 of
// a file of 2001's that anyone may write (0666) was cut short with its
// Temp.dat half built: 2002 may not take that Temp.dat away, and a delete
// and an import by 2002 still work, rewriting EMP.DAT in place, 2001's
// leftover untouched. 2001 then lists what 2002 left, and 2001's next
// delete takes the leftover away; EMP.DAT stays 2001's and 0666.
TEST_F(Replacement, OtherUsersLeftoverInAStickyDirectoryStopsNoPass) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as users 2001 and 2002";
    const uid_t owner = 2001, other = 2002;
    ASSERT_EQ(::chmod(".", 01777), 0);
    const auto old = many(6);
    auto reset = [&] {
        spit(records::dataname, bytes(old));
        ASSERT_EQ(::chown(records::dataname, owner, owner), 0);
        ASSERT_EQ(::chmod(records::dataname, 0666), 0);
    };
    auto deletes = [](const char* name) {
        return [name] {
            records::error err;
            auto f = records::datafile::open(err);
            std::size_t count = 0;
            bool done = false;
            return f && !records::erase(*f, name, count, done) && count == 1 && done && !f->close();
        };
    };
    // 2001's delete cut short at each call in turn until one leaves a
    // Temp.dat behind.
    std::string leftover;
    for (long n = 1; n <= 60 && leftover.empty(); ++n) {
        reset();
        as(owner, owner, {}, cutdelete(n));
        if (fs::exists(records::tempname)) leftover = slurp(records::tempname);
        if (leftover.empty()) fs::remove(records::tempname);
    }
    ASSERT_TRUE(fs::exists(records::tempname)) << "no cut left a Temp.dat";
    ASSERT_EQ(slurp(records::dataname), bytes(old));
    ASSERT_EQ(ownerof(records::tempname).uid, owner);

    EXPECT_TRUE(as(other, other, {}, deletes("r1"))) << "2002's delete failed";
    EXPECT_TRUE(as(other, other, {}, [&] {
        records::error err;
        auto f = records::datafile::open(err);
        bool done = false;
        auto recs = many(2, "new");
        return f && !records::appendall(*f, recs, done) && done && !f->close();
    })) << "2002's import failed";
    auto want = old;
    want.erase(want.begin() + 1);
    for (const auto& e : many(2, "new")) want.push_back(e);
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(want)));
    EXPECT_EQ(slurp(records::tempname), leftover) << "2001's leftover was touched";
    owned o = ownerof(records::dataname);
    EXPECT_EQ(o.uid, owner);
    EXPECT_EQ(o.mode, 0666u);

    EXPECT_TRUE(as(owner, owner, {}, [&] {
        records::error err;
        auto f = records::datafile::open(err);
        return f && bytes(scan(*f)) == bytes(want);
    })) << "2001's listing is not what 2002 left";
    EXPECT_TRUE(as(owner, owner, {}, deletes("r2"))) << "2001's delete failed";
    EXPECT_FALSE(fs::exists(records::tempname)) << "2001's own leftover is still there";
    want.erase(want.begin() + 1);
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(want)));
}

// A file that user 2002 may read and not write (2001's, mode 0644): 2002
// lists it, and every write says in one line why it is refused, changing
// nothing. With a delete by 2001 cut short at each of its calls, rewriting
// in place (a second hard link), 2002's listing is the old records or the
// new ones, never a mixture, and the same as 2001's next one where the new
// ones were whole.
TEST_F(Replacement, FileThatMayOnlyBeReadIsListedAndWritesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as users 2001 and 2002";
    const uid_t owner = 2001, reader = 2002;
    const gid_t group = 1234;
    ASSERT_EQ(::chmod(".", 0755), 0);
    const auto old = many(6);
    auto changed = old;
    changed.erase(changed.begin() + 1);
    auto reset = [&] {
        fs::remove("twin");
        spit(records::dataname, bytes(old));
        ASSERT_EQ(::chown(records::dataname, owner, group), 0);
        ASSERT_EQ(::chmod(records::dataname, 0644), 0);
        fs::create_hard_link(records::dataname, "twin");
    };
    auto listing = [] {
        records::error err;
        auto f = records::datafile::open(err);
        if (!f) return std::string("open: ") + err.text();
        std::vector<employee> v;
        employee e;
        f->rewind();
        while (f->next(e)) v.push_back(e);
        if (f->scanerror()) return f->scanerror().text();
        return bytes(v);
    };
    reset();
    const std::string refused = std::string("open EMP.DAT for writing: ") + std::strerror(EACCES);
    EXPECT_TRUE(as(reader, reader, {group}, [&] {
        records::error err;
        auto f = records::datafile::open(err);
        if (!f || listing() != bytes(old)) return false;
        std::size_t count = 0;
        bool done = false, found = false;
        return f->append(record("Zoe", 1, 1)).text() == refused &&
               records::erase(*f, "r1", count, done).text() == refused && !done &&
               records::change(*f, "r2", record("Mod", 1, 1), found).text() == refused;
    })) << "2002 could not list the file, or a write was not refused as it should be";
    EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(old)));

    int midway = 0;
    for (long n = 1; n < 80; ++n) {
        SCOPED_TRACE("the delete by 2001 cut at call " + std::to_string(n));
        reset();
        EXPECT_FALSE(as(owner, owner, {group}, cutdelete(n)));
        const std::string cut = slurp(records::dataname);
        if (cut != bytes(old) && cut != bytes(changed)) ++midway;
        auto lists = [&](const std::string& want) { return [&, want] { return listing() == want; }; };
        const bool readold = as(reader, reader, {group}, lists(bytes(old)));
        const bool readnew = as(reader, reader, {group}, lists(bytes(changed)));
        EXPECT_TRUE(readold || readnew) << "2002's listing is neither the old records nor the new";
        EXPECT_EQ(slurp(records::dataname), cut) << "2002 changed the file";
        EXPECT_TRUE(as(owner, owner, {group}, [&] {
            std::string got = listing();
            return got == bytes(old) || got == bytes(changed);
        })) << "2001's listing is neither the old records nor the new";
        const std::string now = slurp(records::dataname);
        EXPECT_EQ(now == bytes(old) ? readold : readnew, true) << "2002 and then 2001 saw different records";
        if (HasFailure() || cut == bytes(changed)) break;
    }
    EXPECT_GT(midway, 0) << "no cut left a pass for the reader to read through";
}


// ---- what stands at a name the program makes ---------------------------------

// Whatever stands where a delete would build its new file (a directory with
// something in it, a dangling link), at Temp.dat beside a plain EMP.DAT or
// at "<name>.Temp.dat" beside a data file named by the caller, is in the way
// of no listing, add or modify, and of no delete either: the delete rewrites
// in place where it cannot use the name. A directory there is left as it is.
TEST_F(Replacement, WhatStandsAtTheReplacementsNameStopsNoPass) {
    struct at {
        const char* label;
        const char* data;   // the data file's name
        const char* temp;   // its replacement file's
        bool dir;           // a directory there, else a dangling link
    };
    const at cases[] = {
        {"a directory at Temp.dat", "EMP.DAT", "Temp.dat", true},
        {"a directory at staff.dat.Temp.dat", "staff.dat", "staff.dat.Temp.dat", true},
        {"a dangling link at Temp.dat", "EMP.DAT", "Temp.dat", false},
    };
    for (const at& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e);
        spit(c.data, bytes(many(3)));
        if (c.dir) {
            fs::create_directory(c.temp);
            spit(std::string(c.temp) + "/inside", "x");
        } else {
            fs::create_symlink("nowhere/at/all", c.temp);
        }
        records::error err;
        auto f = records::datafile::open(c.data, err);
        ASSERT_TRUE(f) << err.text();
        EXPECT_EQ(hex(bytes(scan(*f))), hex(bytes(many(3))));
        EXPECT_FALSE(f->append(record("Zoe", 1, 1)));
        bool found = false;
        EXPECT_FALSE(records::change(*f, "r0", record("Amy", 2, 2), found));
        EXPECT_TRUE(found);
        std::size_t count = 0;
        bool done = false;
        records::error e = records::erase(*f, "r1", count, done);
        EXPECT_FALSE(e) << e.text();
        EXPECT_EQ(count, 1u);
        EXPECT_FALSE(f->close());
        std::vector<employee> want = {record("Amy", 2, 2), many(3)[2], record("Zoe", 1, 1)};
        EXPECT_EQ(hex(slurp(c.data)), hex(bytes(want)));
        if (c.dir) {
            EXPECT_EQ(slurp(std::string(c.temp) + "/inside"), "x");
        }
    }
}

// A delete whose new file cannot be given the old one's owner gives that
// file up and rewrites in place. Ended from outside at each call of giving
// it up (as a SIGTERM would end it), the program still takes it away.
namespace endsat {

inline bool refused = false;  // the owner was refused; the file is being given up
inline int calls = 0, at = 0;

inline void maybeend() {
    if (refused && ++calls == at) ::raise(SIGTERM);
}

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.keepowner = [](files::handle, files::handle) {
        refused = true;
        return EPERM;
    };
    o.close = [](files::handle h) {
        maybeend();
        return files::native.close(h);
    };
    o.remove = [](const char* p) {
        maybeend();
        return files::native.remove(p);
    };
    return o;
}();

}  // namespace endsat

TEST_F(Replacement, EndedWhileGivingUpItsNewFileLeavesNoneBehind) {
    for (int at : {1, 2}) {
        SCOPED_TRACE("ended at call " + std::to_string(at) + " of giving it up");
        spit(records::dataname, bytes(many(3)));
        EXPECT_EXIT(
            {
                signals::catchall(signals::terminal{});
                signals::atkill(records::droptemp);
                endsat::at = at;
                records::faults::layer(&endsat::table);
                auto f = open();
                std::size_t count = 0;
                bool done = false;
                records::erase(*f, "r1", count, done);
                std::_Exit(endsat::calls >= at ? 3 : 4);
            },
            ::testing::KilledBySignal(SIGTERM), "");
        EXPECT_FALSE(fs::exists(records::tempname));
    }
}

// Data file names up to the longest a name may be: every pass works, a
// delete by a rename as for any other name (the replacement file's name
// made short enough), and nothing is left beside.
TEST_F(Replacement, LongestDataFileNamesWork) {
    for (std::size_t n : {246u, 250u, 255u}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e);
        const std::string name(n, 'n');
        records::error err;
        auto f = records::datafile::open(name, err);
        ASSERT_TRUE(f) << err.text();
        for (const auto& r : many(4)) ASSERT_FALSE(f->append(r));
        struct stat before{}, after{};
        ASSERT_EQ(::stat(name.c_str(), &before), 0);
        std::size_t count = 0;
        bool done = false;
        records::error e = records::erase(*f, "r1", count, done);
        ASSERT_FALSE(e) << e.text();
        EXPECT_TRUE(done);
        ASSERT_EQ(::stat(name.c_str(), &after), 0);
        EXPECT_NE(before.st_ino, after.st_ino) << "not put in place by a rename, as a file of one name is";
        auto recs = many(2, "new");
        e = records::appendall(*f, recs, done);
        ASSERT_FALSE(e) << e.text();
        bool found = false;
        EXPECT_FALSE(records::change(*f, "r0", record("Amy", 2, 2), found));
        EXPECT_FALSE(f->close());
        auto want = many(4);
        want.erase(want.begin() + 1);
        want[0] = record("Amy", 2, 2);
        for (const auto& r : recs) want.push_back(r);
        EXPECT_EQ(hex(slurp(name)), hex(bytes(want)));
        int others = 0;
        for (const auto& e2 : fs::directory_iterator(".")) others += e2.path().filename() != name;
        EXPECT_EQ(others, 0) << "left beside the data file";
    }
}

}  // namespace
