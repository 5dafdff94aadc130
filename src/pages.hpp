// Buffers that start on a page boundary.
//
// Every buffer the program hands to the kernel for a read or a write of many
// bytes is one of these. The kernel's copy into or out of user memory is
// several times slower on some CPUs when the user side does not start on a
// 64-byte line, and new[] gives only 16-byte alignment.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace pages {

inline constexpr std::size_t size = 4096;

struct release {
    void operator()(void* p) const { ::operator delete[](p, std::align_val_t{size}); }
};

// n objects of T, a type whose objects storage alone brings into being
// (bytes, plain structs), uninitialised.
template <class T>
using buffer = std::unique_ptr<T[], release>;

template <class T>
buffer<T> alloc(std::size_t n) {
    return buffer<T>(static_cast<T*>(::operator new[](n * sizeof(T), std::align_val_t{size})));
}

}  // namespace pages
