// An import, by rename and in place (a hard-linked file), cut by the power at
// each of its calls in each of the simulated disk's modes: once the next
// start has opened the file, it holds exactly the old records or the new
// ones; an import that returned done is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "powercut.hpp"
#include "records_fixture.hpp"

namespace {

using namespace records_fixture;
using powercut::mode;

class PowercutImport : public Records {};

TEST_F(PowercutImport, EveryCallEveryModeLeavesOldOrNew) {
    const auto old = many(40);
    std::vector<employee> more;
    for (int i = 0; i < 25; ++i) more.push_back(record("new" + std::to_string(i), i, 1));
    auto now = old;
    now.insert(now.end(), more.begin(), more.end());
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "in place (a second name)" : "by a rename");
        // One run with no cut, for the number of calls.
        auto play = [&](long at, mode m, std::uint64_t seed, bool& told) {
            for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e);
            powercut::disk d({{records::dataname, bytes(old)}});
            if (linked) fs::create_hard_link(records::dataname, "twin");
            d.at(at, m, seed);
            {
                records::error err;
                auto f = records::datafile::open(err);
                bool done = false;
                told = f && !records::appendall(*f, more, done) && done && !d.down();
                if (f) told = !f->sync() && told && !d.down();
            }
            d.settle();
            return d.calls();
        };
        bool told = false;
        const long calls = play(0, mode::drop, 0, told);
        ASSERT_TRUE(told);
        int cuts = 0;
        for (long at = 1; at <= calls; ++at)
            for (int round = 0; round < 7; ++round) {
                mode m = round == 0 ? mode::drop : round % 2 ? mode::torn : mode::sectors;
                auto seed = static_cast<std::uint64_t>(at * 100 + round);
                SCOPED_TRACE("power cut at call " + std::to_string(at) + ", mode " +
                             std::to_string(static_cast<int>(m)) + ", seed " + std::to_string(seed));
                play(at, m, seed, told);
                ++cuts;
                records::error err;
                std::vector<employee> got;
                {
                    auto f = records::datafile::open(err);
                    ASSERT_TRUE(f) << err.text();
                    employee e;
                    f->rewind();
                    while (f->next(e)) got.push_back(e);
                    EXPECT_FALSE(f->scanerror()) << f->scanerror().text();
                }
                EXPECT_TRUE(bytes(got) == bytes(old) || bytes(got) == bytes(now))
                    << got.size() << " records, neither the old nor the new";
                if (told) {
                    EXPECT_EQ(bytes(got), bytes(now)) << "an import told done is lost";
                }
                // At most a head that never landed is left, a partial block.
                std::string file = slurp(records::dataname);
                EXPECT_EQ(file.substr(0, file.size() / records::recsize * records::recsize), bytes(got));
                EXPECT_LT(file.size() - bytes(got).size(), records::recsize) << "a tail left after a start";
                if (HasFailure()) return;
            }
        EXPECT_GT(cuts, 20);
    }
}

}  // namespace
