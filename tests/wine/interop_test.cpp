// Data files pass between the POSIX build and the Windows build: the same
// script gives both the same bytes in EMP.DAT and the same output, and each
// lists and changes what the other wrote as it does its own.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "empdat.hpp"
#include "run.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::vector<std::string> builds = {EMP_POSIX_BINARY, EMP_BINARY};

outcome session(const std::string& program, const fs::path& dir, const std::string& input) {
    fs::create_directories(dir);
    return run({program}, input, launch::merged(dir));
}

// Adds of every kind of value: UTF-8 and a name cut at 39 bytes, negative,
// huge and unconvertible numbers, then a modify and a delete.
const std::string adds =
    "1\nAnn 30 1200\ny\nZo\xc3\xab -7 -0.5\ny\n" + std::string(45, 'L') +
    " 2147483647 3.4e38\ny\nBob x 1\ny\nAnn 1 0.01\nn\n"
    "3\nBob\nBen 2 2.5\nn\n4\nAnn\nn\n2\n\n5\n";
const std::string listing = "2\n\n";

TEST(interop, TheSameScriptGivesTheSameFileAndOutputOnBothBuilds) {
    tempdir tmp;
    std::vector<outcome> o;
    std::vector<std::string> file;
    for (std::size_t b = 0; b < builds.size(); ++b) {
        fs::path dir = tmp.path / std::to_string(b);
        o.push_back(session(builds[b], dir, adds));
        EXPECT_EQ(describe(o[b].status), "exit 0") << builds[b];
        file.push_back(slurp(dir / "EMP.DAT"));
    }
    EXPECT_EQ(file[0].size(), 3 * 48u);
    EXPECT_EQ(hex(file[1]), hex(file[0]));
    EXPECT_EQ(o[1].out, o[0].out);
}

TEST(interop, EachBuildListsAndChangesWhatTheOtherWrote) {
    tempdir tmp;
    const std::string seed = record("Ann", 30, 1200) + record("Zo\xc3\xab", -7, -0.5f) +
                             record(std::string(40, 'N'), 1, 1e30f) + record("Cy", 50, 10);
    fs::path made = tmp.path / "made";
    // Each build writes the file that the other one then reads.
    for (std::size_t w = 0; w < builds.size(); ++w) {
        SCOPED_TRACE("written by " + builds[w]);
        fs::remove_all(made);
        ASSERT_EQ(describe(session(builds[w], made, "1\nDan 5 5.5\nn\n").status), "exit 0");
        std::string written = slurp(made / "EMP.DAT");
        ASSERT_EQ(written, record("Dan", 5, 5.5f));
        std::vector<std::string> out;
        for (std::size_t r = 0; r < builds.size(); ++r) {
            fs::path dir = tmp.path / ("read" + std::to_string(w) + std::to_string(r));
            fs::create_directories(dir);
            spit(dir / "EMP.DAT", seed + written);
            outcome o = session(builds[r], dir, listing + "3\nCy\nCid 51 11\nn\n4\nAnn\nn\n" + listing + "5\n");
            EXPECT_EQ(describe(o.status), "exit 0");
            out.push_back(o.out);
            EXPECT_EQ(hex(slurp(dir / "EMP.DAT")),
                      hex(record("Zo\xc3\xab", -7, -0.5f) + record(std::string(40, 'N'), 1, 1e30f) +
                          record("Cid", 51, 11) + written));
        }
        EXPECT_NE(out[0].find("\nDan 5 5.50"), std::string::npos) << out[0];
        EXPECT_EQ(out[1], out[0]);
    }
}

}  // namespace
