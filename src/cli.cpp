// The subcommands of the command line (list, add, delete and the rest),
// their strict reading of values, and the standard output they write.
// Their options are read in options.cpp, their formats are formats.cpp's.
#include "cli.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "files.hpp"
#include "formats.hpp"
#include "lines.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "signals.hpp"
#include "streams.hpp"
#include "values.hpp"

namespace emp {

namespace {

using records::employee;

void tell(std::string_view line) {
    std::string s = "emp: ";
    s += line;
    s += '\n';
    streams::put(streams::which::err, s.data(), s.size());  // nowhere left to tell a failure
}

// Standard output's reader went away (a closed pipe): the command ends
// as such a program ends here, once all else is done (see command()).
bool readergone = false;

// Long passes show how far they are on standard error, where a person
// reads it and --quiet was not given.
bool metered = false;

// The width of the line up on standard error, 0 when none, for a signal
// that ends the program to take it away (killed()).
volatile std::sig_atomic_t lineup = 0;

progress::meter::shower meterline() {
    progress::terminalline line(
        [](std::string_view s) { streams::put(streams::which::err, s.data(), s.size()); });
    return [line](std::string_view text) mutable {
        auto width = static_cast<std::sig_atomic_t>(text.size());
        if (width > lineup) lineup = width;  // the wider of the two while the line changes
        line(text);
        lineup = width;
    };
}

// Ended from outside (Ctrl-C, a signal, a closed console): the line taken
// away as the meter takes it at the end, and the "^C" the terminal echoed
// after it, then what main() asked for. Runs in a signal handler: one write
// of a buffer made here.
void killed() {
    if (std::size_t n = static_cast<std::size_t>(lineup)) {
        char blanks[256];
        n = std::min(n + 2, sizeof blanks - 2);
        blanks[0] = '\r';
        std::memset(blanks + 1, ' ', n);
        blanks[n + 1] = '\r';
        streams::put(streams::which::err, blanks, n + 2);
        lineup = 0;
    }
    records::droptemp();
}

// The meter of the data file's scans for one pass, or none; see
// progress::scans for letgo.
std::unique_ptr<progress::scans> scanmeter(bool letgo) {
    return metered ? std::make_unique<progress::scans>(meterline(), letgo) : nullptr;
}

// ---- output ----------------------------------------------------------------

// Standard output, a block at a time. failure is 0 until a write fails, and
// from then on holds its code, which finish() tells; nothing more is written
// after it. Before each write the data file's lock, if any, is let go: none
// is held while the output may stall (a pager, a full pipe).
class output {
public:
    static constexpr std::size_t blocksize = 64 * 1024;
    // Room that room() makes sure of before a record's text goes in.
    static constexpr std::size_t rowmax = formats::rowroom;

    explicit output(records::datafile* f = nullptr)
        : f(f), buf(pages::alloc<char>(blocksize)), p(buf.get()) {}

    // At least rowmax bytes free at the returned pointer; put() moves on.
    char* room() {
        if (static_cast<std::size_t>(end() - p) < rowmax) flush();
        return p;
    }
    void put(char* to) { p = to; }
    void add(std::string_view s) {
        while (!s.empty()) {
            std::size_t n = std::min(s.size(), static_cast<std::size_t>(end() - p));
            std::memcpy(p, s.data(), n);
            p += n;
            s.remove_prefix(n);
            if (p == end()) flush();
        }
    }
    char* end() const { return buf.get() + blocksize; }
    // What is in the block first, then from[0, n) as it is; false once a
    // write has failed.
    bool write(const char* from, std::size_t n) {
        flush();
        if (failure) return false;
        if (f) f->release();
        failure = streams::put(streams::which::out, from, n);
        return failure == 0;
    }

    void flush() {
        std::size_t n = static_cast<std::size_t>(p - buf.get());
        p = buf.get();
        if (n == 0 || failure) return;
        if (f) f->release();
        failure = streams::put(streams::which::out, buf.get(), n);
        wrote = true;
    }

