// The subcommands of the command line (list, add, delete and the rest) and
// their strict reading of arguments and files.
#include "cli.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "console.hpp"
#include "files.hpp"
#include "lines.hpp"
#include "listing.hpp"
#include "pages.hpp"
#include "records.hpp"
#include "shortest.hpp"
#include "streams.hpp"

namespace emp {

namespace {

using records::employee;

void tell(std::string_view line) {
    std::string s = "emp: ";
    s += line;
    s += '\n';
    streams::put(streams::which::err, s.data(), s.size());  // nowhere left to tell a failure
}

// An argument as a message shows it: in quotes, control bytes as '?', cut
// short when long, so that the message stays one line.
std::string shown(std::string_view v) {
    bool cut = v.size() > 60;
    if (cut) v = v.substr(0, 60);
    std::string s(v.size(), '\0');
    s.resize(static_cast<std::size_t>(con::mask(s.data(), v) - s.data()));
    return "'" + s + (cut ? "...'" : "'");
}

// ---- strict values ---------------------------------------------------------
//
// Each gives the reason it was refused, empty when it was not.

std::string badname(std::string_view v) {
    if (v.empty() || v.size() > records::namemax)
        return "1 to " + std::to_string(records::namemax) + " bytes";
    for (unsigned char c : v)
        if (c <= ' ' || c == 0x7f) return "no white space or control character";
    return {};
}

std::string badage(std::string_view v, std::int32_t& age) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), age);
    if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size())
        return "a whole decimal number";
    if (ec != std::errc{}) return "out of the range -2147483648 to 2147483647";
    return {};
}

std::string badsalary(std::string_view v, float& bs) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bs, std::chars_format::general);
    if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size() ||
        (ec == std::errc{} && !std::isfinite(bs)))
        return "a finite decimal number";
    if (ec != std::errc{}) return "out of a float's range";
    return {};
}

// The three values of a record, or the line that says which one is wrong.
std::string parse(std::string_view name, std::string_view age, std::string_view salary,
                  employee& e, const char* label = "NAME") {
    e = {};
    if (std::string why = badname(name); !why.empty())
        return std::string("bad ") + label + " " + shown(name) + ": " + why;
    std::memcpy(e.name, name.data(), name.size());
    if (std::string why = badage(age, e.age); !why.empty())
        return "bad AGE " + shown(age) + ": " + why;
    if (std::string why = badsalary(salary, e.bs); !why.empty())
        return "bad SALARY " + shown(salary) + ": " + why;
    return {};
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
    static constexpr std::size_t rowmax = 512;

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
    }

    // Whether all of it was written; if not, says so.
    bool finish() {
        flush();
        if (failure) tell("write standard output: " + files::text(failure));
        return failure == 0;
    }

private:
    records::datafile* f;
    pages::buffer<char> buf;
    char* p;
    int failure = 0;
};

// ---- the formats -----------------------------------------------------------

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The name as valid UTF-8: each byte that begins no valid character as
// U+FFFD. esc(byte, p) writes what a byte of its own choosing stands for, and
// returns its end; it is asked about every ASCII byte first.
template <class Esc>
char* utf8(char* p, std::string_view s, Esc esc) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = u + s.size();
    while (u < e) {
        if (*u < 0x80) {
            p = esc(*u++, p);
            continue;
        }
        std::size_t n = con::utf8len(u, e);
        if (n == 0) {
            std::memcpy(p, replacement, 3);
            p += 3;
            ++u;
        } else {
            std::memcpy(p, u, n);
            p += n;
            u += n;
        }
    }
    return p;
}

// The shortest decimal that reads back as the same float.
char* shortest(char* p, char* end, float bs) { return ::shortest::write(p, end, bs); }

// A field needs quotes when it holds a comma, a quote, or a control byte
// (a line break among them).
bool needsquotes(std::string_view s) {
    for (unsigned char c : s)
        if (c == ',' || c == '"' || c < 0x20 || c == 0x7f) return true;
    return false;
}

