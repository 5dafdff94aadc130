// The program with every read of the data file made slow (25 ms for each
// 504 KiB read, 2.3 s for a million records, whatever the block), so that a scan of a million records runs for seconds
// whatever the machine: for the tests of what long passes show. With
// arguments, they are a command on EMP.DAT, as emp's own are.
#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "cli.hpp"
#include "console.hpp"
#include "faults.hpp"
#include "files.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "streams.hpp"

namespace {

files::ops slowed() {
    files::ops o = files::native;
    o.readat = [](files::handle h, void* b, std::size_t n, std::int64_t at, std::size_t& got) {
        std::this_thread::sleep_for(std::chrono::microseconds(25000 * n / 516096));
        return files::native.readat(h, b, n, at, got);
    };
    return o;
}

const files::ops slow = slowed();

}  // namespace

int main(int argc, char** argv) {
    streams::startup();
    auto io = con::native();
    if (!io) return 1;
    records::faults::layer(&slow);
    if (argc > 1) {
        streams::prepare();
        return emp::command(records::dataname, std::span<char* const>(argv + 1, argv + argc));
    }
    con::console c(*io);
    return emp::run(c, records::dataname);
}