    // Whether all of it was written; if not, says so, after lead when one
    // is given ("write standard output" when not). A reader that went away
    // is told only where something must be said all the same (a delete's
    // count): a closed pipe ends the program quietly, as it ends cat.
    bool finish(std::string_view lead = "write standard output", bool mustsay = false) {
        flush();
        // Output that is missing fails even where there was nothing to write.
        if (!failure && !wrote) failure = streams::put(streams::which::out, buf.get(), 0);
        bool gone = failure && streams::readergone(failure);
        if (gone) readergone = true;
        if (failure && (!gone || mustsay)) tell(std::string(lead) + ": " + files::text(failure));
        return failure == 0;
    }

private:
    records::datafile* f;
    pages::buffer<char> buf;
    char* p;
    int failure = 0;
    bool wrote = false;  // a write was made
};

// ---- a listing's format ----------------------------------------------------

enum class format { text, csv, json };

std::optional<format> formatof(std::string_view f) {
    if (f == "text") return format::text;
    if (f == "csv") return format::csv;
    if (f == "json") return format::json;
    return std::nullopt;
}

// ---- the data file ---------------------------------------------------------

// The data file; where make is false (a listing) one that is missing is
// not made: a mistyped name must not read as an empty file.
std::unique_ptr<records::datafile> opened(const std::string& path, bool make = true) {
    records::error e;
    auto f = records::datafile::open(path, e, make);
    if (!f) tell(e.text());
    return f;
}

// A change made, whose sync (or the rename's) failed.
std::string unsynced(const records::datafile& f, const records::error& e) {
    return f.name() + " may not be on disk: " + e.text();
}

// What was written put on disk, and the file closed; false, told, if not.
bool settled(records::datafile& f) {
    records::error e = f.sync();
    if (records::error ce = f.close(); !e) e = ce;
    if (e) tell(unsynced(f, e));
    return !e;
}

int notnamed(std::string_view name) {
    tell("no record named " + quoted(name));
    return status::missing;
}

// ---- the subcommands -------------------------------------------------------

int list(const std::string& path, format how, bool crlf) {
    auto f = opened(path, false);
    if (!f) return status::failed;
    // The listing lets the lock go before its writes itself, and may write
    // from a thread of its own, which must not touch f.
    output out;
    // Not among the lines of a listing on the same terminal.
    auto meter = streams::terminal(streams::which::out) ? nullptr : scanmeter(true);
    if (how == format::json) out.add("[");
    if (how == format::csv) out.add(crlf ? "name,age,salary\r\n" : "name,age,salary\n");
    streams::widen();
    bool first = true;  // no row written yet: JSON's first comes after "\n" alone
    lines::form form = how == format::csv    ? lines::csvform(crlf)
                       : how == format::json ? lines::jsonform()
                                             : lines::textform(lines::breaks::after);
    lines::list(*f, form, [&](const char* p, std::size_t n) {
        if (first && how == format::json) ++p, --n;
        first = false;
        return out.write(p, n);
    }, lines::threads(), true);
    meter.reset();
    if (how == format::json) out.add(first ? "]\n" : "\n]\n");
    bool ok = out.finish();
    if (records::error e = f->scanerror()) {
        tell("listing cut short: " + e.text());
        ok = false;
    }
    if (records::error e = f->close(); e && ok) {
        tell(e.text());
        ok = false;
    }
    return ok ? status::done : status::failed;
}

int add(const std::string& path, std::span<char* const> a) {
    employee e;
    if (a.size() != 3) return misuse("add takes NAME AGE SALARY");
    if (std::string why = badrecord(a[0], a[1], a[2], e); !why.empty()) {
        tell(why);
        return status::usage;
    }
    auto f = opened(path);
    if (!f) return status::failed;
    records::error err;
    {
        records::pass one(*f);
        err = f->append(e);
    }
    if (err) {
        tell("record not added: " + err.text());
        return status::failed;
    }
    if (!settled(*f)) return status::failed;
    if (rounded(a[2], e.bs)) tell(roundednote(a[2], e.bs));
    return status::done;
}

int modify(const std::string& path, std::span<char* const> a) {
    employee e;
    if (a.size() != 4) return misuse("modify takes NAME NEWNAME AGE SALARY");
    if (std::string why = badsought(a[0]); !why.empty()) {
        tell("bad NAME " + quoted(a[0]) + ": " + why);
        return status::usage;
    }
    if (std::string why = badrecord(a[1], a[2], a[3], e, "NEWNAME"); !why.empty()) {
        tell(why);
        return status::usage;
    }
    auto f = opened(path);
    if (!f) return status::failed;
    bool found = false;
    using stage = records::datafile::stage;
    stage reached = stage::none;
    records::error err;
    {
        auto meter = scanmeter(true);
        err = records::change(*f, a[0], e, found, &reached);
    }
    if (err) {
        tell(reached == stage::unsynced ? unsynced(*f, err)
             : reached == stage::none   ? "record not changed: " + err.text()
                                        : "record not wholly changed; the next operation finishes it: " +
                                            err.text());
        return status::failed;
    }
    if (!settled(*f)) return status::failed;
    if (!found) return notnamed(a[0]);
    if (rounded(a[3], e.bs)) tell(roundednote(a[3], e.bs));
    return status::done;
}

int erase(const std::string& path, std::span<char* const> a) {
    if (a.size() != 1) return misuse("delete takes NAME");
    if (std::string why = badsought(a[0]); !why.empty()) {
        tell("bad NAME " + quoted(a[0]) + ": " + why);
        return status::usage;
    }
    auto f = opened(path);
    if (!f) return status::failed;
    std::size_t count = 0;
    bool done = false;
    records::error err;
    {
        auto meter = scanmeter(false);
        err = records::erase(*f, a[0], count, done);
    }
    bool ok = true;
    if (!err || done) {
        // Where records went, a count that cannot be written must not read
        // as a delete that changed nothing.
        std::string lead = "write standard output";
        if (count > 0)
            lead = "deleted " + std::to_string(count) + (count == 1 ? " record" : " records") +
                   "; could not write the count";
        output out;
        out.add(std::to_string(count) + "\n");
        ok = out.finish(lead, count > 0);
    }
    if (err) {
        tell(done ? unsynced(*f, err) : "nothing deleted: " + err.text());
        ok = false;
    }
    if (!settled(*f)) ok = false;
    if (!ok) return status::failed;
    return count > 0 ? status::done : notnamed(a[0]);
}

// ---- import ----------------------------------------------------------------

// "1 field, 3 expected: name,age,salary"
std::string fieldcount(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " field" : " fields") + ", 3 expected: name,age,salary";
}

// A header row: the three words export writes, in any case.
bool header(const formats::csvreader::row& r) {
    auto same = [](std::string_view a, std::string_view b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) == y;
        });
    };
    return r.fields == 3 && same(r.field[0], "name") && same(r.field[1], "age") && same(r.field[2], "salary");
}

