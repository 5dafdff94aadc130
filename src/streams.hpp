// The standard streams and whole input files, for the command line: bytes
// as they are, every failure a code. One backend per platform
// (streams_posix.cpp, streams_windows.cpp); codes are those of files::text().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace streams {

// The program's arguments, argv[0] first, in UTF-8 as file names and
// records are: the ones main() was given where that is what they are.
std::vector<std::string> arguments(int argc, char** argv);

// The environment variable name, in UTF-8 as the arguments are; empty when
// it is not set.
std::string variable(const char* name);

// From now on a write to a pipe that nobody reads fails with a code, where
// it would otherwise end the program.
void prepare();

enum class which { out, err };

// Writes all n bytes to standard output or error, nothing translated: 0 or
// the code of the failure.
int put(which w, const char* p, std::size_t n);

// Up to n bytes of standard input; got is 0 at its end.
int get(char* p, std::size_t n, std::size_t& got);

// The whole file at path, a UTF-8 name, appended to s.
int slurp(const char* path, std::string& s);

}  // namespace streams
