// Records as the bytes a data file holds: building them, and reading a file
// back as records, for tests that check EMP.DAT byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

namespace testing_support {

// A record with name's bytes (at most 40, zero-padded), age and bs.
inline records::employee record(std::string_view name, std::int32_t age, float bs) {
    records::employee e{};
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.age = age;
    e.bs = bs;
    return e;
}

inline std::string bytes(const records::employee& e) {
    return {reinterpret_cast<const char*>(&e), sizeof e};
}

inline std::string bytes(const std::vector<records::employee>& v) {
    std::string s;
    for (const auto& e : v) s += bytes(e);
    return s;
}

// The whole records in a file's bytes; a trailing partial block is left out.
inline std::vector<records::employee> parse(const std::string& b) {
    std::vector<records::employee> v(b.size() / sizeof(records::employee));
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(records::employee));
    return v;
}

inline std::string hex(const std::string& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace testing_support
