// Digests of large data files: enough to tell two of them apart without
// holding either, and quick even in a debug build.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>


namespace testing_support {

// FNV-1a over the bytes taken eight at a time.
inline std::uint64_t mixin(std::uint64_t h, const char* p, std::size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    for (; n > 0; ++p, --n) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return h;
}

constexpr std::uint64_t fnvbasis = 1469598103934665603ull;

inline std::uint64_t digest(std::string_view bytes) {
    return mixin(fnvbasis, bytes.data(), bytes.size());
}

// The digest of the file's bytes, as digest() gives it for them; 0 when the
// file cannot be opened.
inline std::uint64_t digestfile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return 0;
    std::uint64_t h = fnvbasis;
    static char buf[1 << 20];
    for (;;) {
        // Whole buffers but the last, so that words fall as in digest().
        f.read(buf, sizeof buf);
        auto got = static_cast<std::size_t>(f.gcount());
        h = mixin(h, buf, got);
        if (got < sizeof buf) break;
    }
    return h;
}

}  // namespace testing_support