// The rows of an import, each a record, for records::appendfrom(): a row
// name,age,salary in any case is a header, and passed over wherever it
// stands, so that exports joined one after another import as one. Its states: reading; ended; stopped, with
// why and line set (a row that is no record) or code (the input failed).
class importrows final : public records::source {
public:
    explicit importrows(streams::input& in) : in(in), whole(in.size()), csv(in) {}

    bool next(employee& e) override {
        if (held) {
            held = false;
            e = first;
            return true;
        }
        formats::csvreader::row r;
        while (csv.next(r)) {
            if (header(r)) continue;
            line = r.line;
            if (meter && ++taken % 4096 == 0) meter->at(static_cast<std::int64_t>(taken), in.sofar(), whole);
            if (r.fields != 3) {
                why = fieldcount(r.fields);
                return false;
            }
            why = badrecord(r.field[0], r.field[1], r.field[2], e, "NAME", true);
            if (why.empty() && rounded(r.field[2], e.bs) && rounds++ == 0)
                firstround = "line " + std::to_string(r.line) + ": " + roundednote(r.field[2], e.bs);
            return why.empty();
        }
        if (!csv.why().empty()) {
            why = csv.why();
            line = csv.line();
        }
        return false;
    }
    bool stopped() const override { return !why.empty() || csv.code(); }
    bool again() override {
        if (!csv.rewind()) return false;  // as it was: read on from here
        taken = 0;
        rounds = 0;
        held = false;
        return true;
    }

