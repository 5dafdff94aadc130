// Several real emp processes on one EMP.DAT at once, through pipes. Each wait
// is bounded: a process that waits for a lock that is never let go fails the
// test, it does not hang it.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "empdat.hpp"
#include "labels.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "seed.hpp"
#include "holder.hpp"
#include "tempdir.hpp"
#include "waitchan.hpp"
#include "wine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

const std::string choice = "Your Choice: ";
const std::string changedline =
    "\nThe record was changed or deleted by another program; nothing was modified";

const std::string carl = record("Carl", 50, 300);

// Texts that only a failure shows (a wait for another program's lock, told
// as "in use by another program", is none).
const char* const failures[] = {"Record not",         "cut short",
                                "Nothing deleted",    "may not be on disk",
                                "Deleted, but",       "deleted by another program",
                                "changed by another program", "replaced by another program",
                                "rewritten by another program"};

std::string failureshown(const std::string& out) {
    for (const char* f : failures)
        if (out.find(f) != std::string::npos) return f;
    return "";
}

// The process state letter: 'S' asleep, 'T' stopped, ...
char state(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    auto close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

class together : public ::testing::Test {
protected:
    std::unique_ptr<process> start(launch how = {}) {
        how.cwd = tmp.path;
        how.mergeerr = true;
        for (int attempt = 0;; ++attempt) {
            auto t0 = std::chrono::steady_clock::now();
            auto p = std::make_unique<process>(std::vector<std::string>{EMP_BINARY}, how);
            if (p->waitout(choice, 30s)) return p;
            // As run() does: a start that Wine's loader ended at once.
            int st = p->wait(5s);
            if (attempt == 0 && wineendedatonce(st, std::chrono::steady_clock::now() - t0, p->out, p->err)) {
                std::cerr << "[ wine     ] the start ended at once (" << describe(st)
                          << ") with no output; started once more\n";
                continue;
            }
            ADD_FAILURE() << "no menu (" << describe(st) << "); what it wrote: " << p->out;
            return p;
        }
    }

    // A whole session of another process, which must get through while the
    // first one waits: at most `bound`.
    outcome session(const std::string& input, std::chrono::milliseconds bound = 30s) {
        process p({EMP_BINARY}, launch::merged(tmp.path));
        p.send(input);
        p.endinput();
        int st = p.wait(bound);
        EXPECT_FALSE(p.timedout) << "a session of \"" << input << "\" did not end";
        EXPECT_EQ(describe(st), "exit 0");
        // Off a keyboard a long wait for the other one's lock is noted, and
        // is no failure.
        std::string out = p.out;
        for (const char* note : {"EMP.DAT is in use by another program; waiting for it to finish\r\n",
                                 "EMP.DAT is in use by another program; waiting for it to finish\n"})
            for (std::size_t at; (at = out.find(note)) != std::string::npos;) out.erase(at, std::strlen(note));
        EXPECT_EQ(failureshown(out), "") << p.out;
        return {st, p.out, p.err};
    }

    // Ends p's session with input, and its exit status.
    static std::string finish(process& p, const std::string& input) {
        p.send(input);
        p.endinput();
        int st = p.wait(60s);
        EXPECT_FALSE(p.timedout);
        return describe(st);
    }

    std::string data() const { return slurp(tmp.path / "EMP.DAT"); }
    void seed(const std::string& bytes) const { spit(tmp.path / "EMP.DAT", bytes); }
    bool tempgone() const { return !fs::exists(fs::symlink_status(tmp.path / "Temp.dat")); }

    tempdir tmp;
};

// A million records, every tenth named Gone: the file, and what deleting
// Gone leaves.
struct bigfile {
    std::string all, kept;
    explicit bigfile(int n = 1'000'000) {
        all.reserve(static_cast<std::size_t>(n) * 48);
        for (int i = 0; i < n; ++i) {
            std::string r = record(i % 10 == 3 ? "Gone" : "K" + std::to_string(i), i, 0.5f);
            all += r;
            if (i % 10 != 3) kept += r;
        }
    }
};

// ---- the faults of one handle kept for the whole run -----------------------

// B's delete renames a new file over the one A opened at start; A's add must
// go into the file at the name, not into the one that lost it.
TEST_F(together, AddAfterAnotherProcessesDeleteIsInTheFile) {
    seed(ann + bob);
    auto a = start();
    session("4\nBob\nn\n5\n");
    EXPECT_EQ(finish(*a, "1\nCarl 50 300\nn\n5\n"), "exit 0");
    EXPECT_EQ(failureshown(a->out), "");
    EXPECT_EQ(hex(data()), hex(ann + carl));
    EXPECT_TRUE(tempgone());
}

// A's second add finds the end afresh, after B's record, not where its first
// one ended.
TEST_F(together, BatchOfAddsGoesAfterAnotherProcessesAdd) {
    auto a = start();
    a->send("1\nAnn 30 100\n");
    ASSERT_TRUE(a->waitout("Add another record(y/n) "));
    session("1\nBob 40 200\nn\n5\n");
    EXPECT_EQ(finish(*a, "y\nCarl 50 300\nn\n5\n"), "exit 0");
    EXPECT_EQ(hex(data()), hex(record("Ann", 30, 100) + record("Bob", 40, 200) + carl));
}

// Two delete passes at once over a large file: one after the other, each on
// what the other left; no half-built file in place, no Temp.dat left.
TEST_F(together, TwoDeletePassesAtOnceBothTakeEffect) {
    bigfile big(400'000);
    std::string want;
    for (std::size_t at = 0; at < big.kept.size(); at += 48)
        if (big.kept.compare(at, 3, "K17") != 0 || big.kept[at + 3] != '\0') want += big.kept.substr(at, 48);
    ASSERT_EQ(want.size(), big.kept.size() - 48);
    seed(big.all);
    auto a = start();
    auto b = start();
    a->send("4\nGone\n");
    b->send("4\nK17\n");
    const std::string done = "Delete another record(y/n)";
    EXPECT_TRUE(a->waitout(done, 60s));
    EXPECT_TRUE(b->waitout(done, 60s));
    EXPECT_EQ(finish(*a, "n\n5\n"), "exit 0");
    EXPECT_EQ(finish(*b, "n\n5\n"), "exit 0");
    EXPECT_EQ(failureshown(a->out + b->out), "");
    EXPECT_EQ(data().size(), want.size());
    EXPECT_EQ(digest(data()), digest(want));
    EXPECT_TRUE(tempgone());
}

// Two data files side by side, X/EMP.DAT and X/other.dat, the second one
// reached from Y through a link: a delete in X and one in Y, each stopped
// half-way while the other gets half-way too, never touch each other's
// replacement file, and each file ends with its own records less the
// deleted ones.
TEST_F(together, DeletesOfTwoDataFilesInOneDirectoryInterleavedByStops) {
    if (underwine) GTEST_SKIP() << "Windows has no stops";
    const fs::path x = tmp.path / "X", y = tmp.path / "Y";
    fs::create_directory(x);
    fs::create_directory(y);
    bigfile mine(1'500'000);
    std::string other, otherkept;
    for (int i = 0; i < 1'500'000; ++i) {
        std::string r = record(i % 7 == 2 ? "Gone" : "O" + std::to_string(i), i, 2.5f);
        other += r;
        if (i % 7 != 2) otherkept += r;
    }
    spit(x / "EMP.DAT", mine.all);
    spit(x / "other.dat", other);
    fs::create_symlink("../X/other.dat", y / "EMP.DAT");
    const fs::path atemp = x / "Temp.dat", btemp = x / "other.dat.Temp.dat";
    auto size = [](const fs::path& p) {
        std::error_code ec;
        auto n = fs::file_size(p, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    auto inode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // Half-way: a replacement file of its own has a good part of the new
    // records. B's is any but A's: had they one name, B's would be a new
    // file at A's.
    auto begin = [&](const fs::path& dir, auto halfway) {
        auto p = std::make_unique<process>(std::vector<std::string>{EMP_BINARY}, launch::merged(dir));
        EXPECT_TRUE(p->waitout(choice, 30s));
        p->send("4\nGone\n");
        EXPECT_TRUE(pollfor(halfway, 60s)) << "the delete in " << dir << " never got half-way";
        p->signal(SIGSTOP);
        EXPECT_TRUE(pollfor([&] { return state(p->pid) == 'T'; }, 10s));
        return p;
    };
    const std::uintmax_t half = 2'000'000;
    auto a = begin(x, [&] { return size(atemp) > half; });
    const auto ainode = inode(atemp);
    auto b = begin(y, [&] {
        return size(btemp) > half || (inode(atemp) != ainode && size(atemp) > half);
    });
    a->signal(SIGCONT);
    const std::string done = "Delete another record(y/n)";
    EXPECT_TRUE(a->waitout(done, 60s));
    b->signal(SIGCONT);
    EXPECT_TRUE(b->waitout(done, 60s));
    EXPECT_EQ(finish(*a, "n\n5\n"), "exit 0");
    EXPECT_EQ(finish(*b, "n\n5\n"), "exit 0");
    EXPECT_EQ(failureshown(a->out), "") << a->out;
    EXPECT_EQ(failureshown(b->out), "") << b->out;
    std::string nowx = slurp(x / "EMP.DAT"), nowother = slurp(x / "other.dat");
    EXPECT_EQ(nowx.size(), mine.kept.size());
    EXPECT_EQ(digest(nowx), digest(mine.kept));
    EXPECT_EQ(nowother.size(), otherkept.size());
    EXPECT_EQ(digest(nowother), digest(otherkept));
    EXPECT_TRUE(fs::is_symlink(y / "EMP.DAT"));
    EXPECT_FALSE(fs::exists(atemp));
    EXPECT_FALSE(fs::exists(btemp));
}

TEST_F(together, ListingAfterAnotherProcessesDeleteShowsTheNewContents) {
    seed(ann + bob + cy);
    auto a = start();
    session("4\nBob\nn\n5\n");
    a->send("2\n");
    ASSERT_TRUE(a->waitout("\nCy 50 10.00"));
    EXPECT_EQ(finish(*a, "\n5\n"), "exit 0");
    EXPECT_NE(a->out.find("2\nAnn 30 1200.00\nCy 50 10.00"), std::string::npos) << a->out;
}

// B's add waits for A's pass over a million records, then goes into the file
// that pass put in place.
TEST_F(together, AddDuringAnotherProcessesLongDeleteIsKept) {
    bigfile big;
    seed(big.all);
    auto a = start();
    a->send("4\n");
    ASSERT_TRUE(a->waitout("Enter name of employee to delete: "));
    a->send("Gone\n");
    // Temp.dat shows once the pass holds its lock and has begun.
    ASSERT_TRUE(pollfor([&] { return !tempgone(); }, 30s)) << "no delete pass seen";
    session("1\nCarl 50 300\nn\n5\n", 120s);
    EXPECT_EQ(finish(*a, "n\n5\n"), "exit 0");
    EXPECT_EQ(failureshown(a->out), "");
    std::string now = data();
    EXPECT_EQ(now.size(), big.kept.size() + 48);
    EXPECT_EQ(digest(now), digest(big.kept + carl));
    EXPECT_TRUE(tempgone());
}

// ---- Modify against another process -----------------------------------------

struct race {
    const char* label;
    std::string other;  // B's session while A types the new values for Bob
    std::string want;   // EMP.DAT afterwards
    bool told;          // A prints the line and writes nothing
};

const std::string rob = record("Rob", 1, 2);

void PrintTo(const race& r, std::ostream* os) { *os << r.label; }

const race races[] = {
    {"delete of an earlier record", "4\nAnn\nn\n5\n", rob + cy, false},
    {"delete of a later record", "4\nCy\nn\n5\n", ann + rob, false},
    {"add", "1\nDan 1 1\nn\n5\n", ann + rob + cy + record("Dan", 1, 1), false},
    {"modify of another record", "3\nCy\nCid 5 5\nn\n5\n", ann + rob + record("Cid", 5, 5), false},
    {"modify of the same record", "3\nBob\nBo 9 9\nn\n5\n", ann + record("Bo", 9, 9) + cy, true},
    {"modify of the same record to the same bytes", "3\nBob\nBob 41 950.5\nn\n5\n", ann + rob + cy, false},
    {"delete of the same record", "4\nBob\nn\n5\n", ann + cy, true},
    {"delete of the same record and an earlier one", "4\nBob\ny\nAnn\nn\n5\n", cy, true},
};

class Against : public together, public ::testing::WithParamInterface<race> {};

TEST_P(Against, ModifyWritesTheRecordFoundOrNothing) {
    const race& r = GetParam();
    seed(ann + bob + cy);
    auto a = start();
    a->send("3\nBob\n");
    ASSERT_TRUE(a->waitout("Enter new name,age and bs: "));
    session(r.other);
    EXPECT_EQ(finish(*a, "Rob 1 2\nn\n5\n"), "exit 0");
    EXPECT_EQ(a->out.find(changedline) != std::string::npos, r.told) << a->out;
    if (r.told) {
        // One line, then the prompt as usual.
        EXPECT_NE(a->out.find(changedline + "\nModify another record(y/n)"), std::string::npos) << a->out;
    }
    EXPECT_EQ(hex(data()), hex(r.want));
}

INSTANTIATE_TEST_SUITE_P(Races, Against, ::testing::ValuesIn(races), bylabel{});

// ---- no lock while waiting ----------------------------------------------------

struct waitpoint {
    const char* label;
    std::string input;  // brings A to the wait
    std::string shows;  // what A shows once it waits there
    std::string rest;   // ends A's session
    std::string deleted;  // EMP.DAT at the end, of Ann and Bob, when B deletes Bob
};

const std::string ann3 = record("Ann", 3, 3);

const waitpoint waits[] = {
    {"menu", "", choice, "5\n", ann},
    {"name to add", "1\n", "Enter name: ", "Zed 1 1\nn\n5\n", ann + zed},
    {"add another", "1\nZed 1 1\n", "Add another record(y/n) ", "n\n5\n", ann + zed},
    {"name to modify", "3\n", "modify: ", "Ann\nAnn 3 3\nn\n5\n", ann3},
    {"new values", "3\nAnn\n", "Enter new name,age and bs: ", "Ann 3 3\nn\n5\n", ann3},
    {"modify another", "3\nAnn\nAnn 3 3\n", "Modify another record(y/n)", "n\n5\n", ann3},
    {"name to delete", "4\n", "Enter name of employee to delete: ", "Nobody\nn\n5\n", ann},
    {"delete another", "4\nNobody\n", "Delete another record(y/n)", "n\n5\n", ann},
    {"listing's key", "2\n", "\nBob 41 950.50", "\n5\n", ann},
};

void PrintTo(const waitpoint& w, std::ostream* os) { *os << w.label; }

class WaitingAt : public together, public ::testing::WithParamInterface<waitpoint> {};

TEST_P(WaitingAt, AnotherProcessesAddGoesThrough) {
    const waitpoint& w = GetParam();
    seed(ann + bob);
    auto a = start();
    a->send(w.input);
    ASSERT_TRUE(a->waitout(w.shows, 10s, a->out.size() - choice.size()));
    session("1\nCarl 50 300\nn\n5\n", 20s);
    EXPECT_NE(data().find(carl), std::string::npos);
    EXPECT_EQ(finish(*a, w.rest), "exit 0");
    EXPECT_EQ(failureshown(a->out), "");
}

// Nor a handle that would keep another process's delete from putting its new
// file in place, as an open file on Windows does; A's next pass works on the
// new file.
TEST_P(WaitingAt, AnotherProcessesDeleteGoesThrough) {
    const waitpoint& w = GetParam();
    seed(ann + bob);
    auto a = start();
    a->send(w.input);
    ASSERT_TRUE(a->waitout(w.shows, 10s, a->out.size() - choice.size()));
    session("4\nBob\nn\n5\n", 20s);
    EXPECT_EQ(data().find(bob), std::string::npos);
    EXPECT_EQ(finish(*a, w.rest), "exit 0");
    EXPECT_EQ(failureshown(a->out), "");
    EXPECT_EQ(hex(data()), hex(w.deleted));
    EXPECT_TRUE(tempgone());
}

INSTANTIATE_TEST_SUITE_P(Prompts, WaitingAt, ::testing::ValuesIn(waits), bylabel{});

// A listing whose output nobody reads waits on a full pipe, with no lock.
TEST_F(together, ListingStuckOnAFullPipeHoldsNoLock) {
    std::string many;
    for (int i = 0; i < 100'000; ++i) many += record("R" + std::to_string(i), i, 1);
    seed(many);
    auto a = start();
    a->send("2\n");
    ASSERT_TRUE(pollfor([&] { return waitingin(a->pid).find("pipe_write") != std::string::npos; }, 30s))
        << "the listing never filled its pipe: " << waitingin(a->pid);
    session("1\nCarl 50 300\nn\n5\n", 20s);
    EXPECT_EQ(data(), many + carl);
    a->keep = 1 << 16;
    EXPECT_EQ(finish(*a, "\n5\n"), "exit 0");
}

// Nor a handle that would keep another process's delete by rename out: the
// listing goes on in the file it began in, to its end. Where a file held
// open cannot be renamed over (Windows without a rename by handle, as under
// Wine), the delete rewrites in place instead, which waits, saying so, until
// the listing has ended; the listing is never cut short.
TEST_F(together, DeleteDuringAListingStuckOnAFullPipeGoesThrough) {
    std::string many, kept;
    for (int i = 0; i < 100'000; ++i) {
        std::string r = record("R" + std::to_string(i), i, 1);
        many += r;
        if (i != 5) kept += r;
    }
    seed(many);
    auto a = start();
    a->send("2\n");
    ASSERT_TRUE(pollfor([&] { return waitingin(a->pid).find("pipe_write") != std::string::npos; }, 30s))
        << "the listing never filled its pipe: " << waitingin(a->pid);
    std::unique_ptr<process> waiting;
    if (!underwine) {
        session("4\nR5\nn\n5\n", 20s);
        EXPECT_EQ(digest(data()), digest(kept));
    } else {
        waiting = std::make_unique<process>(std::vector<std::string>{EMP_BINARY}, launch::merged(tmp.path));
        waiting->send("4\nR5\nn\n5\n");
        waiting->endinput();
        EXPECT_TRUE(pollfor([&] { return waiting->pump(20), waiting->out.find("in use by another program") != std::string::npos; }, 20s))
            << waiting->out;
        EXPECT_EQ(digest(data()), digest(many));
    }
    a->keep = 1 << 16;
    EXPECT_EQ(finish(*a, "\n5\n"), "exit 0");
    if (waiting) {
        EXPECT_EQ(describe(waiting->wait(30s)), "exit 0");
        EXPECT_EQ(digest(data()), digest(kept));
    }
    EXPECT_EQ(failureshown(a->out), "");
    EXPECT_NE(a->out.find("\nR99999 99999 1.00"), std::string::npos);
    EXPECT_TRUE(tempgone());
}

// Off a keyboard the wait for another program's lock is told on standard
// error, once, and the output that a script reads has none of it.
TEST_F(together, AWaitForAnotherProgramsLockIsToldOnceOnStandardError) {
    seed(ann);
    holder other(tmp.path / "EMP.DAT");
    ASSERT_TRUE(other.ok());
    launch how;
    how.cwd = tmp.path;
    process p({EMP_BINARY}, how);
    p.send("2\n\n5\n");
    ASSERT_TRUE(pollfor([&] {
        p.pump(10);
        return p.err.find("in use") != std::string::npos;
    })) << p.err;
    // Still waiting, and told no more than once however long it waits.
    std::this_thread::sleep_for(1s);
    other.release();
    p.endinput();
    EXPECT_EQ(p.wait(), 0);
    // Standard error is a text stream, whose lines end in CR LF on Windows.
    EXPECT_EQ(p.err, std::string("EMP.DAT is in use by another program; waiting for it to finish") +
                         (underwine ? "\r\n" : "\n"));
    EXPECT_EQ(failureshown(p.out), "");
    EXPECT_NE(p.out.find("\nAnn 30 1200.00"), std::string::npos) << p.out;
}

// A stop that comes in the middle of a pass waits for the pass to end: the
// stopped process holds no lock, and another one's add goes through.
TEST_F(together, StopInADeletePassWaitsForItsEnd) {
    if (underwine) GTEST_SKIP() << "Windows has no stops (Ctrl-Z ends input there)";
    bigfile big;
    seed(big.all);
    launch how;
    how.ownpgrp = true;
    auto a = start(how);
    a->send("4\n");
    ASSERT_TRUE(a->waitout("Enter name of employee to delete: "));
    a->send("Gone\n");
    ASSERT_TRUE(pollfor([&] { return !tempgone(); }, 30s)) << "no delete pass seen";
    a->signal(SIGTSTP);
    ASSERT_TRUE(pollfor([&] { return state(a->pid) == 'T'; }, 60s)) << "not stopped";
    // Stopped after the pass, not in it.
    EXPECT_TRUE(tempgone());
    EXPECT_EQ(digest(data()), digest(big.kept));
    session("1\nCarl 50 300\nn\n5\n", 20s);
    EXPECT_EQ(state(a->pid), 'T');
    a->signal(SIGCONT);
    EXPECT_EQ(finish(*a, "n\n5\n"), "exit 0");
    EXPECT_EQ(failureshown(a->out), "");
    EXPECT_EQ(digest(data()), digest(big.kept + carl));
}

// ---- stress ------------------------------------------------------------------

struct own {
    std::string name;
    int age;
    float bs;
};

// One process's random session on names of its own, and what it must leave.
struct script {
    std::string prefix;  // every name it uses starts with it
    std::string input;
    // The listing each list op must show of this process's records, in the
    // order of the ops that are listings; op indexes alongside.
    std::vector<std::string> listings;
    std::vector<std::size_t> listops;
    std::vector<std::string> final;  // its records in the file, in order
    std::size_t ops = 0;
    std::size_t adds = 0, modifies = 0, deletes = 0;
    // Each op's records added, or the name it deleted (empty for others):
    // what replay() needs to play the session again with some deletes
    // refused. Kept only for sessions without modifies.
    std::vector<std::vector<own>> added;
    std::vector<std::string> deleted;
};


std::string listed(const own& r) {
    char b[96];
    std::snprintf(b, sizeof b, "\n%s %d %.2f", r.name.c_str(), r.age, static_cast<double>(r.bs));
    return b;
}

// With modifies false, a session of adds, deletes and listings only: its
// input does not depend on which names are there, so that it stays in step
// whichever of its deletes are refused.
script makescript(int k, std::size_t ops, std::mt19937_64& rng, bool modifies = true) {
    script s;
    s.prefix = "p" + std::to_string(k);
    std::vector<own> recs;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto name = [&] { return s.prefix + static_cast<char>('a' + pick(6)); };
    auto values = [&](own& r) {
        r.age = static_cast<int>(pick(100));
        r.bs = static_cast<float>(pick(4000)) / 4;
        return r.name + " " + std::to_string(r.age) + " " + std::to_string(r.bs) + "\n";
    };
    auto first = [&](const std::string& n) {
        for (std::size_t i = 0; i < recs.size(); ++i)
            if (recs[i].name == n) return static_cast<long>(i);
        return -1L;
    };
    for (std::size_t op = 0; op < ops; ++op) {
        std::size_t kind = pick(20);
        if (!modifies && kind >= 7 && kind < 11) kind = pick(7);  // an add instead
        s.added.emplace_back();
        s.deleted.emplace_back();
        if (kind < 7) {  // a batch of one to three adds
            s.input += "1\n";
            std::size_t n = 1 + pick(3);
            for (std::size_t i = 0; i < n; ++i) {
                own r{name(), 0, 0};
                s.input += values(r) + (i + 1 < n ? "y\n" : "n\n");
                recs.push_back(r);
                s.added.back().push_back(r);
                ++s.adds;
            }
        } else if (kind < 11) {  // modify, mostly of a name that is there
            std::string n = recs.empty() || pick(4) == 0 ? name() : recs[pick(recs.size())].name;
            s.input += "3\n" + n + "\n";
            if (long at = first(n); at >= 0) {
                own r{name(), 0, 0};
                s.input += values(r);
                recs[static_cast<std::size_t>(at)] = r;
                ++s.modifies;
            }
            s.input += "n\n";
        } else if (kind < 15) {  // delete
            std::string n = recs.empty() || pick(3) == 0 ? name() : recs[pick(recs.size())].name;
            s.input += "4\n" + n + "\nn\n";
            std::erase_if(recs, [&](const own& r) { return r.name == n; });
            s.deleted.back() = n;
            ++s.deletes;
        } else {
            s.input += "2\n\n";
            std::string l;
            for (const own& r : recs) l += listed(r);
            s.listings.push_back(l);
            s.listops.push_back(op);
        }
    }
    s.input += "5\n";
    s.ops = ops;
    for (const own& r : recs) s.final.push_back(record(r.name, r.age, r.bs));
    return s;
}

// s played again (a session without modifies) with the deletes at the ops
// in `refused` changing nothing: its listings and final records.
void replay(script& s, const std::vector<bool>& refused) {
    std::vector<own> recs;
    std::size_t list = 0;
    for (std::size_t op = 0; op < s.ops; ++op) {
        for (const own& r : s.added[op]) recs.push_back(r);
        if (!s.deleted[op].empty() && !refused[op])
            std::erase_if(recs, [&](const own& r) { return r.name == s.deleted[op]; });
        if (list < s.listops.size() && s.listops[list] == op) {
            std::string l;
            for (const own& r : recs) l += listed(r);
            s.listings[list++] = l;
        }
    }
    s.final.clear();
    for (const own& r : recs) s.final.push_back(record(r.name, r.age, r.bs));
}

// The lines of a listing screen ("2" and then the lines) that start with prefix.
std::string ownlines(const std::string& screen, const std::string& prefix) {
    std::string r;
    for (std::size_t at = screen.find('\n'); at != std::string::npos;) {
        std::size_t next = screen.find('\n', at + 1);
        std::string line = screen.substr(at, next == std::string::npos ? next : next - at);
        if (line.compare(1, prefix.size(), prefix) == 0) r += line;
        at = next;
    }
    return r;
}

// Several processes at once, each doing hundreds of random adds, modifies,
// deletes and listings on names of its own: each listing shows its own
// records as its own operations left them, and so does the file at the end,
// which holds whole records and nothing else.
//
// Under Wine a delete can still be refused where even its rewrite in place
// fails while another process holds EMP.DAT open: there the sessions have
// no modifies (whose input depends on which names are there), each refused
// delete must say so in its one line and change nothing, and everything else
// holds as it does here.
TEST_F(together, StressOfManyProcessesLeavesWhatEachOnesOperationsLeave) {
    constexpr int procs = 6;
    constexpr std::size_t ops = 400;
    // EMP_STRESS_SEED=n runs the same sessions again.
    std::uint64_t seed = seedfrom("EMP_STRESS_SEED");
    SCOPED_TRACE("seed " + std::to_string(seed) + " (EMP_STRESS_SEED=" + std::to_string(seed) + " replays it)");
    std::mt19937_64 rng(seed);
    std::vector<script> scripts;
    for (int k = 0; k < procs; ++k) scripts.push_back(makescript(k, ops, rng, !underwine));
    std::size_t refusals = 0, cuts = 0;

    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<process>> ps;
    // Standard error apart: off a keyboard, a wait for another one's lock is
    // noted there, and a long one is the rule among six busy processes.
    launch how;
    how.cwd = tmp.path;
    for (int k = 0; k < procs; ++k)
        ps.push_back(std::make_unique<process>(std::vector<std::string>{EMP_BINARY}, how));
    for (int k = 0; k < procs; ++k) {
        ps[k]->send(scripts[k].input);
        ps[k]->endinput();
    }
    // Output is read from all of them as it comes, so that none stalls on a
    // full pipe; the bound is for the whole run.
    auto until = t0 + 100s;
    for (bool open = true; open && std::chrono::steady_clock::now() < until;) {
        open = false;
        for (auto& p : ps) open = p->pump(5) || open;
    }
    std::size_t listings = 0;
    for (int k = 0; k < procs; ++k) {
        process& p = *ps[k];
        script& s = scripts[k];
        SCOPED_TRACE(s.prefix);
        EXPECT_EQ(describe(p.wait(1s)), "exit 0");
        ASSERT_FALSE(p.timedout) << "the run did not end within its bound";
        // Nothing on standard error but those notes.
        std::string err = p.err;
        for (const char* note : {"EMP.DAT is in use by another program; waiting for it to finish\r\n",
                                 "EMP.DAT is in use by another program; waiting for it to finish\n"}) {
            for (std::size_t at; (at = err.find(note)) != std::string::npos;) err.erase(at, std::strlen(note));
        }
        EXPECT_EQ(err, "");
        // screens[i] follows the i-th drawing of the menu: op i's screen.
        std::vector<std::string> screens;
        for (std::size_t from = p.out.find(menu); from != std::string::npos;) {
            from += menu.size();
            std::size_t at = p.out.find(menu, from);
            screens.push_back(p.out.substr(from, at == std::string::npos ? at : at - from));
            from = at;
        }
        ASSERT_EQ(screens.size(), s.ops + 1);
        std::vector<bool> cutshort(s.ops, false);
        if (!underwine) {
            EXPECT_EQ(failureshown(p.out), "");
        } else {
            // A refused delete is told on its own screen, as the only
            // failure there is; it is played again as changing nothing.
            std::vector<bool> refused(s.ops, false);
            std::string rest;
            const std::string told = "\nNothing deleted: ";
            // A listing that let go of its lock there is never cut short by
            // a delete (that one waits for it, see the check after the
            // runs); were it, it would say so, and its lines are not
            // compared.
            const std::string moved[] = {"\nListing cut short: EMP.DAT was rewritten by another program",
                                         "\nListing cut short: EMP.DAT was replaced by another program"};
            for (std::size_t i = 0; i < s.ops; ++i) {
                for (const std::string& m : moved) {
                    if (std::size_t at = screens[i].find(m); at != std::string::npos) {
                        screens[i].erase(at, m.size());
                        cutshort[i] = true;
                        ++cuts;
                    }
                }
                std::string screen = screens[i];
                if (!s.deleted[i].empty()) {
                    if (std::size_t at = screen.find(told); at != std::string::npos) {
                        refused[i] = true;
                        ++refusals;
                        std::size_t end = screen.find('\n', at + 1);
                        EXPECT_GT(end, at + told.size()) << "no reason told: " << screen;
                        screen.erase(at, end == std::string::npos ? end : end - at);
                    }
                }
                rest += screen;
            }
            EXPECT_EQ(failureshown(rest), "");
            replay(s, refused);
        }
        for (std::size_t i = 0; i < s.listops.size(); ++i) {
            const std::string& screen = screens[s.listops[i]];
            ASSERT_EQ(screen.substr(0, 1), "2");
            if (cutshort[s.listops[i]]) continue;
            EXPECT_EQ(ownlines(screen, s.prefix), s.listings[i]) << "listing at op " << s.listops[i];
        }
        listings += s.listops.size();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(cuts, 0u) << "listings cut short by another process's delete";

    std::string file = data();
    ASSERT_EQ(file.size() % 48, 0u);
    std::vector<std::vector<std::string>> found(procs);
    for (std::size_t at = 0; at < file.size(); at += 48) {
        std::string r = file.substr(at, 48);
        int k = r[0] == 'p' && r[1] >= '0' && r[1] < '0' + procs ? r[1] - '0' : -1;
        ASSERT_GE(k, 0) << "a record no process wrote, at byte " << at;
        found[static_cast<std::size_t>(k)].push_back(r);
    }
    std::size_t adds = 0, modifies = 0, deletes = 0;
    for (int k = 0; k < procs; ++k) {
        EXPECT_EQ(found[k], scripts[k].final) << scripts[k].prefix;
        adds += scripts[k].adds;
        modifies += scripts[k].modifies;
        deletes += scripts[k].deletes;
    }
    EXPECT_TRUE(tempgone());
    std::cout << "[ figures  ] " << procs << " processes, " << procs * ops << " operations (" << adds
              << " records added, " << modifies << " modified, " << deletes << " delete passes, "
              << listings << " listings) in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; "
              << file.size() / 48 << " records left, each process's exactly";
    if (underwine) std::cout << "; " << refusals << " deletes refused, " << cuts << " listings cut short, each told";
    std::cout << "\n";
}

}  // namespace

namespace {

// Another program (a virus scanner, the indexer, a backup agent) holds
// EMP.DAT open for a moment, sharing it for reading only or not at all: each
// pass waits for it instead of failing, and no typed record is dropped. Only
// Windows has sharing modes; tests/wine/holder.cpp plays the other program.
struct held {
    const char* label;
    const char* share;  // holder's sharing: r, w, d, or - for none
    std::string input;
    std::string after;  // EMP.DAT afterwards
    const char* ms = "700";  // how long it is held
    bool told = false;       // held long: the wait is told (a listing needs only to read)
};

void PrintTo(const held& h, std::ostream* os) { *os << h.label; }

const held helds[] = {
    {"an add, shared for reading", "r", "1\nZed 1 1\nn\n5\n", carl + zed},
    {"a modify, shared for reading", "r", "3\nCarl\nZed 1 1\nn\n5\n", zed},
    {"a listing, not shared", "-", "2\n\n5\n", carl},
    {"an add, not shared", "-", "1\nZed 1 1\nn\n5\n", carl + zed},
    // Past the moment that a call is tried again for: waited out as a lock
    // is, the typed record kept.
    {"an add, not shared, for long", "-", "1\nZed 1 1\nn\n5\n", carl + zed, "2500", true},
    {"a modify, shared for reading, for long", "r", "3\nCarl\nZed 1 1\nn\n5\n", zed, "2500", true},
    {"a delete, not shared, for long", "-", "4\nCarl\nn\n5\n", "", "2500", true},
    {"a listing, shared for reading, for long", "r", "2\n\n5\n", carl, "2500"},
};

class heldopen : public together, public ::testing::WithParamInterface<held> {};

TEST_P(heldopen, PassWaitsForAMomentsHandleAndGoesThrough) {
#ifndef EMP_HOLDER
    GTEST_SKIP() << "only Windows has sharing modes; this runs under Wine";
#else
    const held& h = GetParam();
    seed(carl);
    process holder({EMP_HOLDER, "EMP.DAT", h.share, h.ms}, launch::merged(tmp.path));
    ASSERT_TRUE(holder.waitout("held", 30s)) << holder.out;
    outcome o = session(h.input);
    EXPECT_EQ(describe(holder.wait(30s)), "exit 0");
    EXPECT_EQ(hex(data()), hex(h.after));
    if (std::string(h.ms) == "2500") {
        std::size_t at = o.out.find("EMP.DAT is in use by another program; waiting for it to finish");
        EXPECT_EQ(at != std::string::npos, h.told) << o.out;
    }
    if (h.input[0] == '2') {
        EXPECT_NE(o.out.find("\nCarl 50 300.00"), std::string::npos) << o.out;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Sharing, heldopen, ::testing::ValuesIn(helds), bylabel{});

}  // namespace
