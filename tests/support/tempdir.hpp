// Runs a test inside a fresh temporary directory, which it leaves and removes
// afterwards; and whole files read and written.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace testing_support {

class tempdir {
public:
    tempdir() {
        // A fresh name, taken only when nothing is there: the same on every
        // platform the tests run on.
        static std::mt19937_64 pick{std::random_device{}()};
        auto base = std::filesystem::temp_directory_path();
        for (int tries = 0;; ++tries) {
            if (tries == 100) throw std::runtime_error("no fresh temporary directory");
            auto p = base / ("emp-test-" + std::to_string(pick() % 1000000000000));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) {
                path = p;
                break;
            }
        }
        old = std::filesystem::current_path();
        std::filesystem::current_path(path);
    }
    ~tempdir() {
        std::error_code ec;
        std::filesystem::current_path(old, ec);
        std::filesystem::remove_all(path, ec);
    }
    tempdir(const tempdir&) = delete;
    tempdir& operator=(const tempdir&) = delete;

    std::filesystem::path path;

private:
    std::filesystem::path old;
};

// The whole file, empty when there is none. A regular file is read in one go
// at the size it had when opened, since some tests compare data files of many
// megabytes whole; anything else (a directory gives nothing) as a stream.
inline std::string slurp(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    if (!f) return {};
    std::string s(static_cast<std::size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<std::size_t>(f.gcount()));
    return s;
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_support