    // Reads the first record ahead, so that input that is no CSV is told
    // before the data file is opened; next() gives it first.
    void peek() { held = next(first); }

    int code() const { return csv.code(); }
    void unmeter() { meter.reset(); }
    std::string why;
    std::size_t line = 0;
    std::size_t rounds = 0;   // salaries stored rounded
    std::string firstround;   // the note of the first

private:
    streams::input& in;
    std::int64_t whole;  // the input's bytes, for the meter; -1 from a pipe
    formats::csvreader csv;
    std::unique_ptr<progress::meter> meter =
        metered ? std::make_unique<progress::meter>(meterline(), "rows") : nullptr;
    std::size_t taken = 0;  // rows read, for the meter
    bool held = false;
    employee first{};
};

int import(const std::string& path, std::span<const std::string_view> formats,
           std::span<char* const> a) {
    for (std::string_view o : formats)
        if (o != "csv") return misuse("import reads --format=csv only");
    if (a.size() != 1) return misuse("import takes FILE, or - for standard input");
    std::string_view from = a[0];
    std::string where = from == "-" ? "standard input" : std::string(from);
    streams::input in;
    if (from != "-") {
        if (int e = in.open(a[0])) {
            tell("read " + where + ": " + files::text(e));
            return status::failed;
        }
    }
    // Rows are read as the new file is written: the input is never held in
    // memory, however large.
    importrows rows(in);
    auto stop = [&] {
        if (rows.code()) {
            tell("read " + where + ": " + files::text(rows.code()) + "; nothing imported");
            return status::failed;
        }
        tell(where + ": line " + std::to_string(rows.line) + ": " + rows.why + "; nothing imported");
        return status::usage;
    };
    rows.peek();
    if (rows.stopped()) return stop();
    auto f = opened(path);
    if (!f) return status::failed;
    bool done = false;
    records::error err = records::appendfrom(*f, rows, done);
    rows.unmeter();
    if (rows.stopped()) {
        f->close();
        return stop();
    }
    if (err) {
        tell(done ? unsynced(*f, err) : "nothing imported: " + err.text());
        settled(*f);
        return status::failed;
    }
    if (!settled(*f)) return status::failed;
    if (rows.rounds > 0)
        tell(std::to_string(rows.rounds) + (rows.rounds == 1 ? " salary is" : " salaries are") +
             " stored rounded; the first, " + rows.firstround);
    return status::done;
}

// ---- the commands and their arguments --------------------------------------

struct usage {
    std::string_view name;
    const char* text;
};

constexpr usage usages[] = {
    {"list",
     "Usage: emp list [--format=text|csv|json] [--lf|--crlf]\n"
     "Every record in file order: text as the menu lists it (the default), CSV\n"
     "with the header name,age,salary, or one JSON array of objects. CSV's lines\n"
     "end in CRLF, as RFC 4180 writes them, or in LF with --lf. A data file that\n"
     "is not there is an error; nothing is made.\n"},
    {"add",
     "Usage: emp add NAME AGE SALARY\n"
     "Appends one record. A NAME is 1 to 39 bytes with no white space (of any\n"
     "script) or control character, an AGE a whole decimal number in 32 bits, a\n"
     "SALARY a finite decimal number (one the record cannot hold exactly is\n"
     "told on standard error); -- before them lets a NAME begin with '-'.\n"},
    {"modify",
     "Usage: emp modify NAME NEWNAME AGE SALARY\n"
     "Changes the first record named NAME; status 3 when there is none.\n"},
    {"delete",
     "Usage: emp delete NAME\n"
     "Removes every record named NAME and prints how many; status 3 when there\n"
     "is none. emp delete -- -x deletes the records named -x.\n"},
    {"import",
     "Usage: emp import [--format=csv] FILE|-\n"
     "Appends every row of the CSV file (- for standard input), all or none.\n"
     "A row name,age,salary in any case is a header, passed over wherever it is.\n"},
    {"export",
     "Usage: emp export [--lf|--crlf]\n"
     "The same as emp list --format=csv.\n"},
    {"help",
     "Usage: emp help [COMMAND]\n"
     "The usage of COMMAND, or of emp.\n"},
};

