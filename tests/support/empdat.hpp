// The bytes of EMP.DAT records, and records as the program's own type.
//
// record() builds the bytes independently of the program's code: 40 bytes of
// name padded with zeros, then age and salary as little-endian 32-bit values.
// That independence is the point for the tests of the built program (e2e,
// crash): they check the file's layout, so what they expect must not come
// from the struct that lays it out. Those tests build without the program's
// headers on their include path.
//
// In-process tests (unit, fuzz) also hold records as records::employee. The
// helpers for that, in namespace `typed`, are only there where the program's
// records.hpp can be included, and they make each record from the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// name's bytes, at most the 40 of the field (a name of 40 has no zero after
// it), then age and bs.
inline std::string record(std::string_view name, std::int32_t age, float bs) {
    std::string r(48, '\0');
    r.replace(0, std::min<std::size_t>(name.size(), 40), name.substr(0, 40));
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::uint32_t bits;
    std::memcpy(&bits, &bs, 4);
    put(40, static_cast<std::uint32_t>(age));
    put(44, bits);
    return r;
}

// Bytes as two hex digits each, so that a failed comparison shows where.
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

// recs, then 40 bytes of junk and a sealed trailer of a Modify of recs' first
// record whose head is not there, as another program could leave it: bytes
// that end like a tail but cannot be one. Laid out here as the data file's
// format says (magic, salt, head, kind, from, length, payload, the record
// before and after, then FNV-1a of all that), not by the program's structs.
inline std::string headlesstail(const std::string& recs) {
    std::string t("\0emptal2", 8);
    auto word = [&t](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) t += static_cast<char>(v >> (8 * i));
    };
    for (std::uint64_t v : {std::uint64_t{9}, std::uint64_t{recs.size()}, std::uint64_t{3}, std::uint64_t{0},
                            std::uint64_t{0}, std::uint64_t{0}})
        word(v);
    t += recs.substr(0, 48) + record("Evil", 6, 6);
    std::uint64_t h = 0xcbf29ce484222325;
    for (unsigned char c : t) h = (h ^ c) * 0x100000001b3;
    word(h);
    return recs + std::string(40, 'x') + t;
}

// What every front end tells of it.
inline const std::string badtailtold =
    "EMP.DAT ends in a recovery tail that cannot be right; it is passed over, and the file is read as it stands";

}  // namespace testing_support

#if __has_include("records.hpp")
#include "records.hpp"

namespace testing_support::typed {

using records::employee;

inline employee record(std::string_view name, std::int32_t age, float bs) {
    employee e;
    std::memcpy(&e, testing_support::record(name, age, bs).data(), sizeof e);
    return e;
}

inline std::string bytes(const employee& e) {
    return {reinterpret_cast<const char*>(&e), sizeof e};
}

inline std::string bytes(const std::vector<employee>& v) {
    std::string s;
    for (const auto& e : v) s += bytes(e);
    return s;
}

}  // namespace testing_support::typed
#endif
