// The help and version texts.
#include "about.hpp"

#include <string_view>

#include "cli.hpp"

#ifndef EMP_VERSION
#error "EMP_VERSION is set by the build"
#endif

namespace emp {

namespace {

// Adjacent literals join into one string, so each piece carries its own \n. The exit statuses told
// here are the numbers of emp::status in cli.hpp, and the command forms are told again in the
// usages table of cli.cpp; a change to either has to be made in both places.
constexpr const char* usage =
    "Usage: emp [-f PATH] [COMMAND [OPTION...] [ARGUMENT...]]\n"
    "       emp -h | --help | -V | --version | help COMMAND\n"
    "Keep employee records (a one-word name, an age, a basic salary) in the\n"
    "file EMP.DAT in the current directory. Without a command, through a\n"
    "full-screen menu: 1 add, 2 list, 3 modify by name, 4 delete by name, 5 exit.\n"
    "When standard input is not a terminal, a key is read as a whole line and\n"
    "stands for its first character, so a session can be scripted.\n"
    "\n"
    "Commands, each one pass over the file, for scripts:\n"
    "  list [--format=text|csv|json]   every record in file order (CSV's lines\n"
    "       [--lf|--crlf]              end in CRLF, or LF with --lf)\n"
    "  add NAME AGE SALARY             append a record\n"
    "  modify NAME NEWNAME AGE SALARY  change the first record named NAME\n"
    "  delete NAME                     remove every record named NAME, print how many\n"
    "  import [--format=csv] FILE|-    append every CSV row, all or none\n"
    "  export [--lf|--crlf]            the same as list --format=csv\n"
    "  help COMMAND                    that command's usage (or COMMAND --help)\n"
    "A NAME is 1 to 39 bytes with no white space (of any script) or control\n"
    "character, an AGE a whole decimal number in 32 bits, a SALARY a finite\n"
    "decimal number (one stored rounded is told: 1234567.89 as 1234567.875).\n"
    "list and export of a data file that is not there fail; the others make it.\n"
    "After the command, an argument that begins with '-' is an option unless\n"
    "it is a number (-5, -0.5) or follows --, which ends the options.\n"
    "A pass longer than a second shows how far it is on standard error, where\n"
    "that is a terminal; --quiet after the command turns that off.\n"
    "\n"
    "Options, before the command:\n"
    "  -f PATH, --file=PATH  the data file instead of EMP.DAT (or EMP_FILE=PATH);\n"
    "                        -fPATH and --file PATH too\n"
    "  -h, --help            show this help (or COMMAND's) and exit\n"
    "  -V, --version         show the name and version and exit\n"
    "  --                    the end of the options: the command follows\n"
    "\n"
    "Exit status: 0 done; 1 the data file, an input file or the output could\n"
    "not be opened, read, written or synced, a listing was cut short, or memory\n"
    "ran out (a delete that could not print its count says how many went); 2 a\n"
    "usage error or a bad value, nothing written; 3 no record has that name\n"
    "(modify, delete). A pipe closed by its reader (| head) ends it quietly, by\n"
    "SIGPIPE.\n"
    "\n"
    "The manual: man emp\n";

}  // namespace

// The requests are tried in order and the first that fits returns show()'s or usageof()'s status.
// A COMMAND that usageof() does not know gives status::usage, 2.
int about(const request& r, int argc, char** argv) {
    // EMP_VERSION must be a string literal, since it is joined to its neighbours at compile time.
    // r.at is not looked at, so a command given as well is ignored.
    if (r.ask == request::asked::version) return show("emp " EMP_VERSION "\n", "version");
    // "emp help" alone is --help; "emp help COMMAND" is the command's own.
    if (r.ask == request::asked::help) return r.at < argc ? usageof(argv[r.at]) : show(usage, "help");
    // True only when the word is the last argument: "emp help" has argc 2 and r.at 1, while "emp
    // help list" has argc 3 and falls through to command(), whose help branch calls usageof().
    // Testing the count first also keeps argv[r.at] from being read when r.at equals argc.
    if (r.at + 1 == argc && std::string_view(argv[r.at]) == "help") return show(usage, "help");
    // Negative, so it cannot be mistaken for an exit status, which runs from 0 to 3. Nothing has
    // been written by then.
    return -1;
}

}  // namespace emp
