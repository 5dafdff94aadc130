// Console backends for tests: typed input from a string, output to a string,
// no keyboard and no screen, as when both are pipes.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "console.hpp"

namespace testing_support {

// All but the input: each backend below hands its input over in its own way.
class piped : public con::backend {
public:
    int key() override { return con::end; }  // never called: no keyboard
    void write(const char* buf, std::size_t n) override { output.append(buf, n); }
    void moveto(int, int) override {}  // never called: no screen
    void blank() override {}
    bool keyboard() const override { return false; }
    bool screen() const override { return false; }
    void dropqueued() override {}

    std::string output;
};

class scripted : public piped {
public:
    // chunk: at most this many bytes a read, to show input arriving in parts.
    explicit scripted(std::string in, std::size_t chunk = 1 << 20)
        : input(std::move(in)), chunk(chunk) {}

    std::size_t read(char* buf, std::size_t n) override {
        n = std::min({n, chunk, input.size() - at});
        std::memcpy(buf, input.data() + at, n);
        at += n;
        return n;
    }

private:
    std::string input;
    std::size_t chunk;
    std::size_t at = 0;
};

}  // namespace testing_support
