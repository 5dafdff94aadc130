// What a delete's or an import's new file keeps of the old one besides its
// records, where POSIX files carry more than an owner and a mode (Linux
// here): access ACLs, the ACL a directory hands down to new files, extended
// attributes, file flags. Then the replacement file itself: which name each
// spelling of the data file gives it, and the one a killed pass left,
// known by its mark and removed by the next pass that writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "faults.hpp"
#include "killed.hpp"
#include "records_fixture.hpp"

namespace {

using namespace records_fixture;

// ---- what a file carries ----------------------------------------------------

using attrset = std::map<std::string, std::string>;

// Every extended attribute of the file at path that this process sees, ACLs
// among them, with its value.
attrset attrsof(const char* path) {
    attrset all;
    std::string names(1 << 16, '\0');
    ssize_t n = ::listxattr(path, names.data(), names.size());
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        std::string name(names.data() + at), value(1 << 16, '\0');
        ssize_t m = ::getxattr(path, name.c_str(), value.data(), value.size());
        value.resize(m < 0 ? 0 : static_cast<std::size_t>(m));
        all[name] = value;
    }
    return all;
}

std::string shown(const attrset& a) {
    std::string s;
    for (const auto& [name, value] : a) s += name + "=" + hex(value) + " ";
    return s;
}

// The file flags chattr sets; -1 where the file system keeps none.
long flagsof(const char* path) {
    int d = ::open(path, O_RDONLY | O_NONBLOCK);
    int v = 0;
    int r = d < 0 ? -1 : ::ioctl(d, FS_IOC_GETFLAGS, &v);
    if (d >= 0) ::close(d);
    return r < 0 ? -1 : v;
}

bool setflags(const char* path, long add) {
    long f = flagsof(path);
    int d = ::open(path, O_RDONLY | O_NONBLOCK);
    int v = static_cast<int>(f | add);
    bool ok = f >= 0 && d >= 0 && ::ioctl(d, FS_IOC_SETFLAGS, &v) == 0 && flagsof(path) == (f | add);
    if (d >= 0) ::close(d);
    return ok;
}

// An ACL as the kernel keeps it in system.posix_acl_access and
// system.posix_acl_default: version 2, then (tag, permissions, id) for each
// entry, little-endian, in tag order.
struct entry {
    std::uint16_t tag, perm;
    std::uint32_t id = 0xffffffff;
};
constexpr std::uint16_t userobj = 0x01, user = 0x02, groupobj = 0x04, mask = 0x10, other = 0x20;

