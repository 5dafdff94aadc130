// The employee record and its name rules: its 48 bytes as they lie on disk,
// and which stored names a typed name finds. Owns the layout and the
// matching; makes no call on a file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "namecut.hpp"

namespace records {

struct employee {
    char name[40];      // one word of at most 39 bytes, then a zero byte
    std::int32_t age;
    float bs;           // basic salary
};

// The record is stored exactly as it lies in memory.
static_assert(sizeof(employee) == 48);
static_assert(offsetof(employee, name) == 0);
static_assert(offsetof(employee, age) == 40);
static_assert(offsetof(employee, bs) == 44);
static_assert(std::endian::native == std::endian::little, "the data file is little-endian");
static_assert(std::numeric_limits<float>::is_iec559);

inline constexpr std::size_t recsize = sizeof(employee);
inline constexpr std::size_t namemax = sizeof(employee::name) - 1;

// Where the whole records of a file of `size` bytes end: what is past them
// (a partial block, a tail) is no record, an append writes there, and a
// tail's head begins there.
inline constexpr std::int64_t recordsend(std::int64_t size) {
    return size / static_cast<std::int64_t>(recsize) * static_cast<std::int64_t>(recsize);
}

// The top bit of each zero byte of w is set, and maybe that of a byte above
// a zero one, never of one below: the lowest flagged byte of
// (w - 0x01..01) & ~w & 0x80..80 is the first zero.
inline std::uint64_t zeros(std::uint64_t w) {
    return (w - 0x0101010101010101) & ~w & 0x8080808080808080;
}

// The stored name up to its zero byte; all 40 bytes when there is none.
// Listings take it of every record, so it looks eight bytes at a time.
inline std::string_view nameof(const employee& e) {
    for (std::size_t i = 0; i < sizeof e.name; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, e.name + i, sizeof w);
        if (std::uint64_t z = zeros(w))
            return {e.name, i + static_cast<std::size_t>(std::countr_zero(z) / 8)};
    }
    return {e.name, sizeof e.name};
}
static_assert(sizeof(employee::name) % 8 == 0);

// Whole names, byte for byte, case-sensitive: nameof(e) == name. A name of
// 40 bytes or more finds a stored one that fills all 40 bytes with its
// first 40, and the one the menu keeps of it (namecut.hpp), as before.
// Scans call it on every record, so the byte after the name's length, which
// rules out nearly every other name, is looked at first.
inline bool named(const employee& e, std::string_view name) {
    if (name.size() >= sizeof e.name) {
        if (std::memcmp(e.name, name.data(), sizeof e.name) == 0 && !std::memchr(e.name, 0, sizeof e.name))
            return true;
        name = name.substr(0, namecut::kept(name, namemax));
    }
    std::size_t n = name.size();
    if (n < sizeof e.name && e.name[n] != 0) return false;
    return std::memcmp(e.name, name.data(), n) == 0 && !std::memchr(e.name, 0, n);
}

// named(e, name) for a scan that asks it of every record: the first eight
// bytes of the stored name, with the zero that ends a shorter name, are
// compared in one go, which turns nearly every other record away.
class namematch {
public:
    explicit namematch(std::string_view name) : wanted(name) {
        // Of a long name, both names named() takes begin with its first 8.
        std::size_t n = name.size();
        std::size_t k = n < 8 ? n + 1 : 8;
        std::memcpy(&key, name.data(), n < 8 ? n : 8);
        mask = k == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1;
    }
    bool operator()(const employee& e) const {
        std::uint64_t head;
        std::memcpy(&head, e.name, sizeof head);
        return (head & mask) == key && named(e, wanted);
    }

private:
    std::string_view wanted;
    std::uint64_t key = 0, mask = 0;
};

}  // namespace records
