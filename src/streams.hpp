// The standard streams and whole input files, for the command line: bytes
// as they are, every failure a code. One backend per platform
// (streams_posix.cpp, streams_windows.cpp); codes are those of files::text().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace streams {

// The program's arguments, argv[0] first, in UTF-8 as file names and
// records are: the ones main() was given where that is what they are.
std::vector<std::string> arguments(int argc, char** argv);

// Notes which standard streams the program was started without, before
// anything is opened in their place: a write to standard output that was
// closed at start fails (as a write to a closed descriptor does), though
// the console has put the null device there since.
void startup();

// The environment variable name, in UTF-8 as the arguments are; empty when
// it is not set.
std::string variable(const char* name);

// From now on a write to a pipe that nobody reads fails with a code, where
// it would otherwise end the program.
void prepare();

// The code of a failed write to standard output says that its reader is
// gone (a closed pipe), where that is to end the program quietly: not where
// the program was started with SIGPIPE ignored, which then stays so, and
// such a write is a failure like any other.
bool readergone(int code);

// Ends the program as a closed pipe ends a program on this platform: on
// POSIX killed by SIGPIPE, as the shell expects of cat; on Windows, which
// has no such signal, it returns, and the caller ends with its status.
void endreadergone();

enum class which { out, err };

// Standard output, when it is a pipe, made to hold 1 MiB where the system
// lets it, so that a long output waits on the reader less often. Nothing
// when it cannot: the output is the same.
void widen();

// Standard output or error is a terminal (a console on Windows), where a
// person reads it: not a pipe, a file or the null device.
bool terminal(which w);

// Writes all n bytes to standard output or error, nothing translated: 0 or
// the code of the failure. With n 0, fails only where there is no output
// at all (closed at start).
int put(which w, const char* p, std::size_t n);

// Up to n bytes of standard input; got is 0 at its end.
int get(char* p, std::size_t n, std::size_t& got);

// An input read a block at a time: standard input, or a file opened by
// open(). Its states: standard input (as made), a file (open() gave 0), or
// none (open() failed: read() fails with the same code).
class input {
public:
    input() = default;
    ~input();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    // The file at path, a UTF-8 name, for reading: 0 or the code.
    int open(const char* path);
    // Up to n bytes; got is 0 at the end.
    int read(char* p, std::size_t n, std::size_t& got);
    // Back to the start, where the input is a file that can be read again.
    bool rewind();
    // Its size where it is a file (standard input too), else -1; and the
    // bytes read so far, since the start or rewind(): for a meter.
    std::int64_t size() const;
    std::int64_t sofar() const { return taken; }

private:
    std::intptr_t h = -1;  // the file's descriptor or handle; -1 standard input
    int failed = 0;        // why open() failed
    std::int64_t taken = 0;
};

}  // namespace streams
