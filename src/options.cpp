// The options before the command and after it.
#include "options.hpp"

#include <optional>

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

// The value of the option `name` (its long spelling, "--file") or `letter`
// (its short one, 'f', or 0) at args[i], in any of the spellings users
// type: --file VALUE, --file=VALUE, -fVALUE, -f VALUE. i moves on past what
// was taken. Nothing when args[i] is not that option; `missing` is set when
// it is, with no value after it.
std::optional<std::string_view> valued(std::span<char* const> args, std::size_t& i,
                                       std::string_view name, char letter, bool& missing) {
    std::string_view a = args[i];
    missing = false;
    std::string_view v;
    if (a == name || (letter && a.size() == 2 && a[0] == '-' && a[1] == letter)) {
        if (i + 1 == args.size()) {
            missing = true;
            return std::string_view{};
        }
        v = args[++i];
    } else if (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=') {
        v = a.substr(name.size() + 1);
    } else if (letter && a.size() > 2 && a[0] == '-' && a[1] == letter) {
        v = a.substr(2);
    } else {
        return std::nullopt;
    }
    if (v.empty()) missing = true;
    return v;
}

}  // namespace

request programoptions(int argc, char** argv) {
    request r;
    if (std::string env = streams::variable("EMP_FILE"); !env.empty()) r.file = env;
    std::span<char* const> args(argv, static_cast<std::size_t>(argc));
    std::size_t i = 1;
    auto ask = [&r](request::asked a) {
        if (r.ask == request::asked::none) r.ask = a;
    };
    for (; i < args.size() && dashed(args[i]); ++i) {
        std::string_view a = args[i];
        bool missing = false;
        if (a == "--") {
            ++i;
            break;
        }
        if (auto v = valued(args, i, "--file", 'f', missing)) {
            if (missing) {
                r.wrong = std::string(a.starts_with("--") ? "--file" : "-f") + " takes the data file's path";
                break;
            }
            r.file = std::string(*v);
        } else if (a == "--help" || a == "-h") {
            ask(request::asked::help);
        } else if (a == "--version" || a == "-V") {
            ask(request::asked::version);
        } else {
            r.wrong = "no option " + std::string(a);
            break;
        }
    }
    r.at = static_cast<int>(i);
    return r;
}

arguments commandoptions(std::span<char* const> args, bool formats, bool lineends) {
    arguments r;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view v = args[i];
        bool missing = false;
        if (ended || !dashed(v) || numeric(v)) {
            r.operands.push_back(args[i]);
        } else if (v == "--") {
            ended = true;
        } else if (v == "--help" || v == "-h") {
            r.help = true;
        } else if (v == "--quiet") {
            r.quiet = true;
        } else if (lineends && (v == "--lf" || v == "--crlf")) {
            r.crlf = v == "--crlf";
        } else if (auto f = formats ? valued(args, i, "--format", 0, missing) : std::nullopt) {
            if (missing && r.wrong.empty()) r.wrong = "--format takes a format's name";
            r.formats.push_back(*f);
        } else if (r.unknown.empty()) {
            r.unknown = v;
        }
    }
    return r;
}

}  // namespace emp
