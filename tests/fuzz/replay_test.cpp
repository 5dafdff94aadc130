// Replays the fuzzer's seed corpus and every input it has ever found at fault,
// so that a fixed fault stays fixed in the ordinary suite.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;

namespace {

void replay(const char* dir) {
    std::size_t n = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
        if (!f.is_regular_file() || f.path().filename().string().starts_with(".")) continue;
        std::string bytes = testing_support::slurp(f.path());
        testing_support::tempdir d;
        EXPECT_EQ(fuzzing::runone(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
            << f.path();
        ++n;
    }
    EXPECT_GT(n, 0u) << "nothing to replay in " << dir;
}

TEST(FuzzReplay, SeedCorpus) { replay(EMP_FUZZ_DIR "/corpus"); }
TEST(FuzzReplay, PastFindings) { replay(EMP_FUZZ_DIR "/regressions"); }

}  // namespace
