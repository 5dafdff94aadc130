// A kill, played above the file calls of the records layer: from a chosen
// call on, no call is made (each fails without touching anything), as if the
// process had been killed there, so that what is on disk is what the calls
// before it did. Handles are still closed, as the kernel closes a killed
// process's. It can also hand out another device number in every identity,
// as a disk attached again elsewhere would.
#pragma once

#include <cstdint>
#include <string>

#include "faults.hpp"
#include "files.hpp"
#include "records.hpp"

namespace killed {

inline long at = 0, count = 0;
inline bool redevice = false;  // identity() hands out another device number

inline bool alive() { return at == 0 || ++count < at; }

constexpr files::ops table = [] {
    files::ops o = files::native;
    o.openrw = [](const char* p, files::handle& h) { return alive() ? files::native.openrw(p, h) : files::ioerror; };
    o.openold = [](const char* p, files::handle& h) { return alive() ? files::native.openold(p, h) : files::ioerror; };
    o.openread = [](const char* p, files::handle& h) {
        return alive() ? files::native.openread(p, h) : files::ioerror;
    };
    o.create = [](const char* p, files::handle& h) { return alive() ? files::native.create(p, h) : files::ioerror; };
    o.opennolink = [](const char* p, files::handle& h) {
        return alive() ? files::native.opennolink(p, h) : files::ioerror;
    };
    o.copymode = [](files::handle a, files::handle b) { return alive() ? files::native.copymode(a, b) : files::ioerror; };
    o.keepowner = [](files::handle a, files::handle b) {
        return alive() ? files::native.keepowner(a, b) : files::ioerror;
    };
    o.keepattrs = [](files::handle a, files::handle b) {
        return alive() ? files::native.keepattrs(a, b) : files::ioerror;
    };
    o.mark = [](files::handle h, bool on) { return alive() ? files::native.mark(h, on) : files::ioerror; };
    o.ours = [](const char* p, bool& yes) { return alive() ? files::native.ours(p, yes) : files::ioerror; };
    o.links = [](files::handle h, std::int64_t& n) { return alive() ? files::native.links(h, n) : files::ioerror; };
    o.readat = [](files::handle h, void* b, std::size_t n, std::int64_t at, std::size_t& got) {
        return alive() ? files::native.readat(h, b, n, at, got) : files::ioerror;
    };
    o.writeat = [](files::handle h, const void* b, std::size_t n, std::int64_t at, std::size_t& put) {
        return alive() ? files::native.writeat(h, b, n, at, put) : files::ioerror;
    };
    o.copyrange = [](files::handle f, std::int64_t a, files::handle t, std::int64_t to, std::size_t n,
                     std::size_t& done) {
        done = 0;
        return alive() ? files::native.copyrange(f, a, t, to, n, done) : files::ioerror;
    };
    o.size = [](files::handle h, std::int64_t& n) { return alive() ? files::native.size(h, n) : files::ioerror; };
    o.truncate = [](files::handle h, std::int64_t n) { return alive() ? files::native.truncate(h, n) : files::ioerror; };
    o.sync = [](files::handle h) { return alive() ? files::native.sync(h) : files::ioerror; };
    o.opendir = [](const char* p, files::handle& h) { return alive() ? files::native.opendir(p, h) : files::ioerror; };
    o.remove = [](const char* p) { return alive() ? files::native.remove(p) : files::ioerror; };
    o.replace = [](const char* a, const char* b) { return alive() ? files::native.replace(a, b) : files::ioerror; };
    o.lock = [](files::handle h, bool x) { return alive() ? files::native.lock(h, x) : files::ioerror; };
    o.scanlock = [](files::handle h, bool x) { return alive() ? files::native.scanlock(h, x) : files::ioerror; };
    o.same = [](files::handle h, const char* p, bool& same) {
        return alive() ? files::native.same(h, p, same) : files::ioerror;
    };
    o.identity = [](files::handle h, files::fileid& id) {
        if (!alive()) return files::ioerror;
        int e = files::native.identity(h, id);
        if (redevice) id.volume ^= 0x5a5a;
        return e;
    };
    o.resolve = [](const char* p, std::string& t) { return alive() ? files::native.resolve(p, t) : files::ioerror; };
    o.regular = [](files::handle h, bool& yes) { return alive() ? files::native.regular(h, yes) : files::ioerror; };
    return o;
}();

// From the n-th call on (0: never), through the layer.
inline void from(long n) {
    at = n;
    count = 0;
    records::faults::layer(&table);
}

inline void off() {
    at = 0;
    redevice = false;
    records::faults::layer(nullptr);
}

}  // namespace killed