char* csvrow(char* p, char* end, const employee& r) {
    std::string_view name = records::nameof(r);
    bool q = needsquotes(name);
    if (q) *p++ = '"';
    p = utf8(p, name, [](unsigned char c, char* to) {
        if (c == '"') *to++ = '"';
        *to++ = static_cast<char>(c);
        return to;
    });
    if (q) *p++ = '"';
    *p++ = ',';
    p = digits::decimal(p, r.age);
    *p++ = ',';
    if (std::isfinite(r.bs)) {
        p = shortest(p, end, r.bs);
    } else {
        listing::cents none{{}, 0};
        p = listing::salary(p, end, r.bs, none);
    }
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

char* jsonrow(char* p, char* end, const employee& r) {
    constexpr std::string_view a = "{\"name\":\"", b = "\",\"age\":", c = ",\"salary\":";
    std::memcpy(p, a.data(), a.size());
    p += a.size();
    p = utf8(p, records::nameof(r), [](unsigned char ch, char* to) {
        if (ch == '"' || ch == '\\') {
            *to++ = '\\';
            *to++ = static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            std::memcpy(to, "\\u00", 4);
            to[4] = hex[ch >> 4];
            to[5] = hex[ch & 15];
            to += 6;
        } else {
            *to++ = static_cast<char>(ch);
        }
        return to;
    });
    std::memcpy(p, b.data(), b.size());
    p += b.size();
    p = digits::decimal(p, r.age);
    std::memcpy(p, c.data(), c.size());
    p += c.size();
    if (std::isfinite(r.bs)) {
        p = shortest(p, end, r.bs);
    } else {
        std::memcpy(p, "null", 4);
        p += 4;
    }
    *p++ = '}';
    return p;
}

enum class format { text, csv, json };

std::optional<format> formatof(std::string_view arg) {
    constexpr std::string_view lead = "--format=";
    if (arg.substr(0, lead.size()) != lead) return std::nullopt;
    std::string_view f = arg.substr(lead.size());
    if (f == "text") return format::text;
    if (f == "csv") return format::csv;
    if (f == "json") return format::json;
    return std::nullopt;
}

// ---- the data file ---------------------------------------------------------

// The records layer names the data file EMP.DAT in what it reports; another
// file is named as it was given.
std::string named(std::string s, const std::string& path) {
    std::string_view dat = records::dataname;
    if (path == dat) return s;
    for (std::size_t at = 0; (at = s.find(dat, at)) != std::string::npos; at += path.size())
        s.replace(at, dat.size(), path);
    return s;
}

std::string reason(const records::datafile& f, const records::error& e) {
    return named(e.text(), f.name());
}

std::unique_ptr<records::datafile> opened(const std::string& path) {
    records::error e;
    auto f = records::datafile::open(path, e);
    if (!f) tell(named(e.text(), path));
    return f;
}

// What was written put on disk, and the file closed; false, told, if not.
bool settled(records::datafile& f) {
    records::error e = f.sync();
    if (records::error ce = f.close(); !e) e = ce;
    if (e) tell(f.name() + " may not be on disk: " + reason(f, e));
    return !e;
}

int notnamed(std::string_view name) {
    tell("no record named " + shown(name));
    return status::missing;
}

// ---- the subcommands -------------------------------------------------------

int list(const std::string& path, format how) {
    auto f = opened(path);
    if (!f) return status::failed;
    output out(f.get());
    if (how == format::json) out.add("[");
    if (how == format::csv) out.add("name,age,salary\r\n");
    bool first = true;
    if (how == format::text) {
        streams::widen();
        lines::list(*f, lines::breaks::after, [&out](const char* p, std::size_t n) { return out.write(p, n); },
                    lines::threads());
    } else {
        records::pass scan(*f);
        f->rewind();
        for (auto run = f->steps(); !run.empty(); run = f->steps()) {
            for (const employee& r : run) {
                char* p = out.room();
                switch (how) {
                    case format::text: break;
                    case format::csv: p = csvrow(p, out.end(), r); break;
                    case format::json:
                        std::memcpy(p, first ? "\n" : ",\n", first ? 1 : 2);
                        p = jsonrow(p + (first ? 1 : 2), out.end(), r);
                        break;
                }
                first = false;
                out.put(p);
            }
        }
    }
    if (how == format::json) out.add(first ? "]\n" : "\n]\n");
    bool ok = out.finish();
    if (records::error e = f->scanerror()) {
        tell("listing cut short: " + reason(*f, e));
        ok = false;
    }
    if (records::error e = f->close(); e && ok) {
        tell(reason(*f, e));
        ok = false;
    }
    return ok ? status::done : status::failed;
}

int add(const std::string& path, std::span<char* const> a) {
    employee e;
    if (a.size() != 3) return misuse("add takes NAME AGE SALARY");
    if (std::string why = parse(a[0], a[1], a[2], e); !why.empty()) {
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
        tell("record not added: " + reason(*f, err));
        return status::failed;
    }
    return settled(*f) ? status::done : status::failed;
}

int modify(const std::string& path, std::span<char* const> a) {
    employee e;
    if (a.size() != 4) return misuse("modify takes NAME NEWNAME AGE SALARY");
    if (std::string why = badname(a[0]); !why.empty()) {
        tell("bad NAME " + shown(a[0]) + ": " + why);
        return status::usage;
    }
    if (std::string why = parse(a[1], a[2], a[3], e, "NEWNAME"); !why.empty()) {
        tell(why);
        return status::usage;
    }
    auto f = opened(path);
    if (!f) return status::failed;
    bool found = false;
    if (records::error err = records::change(*f, a[0], e, found)) {
        tell("record not changed: " + reason(*f, err));
        return status::failed;
    }
    if (!settled(*f)) return status::failed;
    return found ? status::done : notnamed(a[0]);
}

int erase(const std::string& path, std::span<char* const> a) {
    if (a.size() != 1) return misuse("delete takes NAME");
    if (std::string why = badname(a[0]); !why.empty()) {
        tell("bad NAME " + shown(a[0]) + ": " + why);
        return status::usage;
    }
    auto f = opened(path);
    if (!f) return status::failed;
    std::size_t count = 0;
    bool done = false;
    records::error err = records::erase(*f, a[0], count, done);
    bool ok = true;
    if (!err || done) {
        output out;
        out.add(std::to_string(count) + "\n");
        ok = out.finish();
    }
    if (err) {
        tell((done ? "deleted, but maybe not yet on disk: " : "nothing deleted: ") + reason(*f, err));
        ok = false;
    }
    if (!settled(*f)) ok = false;
    if (!ok) return status::failed;
    return count > 0 ? status::done : notnamed(a[0]);
}

// ---- import ----------------------------------------------------------------

// RFC 4180 rows, each line ending in CRLF or LF; empty lines are passed
// over. Each row comes with the number of the line it begins on. `at` is
// where the next row starts, on a line of number `line`.
class csvreader {
public:
    explicit csvreader(std::string_view s) : s(s) {
        if (this->s.substr(0, 3) == "\xEF\xBB\xBF") this->s.remove_prefix(3);  // a byte-order mark
    }

    // The next row's fields; false at the end, or with why set when the
    // text is not CSV.
    bool next(std::vector<std::string>& fields, std::size_t& row, std::string& why) {
        fields.clear();
        while (at < s.size() && (s[at] == '\n' || s.substr(at, 2) == "\r\n")) {
            at += s[at] == '\n' ? 1 : 2;
            ++line;
        }
        if (at == s.size()) return false;
        row = line;
        for (;;) {
            std::string field;
            if (at < s.size() && s[at] == '"') {
                ++at;
                for (;;) {
                    if (at == s.size()) {
                        why = "a quoted field is not closed";
                        return false;
                    }
                    char c = s[at++];
                    if (c == '"') {
                        if (at < s.size() && s[at] == '"') {
                            field += '"';
                            ++at;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n') ++line;
                    field += c;
                }
                if (at < s.size() && s[at] != ',' && s[at] != '\n' && s.substr(at, 2) != "\r\n") {
                    why = "text after a quoted field";
                    return false;
                }
            } else {
                while (at < s.size() && s[at] != ',' && s[at] != '\n' && s.substr(at, 2) != "\r\n") {
                    if (s[at] == '"') {
                        why = "a quote inside a field that is not quoted";
                        return false;
                    }
                    field += s[at++];
                }
            }
            fields.push_back(std::move(field));
            if (at == s.size()) return true;
            if (s[at] == ',') {
                ++at;
                continue;
            }
            at += s[at] == '\n' ? 1 : 2;
            ++line;
            return true;
        }
    }

private:
    std::string_view s;
    std::size_t at = 0;
    std::size_t line = 1;
};

int import(const std::string& path, std::span<char* const> a) {
    if (!a.empty() && std::string_view(a[0]).substr(0, 9) == "--format=") {
        if (std::string_view(a[0]) != "--format=csv") return misuse("import reads --format=csv only");
        a = a.subspan(1);
    }
    if (a.size() != 1) return misuse("import takes FILE, or - for standard input");
    std::string_view from = a[0];
    std::string text;
    int e = 0;
    if (from == "-") {
        char b[65536];
        std::size_t got = 0;
        while (!(e = streams::get(b, sizeof b, got)) && got > 0) text.append(b, got);
    } else {
        e = streams::slurp(a[0], text);
    }
    std::string where = from == "-" ? "standard input" : std::string(from);
    if (e) {
        tell("read " + where + ": " + files::text(e));
        return status::failed;
    }

    std::vector<employee> recs;
    csvreader csv(text);
    std::vector<std::string> fields;
    std::size_t row = 0;
    std::string why;
    bool first = true;
    while (csv.next(fields, row, why)) {
        bool header = first && fields.size() == 3 && fields[0] == "name" && fields[1] == "age" &&
                      fields[2] == "salary";
        first = false;
        if (header) continue;
        if (fields.size() != 3) {
            why = std::to_string(fields.size()) + " fields, not the 3 of name,age,salary";
            break;
        }
        employee r;
        why = parse(fields[0], fields[1], fields[2], r);
        if (!why.empty()) break;
        recs.push_back(r);
    }
    if (!why.empty()) {
        tell(where + ": line " + std::to_string(row) + ": " + why + "; nothing imported");
        return status::usage;
    }

    auto f = opened(path);
    if (!f) return status::failed;
    bool done = false;
    if (records::error err = records::appendall(*f, recs, done)) {
        tell((done ? "imported, but maybe not yet on disk: " : "nothing imported: ") + reason(*f, err));
        settled(*f);
        return status::failed;
    }
    return settled(*f) ? status::done : status::failed;
}

}  // namespace

int misuse(const std::string& what) {
    tell(what + "; see emp --help");
    return status::usage;
}

int command(const std::string& path, std::span<char* const> args) {
    // A wait for another program's lock is told on standard error, once per
    // wait, as the menu tells it off a keyboard.
    records::onlockwait([&path](bool waiting) {
        if (waiting) tell(path + " is in use by another program; waiting for it to finish");
    });
    std::string_view name = args[0];
    std::span<char* const> rest = args.subspan(1);
    if (name == "list") {
        if (rest.size() > 1) return misuse("list takes at most --format=text|csv|json");
        format how = format::text;
        if (rest.size() == 1) {
            auto f = formatof(rest[0]);
            if (!f) return misuse("list takes --format=text, csv or json, not " + shown(rest[0]));
            how = *f;
        }
        return list(path, how);
    }
    if (name == "export") {
        if (!rest.empty()) return misuse("export takes no arguments");
        return list(path, format::csv);
    }
    if (name == "add") return add(path, rest);
    if (name == "modify") return modify(path, rest);
    if (name == "delete") return erase(path, rest);
    if (name == "import") return import(path, rest);
    return misuse("no command " + shown(name));
}

}  // namespace emp