std::string acl(std::initializer_list<entry> entries) {
    std::string s;
    auto put = [&s](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return s;
}

bool setattr(const char* path, const char* name, const std::string& v) {
    return ::setxattr(path, name, v.data(), v.size(), 0) == 0;
}

constexpr uid_t owner = 2001, reader = 2003, member = 2004;
constexpr gid_t group = 1234;

// Runs `work` in a child as uid (groups: its own and `group`); true when it
// returned true. Without root, as this user.
bool as(uid_t uid, const std::function<bool()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        gid_t groups[] = {uid, group};
        if (::geteuid() == 0 && (::setgroups(2, groups) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0))
            ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool opens(uid_t uid, const char* path, int how) {
    return as(uid, [&] {
        int d = ::open(path, how);
        if (d >= 0) ::close(d);
        return d >= 0;
    });
}

// Whether this build gives a new file the old one's attributes and marks
// its replacement files (the portable one does not), on a file system that
// keeps user attributes (asked of it directly).
bool carried() {
    if (!EMP_BUILD_XATTR) return false;
    spit("probe", "");
    bool yes = setattr("probe", "user.probe", "1");
    fs::remove("probe");
    return yes;
}

const std::string acls = "system.posix_acl_access";

// The file: its owner may read and write, so may user 2003; its
// group only reads (mode 0664, the group's bits the mask).
const std::string sharedacl = acl({{userobj, 6}, {user, 6, reader}, {groupobj, 4}, {mask, 6}, {other, 4}});
// Handed down by the directory: 2003 may read and write every new file.
const std::string handeddown = acl({{userobj, 7}, {user, 6, reader}, {groupobj, 5}, {mask, 7}, {other, 5}});

enum class passkind { erase, import };

// One pass that replaces EMP.DAT, by this process: true when it was made
// and the file holds what it should.
bool replaced(passkind k) {
    records::error err;
    auto f = records::datafile::open(err);
    if (!f) return false;
    bool done = false;
    std::size_t count = 0;
    const std::vector<employee> added = {record("new0", 0, 0)};
    err = k == passkind::erase ? records::erase(*f, "r1", count, done) : records::appendall(*f, added, done);
    err = err ? err : f->sync();
    if (records::error ce = f->close(); !err) err = ce;
    return !err && done;
}

class Rights : public Replacement {};

// Each thing a file may carry, on EMP.DAT before a delete and before an
// import, made by root and by the file's owner: afterwards EMP.DAT is a new
// file (made by a rename) that carries exactly what the old one did, as
// root sees it, with the same mode, owner and flags; 2003 may write it only
// where the old one let it, and a member of its group never.
TEST_F(Rights, ADeleteAndAnImportKeepEveryACLAttributeAndFlag) {
    if (!carried()) GTEST_SKIP() << "this build or file system carries no attributes";
    struct carrying {
        const char* label;
        std::function<bool()> make;  // on EMP.DAT and its directory; false: not here
        bool rootonly;
        bool writable;  // by 2003, afterwards
    };
    const char* dat = records::dataname;
    const carrying cases[] = {
        {"an access ACL that lets another user write and the group only read",
         [&] { return setattr(dat, acls.c_str(), sharedacl); }, false, true},
        {"the directory's default ACL, which the file does not carry",
         [&] { return setattr(".", "system.posix_acl_default", handeddown); }, false, false},
        {"the file's own ACL and another handed down",
         [&] {
             return setattr(".", "system.posix_acl_default", handeddown) && setattr(dat, acls.c_str(), sharedacl);
         },
         false, true},
        {"user attributes, one of them empty",
         [&] { return setattr(dat, "user.note", "kept as it was") && setattr(dat, "user.empty", ""); }, false,
         false},
        {"a trusted attribute", [&] { return setattr(dat, "trusted.note", "root's"); }, true, false},
        {"a file flag (no dump)", [&] { return setflags(dat, FS_NODUMP_FL); }, false, false},
    };
    for (const carrying& c : cases) {
        for (passkind k : {passkind::erase, passkind::import}) {
            for (uid_t by : {uid_t(0), owner}) {
                SCOPED_TRACE(std::string(c.label) + (k == passkind::erase ? ", a delete" : ", an import") +
                             ", by " + std::to_string(by));
                if (::geteuid() != 0 && (by != 0 || c.rootonly)) continue;  // needs root, to be others
                if (by != 0 && c.rootonly) continue;
                ::removexattr(".", "system.posix_acl_default");
                fs::remove(dat);
                spit(dat, bytes(many(3)));
                ASSERT_EQ(::chown(dat, by == 0 ? 0 : owner, group), 0);
                ASSERT_EQ(::chmod(dat, 0640), 0);
                ASSERT_EQ(::chown(".", by, group), 0);
                if (!c.make()) {
                    std::cout << "[ skipped  ] " << c.label << ": not on this file system\n";
                    continue;
                }
                struct stat was{};
                ASSERT_EQ(::stat(dat, &was), 0);
                const attrset before = attrsof(dat);
                const long flags = flagsof(dat);
                ASSERT_TRUE(by == 0 ? replaced(k) : as(by, [k] { return replaced(k); }));
                struct stat now{};
                ASSERT_EQ(::stat(dat, &now), 0);
                EXPECT_NE(now.st_ino, was.st_ino) << "rewritten in place: nothing to carry over";
                EXPECT_EQ(shown(attrsof(dat)), shown(before));
                EXPECT_EQ(now.st_mode, was.st_mode);
                EXPECT_EQ(now.st_uid, was.st_uid);
                EXPECT_EQ(now.st_gid, was.st_gid);
                EXPECT_EQ(flagsof(dat), flags);
                EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
                if (::geteuid() == 0) {
                    EXPECT_EQ(opens(reader, dat, O_RDWR), c.writable);
                    EXPECT_FALSE(opens(member, dat, O_WRONLY));
                }
            }
        }
    }
    ::chown(".", 0, 0);
}

// What cannot be given to a new file exactly (here each call that gives the
// attributes refuses) is kept by a rewrite in place: the same file, with its
// ACL and attribute, and no replacement file left.
TEST_F(Rights, WhatCannotBeCarriedOverIsKeptByARewriteInPlace) {
    if (!carried()) GTEST_SKIP() << "this build or file system carries no attributes";
    const char* dat = records::dataname;
    for (passkind k : {passkind::erase, passkind::import}) {
        spit(dat, bytes(many(3)));
        ASSERT_TRUE(setattr(dat, acls.c_str(), sharedacl));
        ASSERT_TRUE(setattr(dat, "user.note", "kept"));
        struct stat was{};
        ASSERT_EQ(::stat(dat, &was), 0);
        const attrset before = attrsof(dat);
        static constexpr files::ops refusing = [] {
            files::ops o = files::native;
            o.keepattrs = [](files::handle, files::handle) { return EPERM; };
            return o;
        }();
        records::faults::layer(&refusing);
        EXPECT_TRUE(replaced(k));
        records::faults::layer(nullptr);
        struct stat now{};
        ASSERT_EQ(::stat(dat, &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(shown(attrsof(dat)), shown(before));
        std::vector<employee> want = many(3);
        if (k == passkind::erase) want.erase(want.begin() + 1);
        else want.push_back(record("new0", 0, 0));
        EXPECT_EQ(hex(slurp(dat)), hex(bytes(want)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(records::tempname)));
        fs::remove(dat);
    }
}

// The new file is never open to more users than the old one, not even for
// a moment: at every call of a delete while Temp.dat exists, user 2003 (whom
// the directory's default ACL lets write every new file, and EMP.DAT's own
// ACL, where it has one, lets only read) cannot open it for writing; and
// at the rename it carries EMP.DAT's ACL already.
TEST_F(Rights, TheNewFileIsNeverOpenToMoreUsersThanTheOld) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as user 2003";
    if (!carried()) GTEST_SKIP() << "this build or file system carries no attributes";
    const char* dat = records::dataname;
    const std::string readonly = acl({{userobj, 6}, {user, 4, reader}, {groupobj, 0}, {mask, 4}, {other, 0}});
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "EMP.DAT with an ACL of its own" : "EMP.DAT with none");
        ASSERT_TRUE(setattr(".", "system.posix_acl_default", handeddown));
        spit(dat, bytes(many(3)));
        ASSERT_EQ(::chmod(dat, 0600), 0);
        if (own) {
            ASSERT_TRUE(setattr(dat, acls.c_str(), readonly));
        }
        const attrset before = attrsof(dat);
        static int looks, opened;
        static bool renamed;
        looks = opened = 0;
        renamed = false;
        static std::function<void()> look;
        look = [] {
            if (!fs::exists(records::tempname)) return;
            ++looks;
            if (opens(reader, records::tempname, O_WRONLY)) ++opened;
        };
        static attrset atrename;
        static constexpr files::ops watching = [] {
            files::ops o = files::native;
            o.keepowner = [](files::handle a, files::handle b) { look(); return files::native.keepowner(a, b); };
            o.keepattrs = [](files::handle a, files::handle b) { look(); return files::native.keepattrs(a, b); };
            o.copymode = [](files::handle a, files::handle b) { look(); return files::native.copymode(a, b); };
            o.lock = [](files::handle h, bool x) { look(); return files::native.lock(h, x); };
            o.mark = [](files::handle h, bool on) { look(); return files::native.mark(h, on); };
            o.copyrange = [](files::handle f, std::int64_t at, files::handle t, std::int64_t to, std::size_t n,
                             std::size_t& done) {
                look();
                return files::native.copyrange(f, at, t, to, n, done);
            };
            o.writeat = [](files::handle h, const void* b, std::size_t n, std::int64_t at, std::size_t& put) {
                look();
                return files::native.writeat(h, b, n, at, put);
            };
            o.sync = [](files::handle h) { look(); return files::native.sync(h); };
            o.replace = [](const char* from, const char* to) {
                look();
                renamed = true;
                atrename = attrsof(from);
                return files::native.replace(from, to);
            };
            return o;
        }();
        records::faults::layer(&watching);
        EXPECT_TRUE(replaced(passkind::erase));
        records::faults::layer(nullptr);
        EXPECT_TRUE(renamed);
        EXPECT_GT(looks, 3);
        EXPECT_EQ(opened, 0) << "user 2003 could write the new file at " << opened << " of " << looks << " calls";
        EXPECT_EQ(shown(atrename), shown(before));
        EXPECT_EQ(shown(attrsof(dat)), shown(before));
        ::removexattr(".", "system.posix_acl_default");
        fs::remove(dat);
    }
}

// ---- the replacement file's name ----------------------------------------------

// Each spelling of a data file gives its replacement file the one name that
// file has: Temp.dat beside a file named EMP.DAT (here or elsewhere, by a
// link or not), "<name>.Temp.dat" beside any other; and none is left.
TEST_F(Rights, EachSpellingOfADataFileGivesItsReplacementOneName) {
    fs::create_directory("sub");
    fs::create_directory("store");
    const fs::path here = fs::current_path();
    struct spelling {
        const char* path;
        fs::path data;  // the file replaced
        fs::path temp;  // its replacement file
    };
    const spelling cases[] = {
        {"EMP.DAT", here / "EMP.DAT", here / "Temp.dat"},
        {"./EMP.DAT", here / "EMP.DAT", here / "Temp.dat"},
        {"sub/../EMP.DAT", here / "EMP.DAT", here / "Temp.dat"},
        {"link.dat", here / "EMP.DAT", here / "Temp.dat"},
        {"sub/EMP.DAT", here / "sub" / "EMP.DAT", here / "sub" / "Temp.dat"},
        {"sub/staff.dat", here / "sub" / "staff.dat", here / "sub" / "staff.dat.Temp.dat"},
        {"tostore.dat", here / "store" / "real.dat", here / "store" / "real.dat.Temp.dat"},
    };
    fs::create_symlink("EMP.DAT", "link.dat");
    fs::create_symlink("store/real.dat", "tostore.dat");
    std::string absolute = (here / "EMP.DAT").string();
    static std::vector<std::string> made;
    static constexpr files::ops creating = [] {
        files::ops o = files::native;
        o.create = [](const char* p, files::handle& h) {
            made.push_back(p);
            return files::native.create(p, h);
        };
        return o;
    }();
    std::vector<spelling> all(std::begin(cases), std::end(cases));
    all.push_back({absolute.c_str(), here / "EMP.DAT", here / "Temp.dat"});
    for (const spelling& c : all) {
        SCOPED_TRACE(c.path);
        spit(c.data, bytes(many(3)));
        records::error err;
        auto f = records::datafile::open(c.path, err);
        ASSERT_TRUE(f) << err.text();
        made.clear();
        records::faults::layer(&creating);
        std::size_t count = 0;
        bool done = false;
        err = records::erase(*f, "r1", count, done);
        records::faults::layer(nullptr);
        EXPECT_FALSE(err) << err.text();
        f.reset();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(fs::weakly_canonical(fs::absolute(made[0])), c.temp);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.temp)));
        EXPECT_EQ(slurp(c.data).size(), 2 * records::recsize);
    }
}

