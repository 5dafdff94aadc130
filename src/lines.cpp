// A listing's lines, a group of records at a time: the cents of the group
// first, then its lines, so that the long arithmetic of one salary overlaps
// that of the next.
#include "lines.hpp"

#include <algorithm>

namespace lines {

void plain(const records::employee* r, std::size_t n, listing::cents* c) {
    for (std::size_t i = 0; i < n; ++i) c[i] = listing::centsof(r[i].bs);
}

char* text(char* p, const records::employee* r, std::size_t n, breaks b, centsway way) {
    constexpr std::size_t group = 256;
    listing::cents c[group];
    while (n > 0) {
        std::size_t k = std::min(n, group);
        way(r, k, c);
        // linemax bytes are free for each line still to come, so the one
        // written now has all it needs: a line may write past its end
        char* end = p + k * linemax;
        for (std::size_t i = 0; i < k; ++i) {
            if (b == breaks::before) *p++ = '\n';
            p = listing::line(p, end, r[i], c[i]);
            if (b == breaks::after) *p++ = '\n';
        }
        r += k;
        n -= k;
    }
    return p;
}

form textform(breaks b) {
    centsway way = vector() ? vector() : plain;
    return {linemax, [b, way](char* p, const records::employee* r, std::size_t n) { return text(p, r, n, b, way); }};
}

}  // namespace lines
