// Names for the cases of a parameterised test, made from each case's label.
#pragma once

#include <cctype>
#include <string>

namespace testing_support {

// As INSTANTIATE_TEST_SUITE_P's name generator, for cases with a `label`:
// test names may hold only letters, digits and underscores, so every other
// byte of the label becomes an underscore.
struct bylabel {
    template <class Info>
    std::string operator()(const Info& info) const {
        std::string n = info.param.label;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    }
};

}  // namespace testing_support