// ---- what a killed pass leaves ------------------------------------------------

// A delete killed at each of its calls in turn (no clean-up, as after a
// SIGKILL), then another pass: every one that writes (an add, a modify, an
// import, a delete that finds nothing, a delete) takes away a replacement
// file the killed one left, known by its mark; a file of that name that
// another program made (no mark) stays where no delete or import takes the
// name, and so does one that a kill cut short in the one call before the
// mark is put on or after it is taken off, which nothing tells from such a
// file. The data file is named by the caller, so that its replacement file
// is "<name>.Temp.dat", a name that a user may have a file of.
TEST_F(Rights, WhatAKilledDeleteLeftGoesWithTheNextPassThatWrites) {
    if (!carried()) GTEST_SKIP() << "this build or file system marks no file";
    const std::string data = "staff.dat", temp = "staff.dat.Temp.dat";
    struct next {
        const char* label;
        bool takesname;  // makes a replacement file of its own
        std::function<records::error(records::datafile&)> pass;
    };
    const next passes[] = {
        {"an add", false, [](records::datafile& f) { return f.append(record("Add", 1, 1)); }},
        {"a modify", false,
         [](records::datafile& f) {
             bool found = false;
             return records::change(f, "r2", record("Mod", 2, 2), found);
         }},
        {"a delete that finds nothing", false,
         [](records::datafile& f) {
             std::size_t n = 0;
             bool done = false;
             return records::erase(f, "nobody", n, done);
         }},
        {"a delete", true,
         [](records::datafile& f) {
             std::size_t n = 0;
             bool done = false;
             return records::erase(f, "r0", n, done);
         }},
        {"an import", true,
         [](records::datafile& f) {
             bool done = false;
             return records::appendall(f, many(1, "imp"), done);
         }},
    };
    auto run = [&](const next& p) {
        records::error err;
        auto f = records::datafile::open(data, err);
        if (!err) err = p.pass(*f);
        if (!err) err = f->sync();
        return err;
    };
    for (const next& p : passes) {
        SCOPED_TRACE(p.label);
        int leftovers = 0, unmarked = 0;
        for (long n = 1;; ++n) {
            spit(data, bytes(many(4)));
            fs::remove(temp);
            pid_t pid = ::fork();
            if (pid == 0) {
                records::error err;
                auto f = records::datafile::open(data, err);
                killed::from(n);
                std::size_t count = 0;
                bool done = false;
                records::erase(*f, "r1", count, done);
                ::_exit(killed::count >= n ? 1 : 0);
            }
            int st = 0;
            ::waitpid(pid, &st, 0);
            if (WIFEXITED(st) && WEXITSTATUS(st) == 0) break;  // the pass ran to its end
            if (!fs::exists(fs::symlink_status(temp))) continue;
            bool marked = attrsof(temp.c_str()).size() > 0;
            (marked ? leftovers : unmarked)++;
            records::error err = run(p);
            EXPECT_FALSE(err) << "kill at " << n << ": " << err.text();
            EXPECT_EQ(fs::exists(fs::symlink_status(temp)), !marked && !p.takesname)
                << "kill at " << n << (marked ? ": left behind" : ": another program's file taken away");
        }
        EXPECT_GT(leftovers, 0) << "no kill left a replacement file";
        EXPECT_LE(unmarked, 3) << "a replacement file without its mark for more than a call or two";
        // Another program's file of that name.
        spit(data, bytes(many(4)));
        spit(temp, "a user's own");
        EXPECT_FALSE(run(p));
        EXPECT_EQ(fs::exists(temp), !p.takesname);
        fs::remove(temp);
    }
}

}  // namespace
