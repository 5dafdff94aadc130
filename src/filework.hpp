// Inside the records layer only: the steps of several file calls that its
// units share (a whole write, a directory put on disk, a link followed),
// made through the layer's tables of calls (calls.hpp). Owns no handle and
// no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "calls.hpp"
#include "files.hpp"

namespace records {

// The most the records layer reads or writes in one call: 504 KiB.
inline constexpr std::size_t blockbytes = 516096;

// Writes all n bytes at offset at of h, the file at path; `done` counts the
// bytes that got there.
error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const std::string& path,
               std::size_t& done);
error writeall(files::handle h, const char* b, std::size_t n, std::int64_t at, const std::string& path);

// Puts a directory's entries on disk: a file's own sync does not cover the
// name it was given, nor a rename. `of` is the file whose name it holds, as
// an error names it: the directory itself means little to a user.
error syncdir(const char* path, const std::string& of);

// The file the data file's path leads to, and the directory that holds that
// file's name. Through `via`, records::os unless told.
error follow(const std::string& path, std::string& target, std::string& dir,
             const files::ops* via = os);

}  // namespace records
