// The program's start: the command line's subcommands when there are
// arguments, the menu on the console when there are none.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "about.hpp"
#include "cli.hpp"
#include "console.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "signals.hpp"
#include "streams.hpp"

namespace {

int start(int argc, char** given) {
    // First of all, so that even a usage error reaches a console in the
    // code page it is written in.
    auto io = con::native();
    if (!io) return 1;  // the standard descriptors could not be made safe
    std::vector<std::string> args = streams::arguments(argc, given);
    std::vector<char*> ptrs;
    for (std::string& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    argc = static_cast<int>(args.size());
    char** argv = ptrs.data();
    emp::request r = emp::programoptions(argc, argv);
    if (!r.wrong.empty()) return emp::misuse(r.wrong);
    if (int status = emp::about(r, argc, argv); status >= 0) return status;
    signals::atkill(records::droptemp);
    if (r.at < argc) {
        streams::prepare();
        return emp::command(r.file, std::span<char* const>(argv + r.at, argv + argc));
    }
    con::console c(*io);
    return emp::run(c, r.file);
}

}  // namespace

int main(int argc, char** given) {
    // Before anything can open a file on a standard descriptor.
    streams::startup();
    // Whatever was being built is given up on the way out (a half-built
    // replacement file is removed by its owner), and the status tells it.
    try {
        return start(argc, given);
    } catch (const std::bad_alloc&) {
        return emp::outofmemory();
    }
}