const usage* usagefor(std::string_view name) {
    for (const usage& u : usages)
        if (u.name == name) return &u;
    return nullptr;
}

int listorexport(const std::string& path, std::string_view name, const arguments& a) {
    format how = format::text;
    if (name == "export") {
        if (!a.formats.empty() || !a.operands.empty())
            return misuse("export takes no arguments but --lf or --crlf");
        how = format::csv;
    } else {
        if (a.formats.size() + a.operands.size() > 1)
            return misuse("list takes at most --format=text|csv|json");
        if (!a.operands.empty()) return misuse("list takes --format=text, csv or json, not " + quoted(a.operands[0]));
        if (!a.formats.empty()) {
            auto f = formatof(a.formats[0]);
            if (!f) return misuse("list takes --format=text, csv or json, not " + quoted(a.formats[0]));
            how = *f;
        }
        if (a.crlf && how != format::csv) return misuse("--lf and --crlf go with --format=csv only");
    }
    // CRLF unless asked: the line end RFC 4180 writes, and the one every
    // export so far has had, so that a backup made before compares equal.
    return list(path, how, a.crlf.value_or(true));
}

}  // namespace

int misuse(const std::string& what) {
    tell(what + "; see emp --help");
    return status::usage;
}

int show(std::string_view text, std::string_view what) {
    output out;
    out.add(text);
    bool ok = out.finish("cannot write the " + std::string(what));
    if (readergone) streams::endreadergone();
    return ok ? status::done : status::failed;
}

int usageof(std::string_view name) {
    const usage* u = usagefor(name);
    if (!u) return misuse("no command " + quoted(name));
    return show(u->text, "help");
}

int outofmemory() {
    tell("out of memory; whatever was under way was given up");
    return status::failed;
}

int command(const std::string& path, std::span<char* const> args) {
    // A wait for another program's lock is told on standard error, once per
    // wait, as the menu tells it off a keyboard.
    records::onlockwait([&path](bool waiting) {
        if (waiting) tell(records::inuse(path));
    });
    records::onbadtail([](const std::string& line) { tell(line); });
    signals::atkill(killed);
    std::string_view name = args[0];
    if (!usagefor(name)) return misuse("no command " + quoted(name));
    arguments a = commandoptions(args.subspan(1), name == "list" || name == "import",
                                 name == "list" || name == "export");
    if (!a.unknown.empty())
        return misuse("no option " + quoted(a.unknown) + " for " + std::string(name));
    if (!a.wrong.empty()) return misuse(a.wrong);
    if (a.help) return usageof(name);
    metered = !a.quiet && streams::terminal(streams::which::err);
    std::span<char* const> rest(a.operands);
    if (name == "help") {
        if (rest.size() > 1) return misuse("help takes one COMMAND");
        return usageof(rest.empty() ? name : std::string_view(rest[0]));
    }
    int status = name == "list" || name == "export" ? listorexport(path, name, a)
                 : name == "add"                    ? add(path, rest)
                 : name == "modify"                 ? modify(path, rest)
                 : name == "delete"                 ? erase(path, rest)
                                                    : import(path, a.formats, rest);
    if (readergone) streams::endreadergone();
    return status;
}

}  // namespace emp
