// Every float, all 2^32 bit patterns, through the listing's and the export's
// fast ways, against the ways they stand in for: the shortest form against
// std::to_chars, and the vector way's cents, where this CPU has it, against
// listing::centsof. Prints how many differ (the first few of them) and how
// many took the fast way; exits 1 if any differ. Run by bench/run; a minute
// or so on a few cores.
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lines.hpp"
#include "listing.hpp"
#include "shortest.hpp"

namespace {

std::atomic<std::uint64_t> wrong{0}, fast{0};
std::mutex shown;

void differs(const char* what, std::uint32_t bits, const char* got, const char* want) {
    if (wrong.fetch_add(1) < 10) {
        std::lock_guard<std::mutex> l(shown);
        std::printf("  %s, bits 0x%08x: %s, not %s\n", what, bits, got, want);
    }
}

// The bit patterns from `from` for `count`, a block of records at a time.
void sweep(std::uint64_t from, std::uint64_t count) {
    constexpr std::size_t block = 4096;
    std::vector<records::employee> recs(block);
    std::vector<listing::cents> cents(block);
    lines::centsway wide = lines::vector();
    std::uint64_t taken = 0;
    for (std::uint64_t at = from; at < from + count; at += block) {
        for (std::size_t i = 0; i < block; ++i) {
            auto bits = static_cast<std::uint32_t>(at + i);
            float f = std::bit_cast<float>(bits);
            char a[64], b[shortest::room];
            char* want = std::to_chars(a, a + sizeof a, f).ptr;
            char* q = shortest::fast(b, f);
            taken += q != nullptr;
            if (q && (q - b != want - a || std::memcmp(a, b, static_cast<std::size_t>(want - a)) != 0)) {
                *want = 0;
                *q = 0;
                differs("shortest", bits, b, a);
            }
            recs[i].bs = f;
        }
        if (!wide) continue;
        wide(recs.data(), block, cents.data());
        for (std::size_t i = 0; i < block; ++i) {
            listing::cents c = listing::centsof(recs[i].bs);
            const listing::cents& v = cents[i];
            if (v.n != c.n || (c.n != 0 && (v.d.lo != c.d.lo || v.d.hi != c.d.hi)))
                differs("cents", static_cast<std::uint32_t>(at + i), "vector", "centsof");
        }
    }
    fast += taken;
}

}  // namespace

int main() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    n = std::min(n, 8u);
    constexpr std::uint64_t all = std::uint64_t{1} << 32;
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < n; ++i) ts.emplace_back(sweep, all / n * i, all / n);
    for (auto& t : ts) t.join();
    std::printf("every float: %llu differ; the shortest form's fast way taken for %.1f%%; "
                "vector cents (%s) %s\n",
                static_cast<unsigned long long>(wrong.load()), 100.0 * static_cast<double>(fast.load()) / all,
                lines::vectorname(), lines::vector() ? "checked" : "not on this CPU");
    return wrong.load() == 0 ? 0 : 1;
}
