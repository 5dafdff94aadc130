// The options before the command and after it.
#include "options.hpp"

#include "streams.hpp"

namespace emp {

namespace {

// Begins with '-' and is more than "-" alone, which names standard input.
bool dashed(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Looks only at what follows the dash, a digit or a point and a digit: -5, -.5 and even -5x pass,
// -. and -x do not.
bool numeric(std::string_view a) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return a.size() > 1 && (digit(a[1]) || (a[1] == '.' && a.size() > 2 && digit(a[2])));
}

}  // namespace

request programoptions(int argc, char** argv) {
    request r;
    if (std::string env = streams::variable("EMP_FILE"); !env.empty()) r.file = env;
    int i = 1;
    for (; i < argc && dashed(argv[i]); ++i) {
        std::string_view a = argv[i];
        constexpr std::string_view file = "--file=";
        if (a == "--") {
            // Steps past the "--", so that r.at is the index of what follows it: 2 when "--" comes
            // first.
            ++i;
            break;
        }
        if (a == "-f") {
            // The end is tested first, since argv[argc] is a null pointer; an empty path is
            // refused as well.
            if (++i == argc || !*argv[i]) {
                r.wrong = "-f takes the data file's path";
                break;
            }
            r.file = argv[i];
        } else if (a.substr(0, file.size()) == file && a.size() > file.size()) {
            r.file = std::string(a.substr(file.size()));
        } else if (a == "--help" || a == "--version") {
            // The first of the two wins, and the loop goes on, so a bad option after it still sets
            // r.wrong.
            if (r.ask == request::asked::none)
                r.ask = a == "--help" ? request::asked::help : request::asked::version;
        } else {
            r.wrong = "no option " + std::string(a);
            break;
        }
    }
    r.at = i;
    return r;
}

arguments commandoptions(std::span<char* const> args, bool formats) {
    arguments r;
    bool ended = false;
    for (char* arg : args) {
        std::string_view v = arg;
        // Once ended is set, even --help or a second "--" is an operand.
        if (ended || !dashed(v) || numeric(v)) {
            r.operands.push_back(arg);
        } else if (v == "--") {
            ended = true;
        } else if (v == "--help") {
            r.help = true;
        } else if (v == "--quiet") {
            r.quiet = true;
        } else if (formats && v.substr(0, 9) == "--format=") {
            // Kept whole, as a view of the caller's string, which must outlive the result.
            r.formats.push_back(v);
        } else if (r.unknown.empty()) {
            r.unknown = v;
        }
    }
    return r;
}

}  // namespace emp
