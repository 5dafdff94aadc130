// The seed of a randomised test, so that a failure can be replayed: taken
// from an environment variable when it is set, a fresh one otherwise, and
// printed either way.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// The seed named by the variable var (a decimal number), or a fresh one when
// var is unset or empty; a value that is no number fails the test, and a
// fresh seed is used. Printed as var=seed, ready to run the test again with.
inline std::uint64_t seedfrom(const char* var) {
    std::uint64_t seed = 0;
    const char* set = std::getenv(var);
    std::string given = set ? set : "";
    auto [end, err] = std::from_chars(given.data(), given.data() + given.size(), seed);
    if (given.empty() || err != std::errc() || end != given.data() + given.size()) {
        if (!given.empty()) ADD_FAILURE() << var << "=" << given << " is not a seed (a decimal number)";
        seed = std::random_device{}();
    }
    std::cout << "seed: " << var << "=" << seed << std::endl;
    return seed;
}

}  // namespace testing_support
