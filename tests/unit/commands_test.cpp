// The command line's commands in process, with the records layer's calls
// failing under them: a listing whose read fails part-way, and a sync that
// fails once a command has changed the file, each end in status 1 and say
// so; nothing is ever told as done that may not be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "faults.hpp"
#include "records_fixture.hpp"

namespace {

using namespace records_fixture;
// Records as the file holds them.
using testing_support::record;

// What a command wrote to standard output and error, and its status.
struct ran {
    int status;
    std::string out, err;
    std::string data;  // EMP.DAT afterwards
};

ran command(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[2] = {::dup(1), ::dup(2)};
    const char* names[2] = {"cmd.out", "cmd.err"};
    for (int fd : {1, 2}) {
        int to = ::open(names[fd - 1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(to, fd);
        ::close(to);
    }
    int status = emp::command(records::dataname, argv);
    for (int fd : {1, 2}) {
        ::dup2(saved[fd - 1], fd);
        ::close(saved[fd - 1]);
    }
    return {status, slurp(names[0]), slurp(names[1]), slurp(records::dataname)};
}

// Each call of one kind fails in turn, the n-th of the command's run.
int failing = 0, seen = 0;
bool failnow() { return ++seen == failing; }

constexpr files::ops readsfail = [] {
    files::ops o = files::native;
    o.readat = [](files::handle h, void* b, std::size_t n, std::int64_t at, std::size_t& got) {
        got = 0;
        return failnow() ? files::ioerror : files::native.readat(h, b, n, at, got);
    };
    return o;
}();

constexpr files::ops syncsfail = [] {
    files::ops o = files::native;
    o.sync = [](files::handle h) { return failnow() ? files::ioerror : files::native.sync(h); };
    return o;
}();

// A failed close still lets go of the handle.
constexpr files::ops closesfail = [] {
    files::ops o = files::native;
    o.close = [](files::handle h) {
        int e = files::native.close(h);
        return failnow() ? files::ioerror : e;
    };
    return o;
}();

class Commands : public Records {
protected:
    // Runs args with the n-th call of o's kind failing, for n = 1, 2, ...
    // until a run makes fewer such calls; gives each run's result.
    std::vector<ran> eachfailing(const files::ops& o, const std::vector<std::string>& args,
                                 const std::string& before) {
        std::vector<ran> runs;
        for (failing = 1;; ++failing) {
            spit(records::dataname, before);
            seen = 0;
            records::faults::layer(&o);
            ran r = command(args);
            records::faults::layer(nullptr);
            if (seen < failing) break;
            runs.push_back(r);
        }
        return runs;
    }
};


// A backup cut short must never look like a whole one.
TEST_F(Commands, AReadThatFailsPartWayThroughAListingIsStatusOne) {
    const std::string recs = bytes(many(30000));  // more than one read ahead
    for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"export"},
                                          {"list", "--format=json"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        spit(records::dataname, recs);
        const std::string whole = command(args).out;
        std::vector<ran> runs = eachfailing(readsfail, args, recs);
        ASSERT_GE(runs.size(), 2u) << "the listing read the file in one go";
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i + 1) + " failed");
            // The look at the file's end when it is opened is made again,
            // and told, by the pass: a failure there alone costs nothing.
            if (runs[i].status == 0 && runs[i].out == whole && runs[i].err.empty()) continue;
            EXPECT_EQ(runs[i].status, emp::status::failed);
            EXPECT_EQ(runs[i].err.rfind("emp: listing cut short: read EMP.DAT: ", 0), 0u) << runs[i].err;
            EXPECT_EQ(runs[i].err.find('\n'), runs[i].err.size() - 1) << runs[i].err;
        }
        // The last run's failure came after some of the records were out.
        EXPECT_GT(runs.back().out.size(), 1000u);
        EXPECT_EQ(runs.back().data, recs);
    }
}

// Each sync of each command fails in turn: status 1 always; where the change
// was made, the message says it may not be on disk, and where it was not,
// the file is as it was.
TEST_F(Commands, ASyncThatFailsAfterAChangeIsStatusOneAndSaysSo) {
    const std::string before = record("Ann", 30, 1200) + record("Bob", 41, 950.5f);
    spit("in.csv", "Cy,50,10\n");
    struct change {
        std::vector<std::string> args;
        std::string after;
    };
    const change changes[] = {
        {{"add", "Cy", "50", "10"}, before + record("Cy", 50, 10)},
        {{"modify", "Bob", "Cy", "50", "10"}, record("Ann", 30, 1200) + record("Cy", 50, 10)},
        {{"delete", "Ann"}, record("Bob", 41, 950.5f)},
        {{"import", "in.csv"}, before + record("Cy", 50, 10)},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.args[0]);
        std::vector<ran> runs = eachfailing(syncsfail, c.args, before);
        ASSERT_FALSE(runs.empty()) << "no sync";
        int unsure = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("sync " + std::to_string(i + 1) + " failed");
            const ran& r = runs[i];
            EXPECT_EQ(r.status, emp::status::failed) << r.err;
            if (r.err.find("EMP.DAT may not be on disk: ") != std::string::npos) {
                ++unsure;
                EXPECT_EQ(hex(r.data), hex(c.after));
            } else {
                EXPECT_EQ(hex(r.data), hex(before)) << r.err;
            }
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        EXPECT_GT(unsure, 0) << "no sync after the change failed: " << runs.back().err;
    }
}

// Each close of each command fails in turn. The data file's own at the end
// comes after the change, which may then not be on disk (on a network file
// system a close is where a write's failure is told): status 1, saying so
// in one line. Any other is of a handle already done with, and changes
// nothing that is told.
TEST_F(Commands, AFinalCloseThatFailsAfterAChangeIsStatusOneAndSaysSo) {
    const std::string before = record("Ann", 30, 1200) + record("Bob", 41, 950.5f);
    spit("in.csv", "Cy,50,10\n");
    struct change {
        std::vector<std::string> args;
        std::string after, out;
    };
    const change changes[] = {
        {{"add", "Cy", "50", "10"}, before + record("Cy", 50, 10), ""},
        {{"modify", "Bob", "Cy", "50", "10"}, record("Ann", 30, 1200) + record("Cy", 50, 10), ""},
        {{"delete", "Ann"}, record("Bob", 41, 950.5f), "1\n"},
        {{"import", "in.csv"}, before + record("Cy", 50, 10), ""},
    };
    const std::string told = "emp: EMP.DAT may not be on disk: close EMP.DAT: " + files::text(files::ioerror) + "\n";
    for (const change& c : changes) {
        SCOPED_TRACE(c.args[0]);
        std::vector<ran> runs = eachfailing(closesfail, c.args, before);
        ASSERT_FALSE(runs.empty()) << "no close";
        int unsure = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("close " + std::to_string(i + 1) + " failed");
            const ran& r = runs[i];
            EXPECT_EQ(hex(r.data), hex(c.after));
            EXPECT_EQ(r.out, c.out);
            if (r.status == emp::status::failed) {
                ++unsure;
                EXPECT_EQ(r.err, told);
            } else {
                EXPECT_EQ(r.status, emp::status::done);
                EXPECT_EQ(r.err, "");
            }
        }
        EXPECT_EQ(unsure, 1) << "the data file's close at the end failed unseen, or another one was told";
    }
}

}  // namespace
