// The program's start: the command line's subcommands when there are
// arguments, the menu on the console when there are none.
#include <span>
#include <string>
#include <vector>

#include "about.hpp"
#include "cli.hpp"
#include "console.hpp"
#include "menu.hpp"
#include "records.hpp"
#include "streams.hpp"

int main(int argc, char** given) {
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
    if (int status = emp::about(argc, argv); status >= 0) return status;
    emp::request r = emp::parse(argc, argv);
    if (!r.wrong.empty()) return emp::misuse(r.wrong);
    con::atkill(records::droptemp);
    if (r.at < argc) {
        streams::prepare();
        return emp::command(r.file, std::span<char* const>(argv + r.at, argv + argc));
    }
    con::console c(*io);
    return emp::run(c, r.file);
}
