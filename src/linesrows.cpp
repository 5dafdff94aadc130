// The command line's CSV and JSON rows (formats.hpp) as forms of a listing,
// so that they are made on the listing's threads as its text lines are.
#include <cstring>

#include "formats.hpp"
#include "lines.hpp"

namespace lines {

form csvform(bool crlf) {
    return {formats::rowroom, [crlf](char* p, const records::employee* r, std::size_t n) {
                char* end = p + n * formats::rowroom;
                for (std::size_t i = 0; i < n; ++i) p = formats::csvrow(p, end, r[i], crlf);
                return p;
            }};
}

// A JSON row with the ",\n" before it.
constexpr std::size_t jsonroom = formats::rowroom + 2;

form jsonform() {
    return {jsonroom, [](char* p, const records::employee* r, std::size_t n) {
                char* end = p + n * jsonroom;
                for (std::size_t i = 0; i < n; ++i) {
                    std::memcpy(p, ",\n", 2);
                    p = formats::jsonrow(p + 2, end, r[i]);
                }
                return p;
            }};
}

}  // namespace lines
