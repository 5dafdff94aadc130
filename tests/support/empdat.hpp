// The bytes of EMP.DAT records, built independently of the program's own
// code: 40 bytes of name padded with zeros, then age and salary as
// little-endian 32-bit values.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testing_support {

inline std::string record(std::string_view name, std::int32_t age, float bs) {
    std::string r(48, '\0');
    r.replace(0, name.size(), name);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::uint32_t bits;
    std::memcpy(&bits, &bs, 4);
    put(40, static_cast<std::uint32_t>(age));
    put(44, bits);
    return r;
}

// The whole file in one read; large data files are compared whole.
inline std::string contents(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    if (!f) return {};
    std::string s(static_cast<std::size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

}  // namespace testing_support
