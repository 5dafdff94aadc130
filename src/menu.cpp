#include "menu.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "digits.hpp"
#include "pages.hpp"
#include "records.hpp"

namespace emp {

namespace {

using con::got;
using records::employee;

// Everything a run works on. The working record is never cleared: what one
// operation leaves in it, the next one finds there.
struct state {
    con::console& c;
    std::unique_ptr<records::datafile> f;
    employee rec{};
    char name[sizeof employee::name]{};  // the name searched for
};

struct item {
    int row;
    const char* text;
};

constexpr int menucol = 30;
constexpr item menu[] = {
    {10, "1. Add Record"},     {12, "2. List Records"}, {14, "3. Modify Records"},
    {16, "4. Delete Records"}, {18, "5. Exit"},         {20, "Your Choice: "},
};
// The choice is echoed here, four rows below its prompt.
constexpr int choicerow = 24;

void say(state& s, const char* lead, const records::error& e) {
    s.c.print("\n");
    s.c.print(lead);
    s.c.print(": ");
    s.c.print(e.text());
}

// Runs pass, then asks prompt, for as long as the answer is a lowercase y.
// False when the input has ended, in a pass or at the prompt.
template <class Pass>
bool repeat(state& s, std::string_view prompt, Pass pass) {
    int answer = 'y';
    while (answer == 'y') {
        if (!pass()) return false;
        s.c.print(prompt);
        s.c.discard();
        answer = s.c.getche();
    }
    return answer != con::end;
}

// Puts what Add and Modify wrote on disk before the menu hides the screen.
// A failure is shown until a key is pressed; off a keyboard the line stays
// in the output and the script's next line is left for the menu.
bool settle(state& s) {
    records::error e = s.f->sync();
    if (!e) return true;
    say(s, "EMP.DAT may not be on disk", e);
    if (!s.c.keyboard()) return true;
    s.c.print("\npress a key ");
    return s.c.getch() != con::end;
}

// A batch of adds is one pass: the lock is kept from one record to the next
// while the next one's input is already there, and let go when the console
// has to wait for more, or write.
bool batch(state& s) {
    records::pass adds(*s.f);
    return repeat(s, "\nAdd another record(y/n) ", [&] {
        s.c.print("\nEnter name: ");
        if (s.c.word(s.rec.name, sizeof s.rec.name) == got::end) return false;
        s.c.print("\nEnter age: ");
        got age = s.c.integer(s.rec.age);
        if (age == got::end) return false;
        if (age == got::none) s.rec.age = 0;
        s.c.print("\nEnter basic salary: ");
        // Text that did not convert as the age is still there: the salary
        // does not convert either.
        got bs = age == got::value ? s.c.number(s.rec.bs) : got::none;
        if (bs == got::end) return false;
        if (bs == got::none) s.rec.bs = 0;
        if (records::error e = s.f->append(s.rec)) say(s, "Record not added", e);
        return true;
    });
}

bool add(state& s) {
    s.c.clear();
    return batch(s) && settle(s);
}

// The exact decimal of a finite f of 2^24 or more, every one of which is
// whole: f = m * 2^e, with m put into four 32-bit words at bit e and divided
// down by 10^8 a word at a time, each remainder eight more of its digits.
// Every such float fits 128 bits, 39 digits.
char* whole(char* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    int e = static_cast<int>(bits >> 23 & 0xff) - 150;  // 1 to 104
    std::uint64_t m = (bits & 0x7fffff) | 0x800000;
    std::uint32_t w[4] = {};
    std::uint64_t shifted = m << (e % 32);
    w[e / 32] = static_cast<std::uint32_t>(shifted);
    if (e / 32 < 3) w[e / 32 + 1] = static_cast<std::uint32_t>(shifted >> 32);
    std::uint32_t eights[5];
    int n = 0;
    do {
        std::uint64_t rem = 0;
        for (int i = 3; i >= 0; --i) {
            std::uint64_t cur = rem << 32 | w[i];
            w[i] = static_cast<std::uint32_t>(cur / 100000000);
            rem = cur % 100000000;
        }
        eights[n++] = static_cast<std::uint32_t>(rem);
    } while (w[0] | w[1] | w[2] | w[3]);
    p = digits::decimal(p, std::uint64_t{eights[--n]});
    while (n > 0) {
        digits::put(p, digits::eight(eights[--n]));
        p += 8;
    }
    std::memcpy(p, ".00", 3);
    return p + 3;
}

// A salary's cents, worked out apart from where its line goes: a listing
// works them out for many records in a row, and the CPU overlaps the long
// arithmetic of one with that of the next. n is the number of digits, at
// least three; 0 when the salary is 10^14 or more, or no number.
struct cents {
    digits::sixteen d;
    int n;
};

// bs * 100 is exact in a double (24 + 7 significant bits), so rounding it to
// a whole number, in the rounding mode printf rounds in, gives the two
// decimals of "%.2f" exactly.
cents centsof(float bs) {
    double x = std::fabs(static_cast<double>(bs) * 100.0);
    if (!(x < 1e16)) return {{}, 0};
    // Below 2^52, adding 2^52 leaves no bits for a fraction. From there up to
    // 10^16 < 2^54, x is 100 times a whole float, a multiple of 4, and the
    // sum is exact.
    x = (x + 0x1p52) - 0x1p52;
    auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    return {digits::split(v), std::max(digits::count(v), 3)};
}

// "%.2f" of bs widened to double, as printf writes it, with c its cents: the
// cents as one number, the point put before the last two digits. From 10^14
// up a float is whole; only NaNs and infinities take the general way. Writes
// up to digits::room bytes at p for a salary below 10^14.
char* salary(char* p, char* end, float bs, const cents& c) {
    *p = '-';  // -0.00 too, and -nan
    p += std::signbit(bs);
    if (c.n == 0) {
        float f = std::fabs(bs);
        if (std::isfinite(f)) return whole(p, f);
        return std::to_chars(p, end, static_cast<double>(f), std::chars_format::fixed, 2).ptr;
    }
    p = digits::last(p, c.d, c.n);
    // the point before the last two digits, which move one place on
    digits::put(p - 2, '.' | (c.d.lo >> 48) << 8);
    return p + 1;
}

// The lines are put together in a block and handed over a block at a time:
// a listing then costs little more than its bytes. Each read of the file is
// made under the lock, which the console lets go of before it writes. The
// records come a run at a time, as they lie in the scan's buffer, and each
// run goes in groups: the cents of a group first, then its lines.
bool list(state& s) {
    // Keys typed while the lines go out are neither echoed among them nor
    // lost: the key read at the end takes them.
    s.c.keynext();
    s.c.clear();
    records::pass scan(*s.f);
    s.f->rewind();
    // Half the console's buffer or more, so that a block is written as it is
    // and not copied there first.
    constexpr std::size_t blocksize = 64 * 1024;
    // "\n", 40, " ", 11, " ", 43, and the bytes a number may write past its end
    constexpr std::size_t linemax = 128;
    constexpr std::size_t group = 256;
    pages::buffer<char> buf = pages::alloc<char>(blocksize);
    char* const block = buf.get();
    char* const blockend = block + blocksize;
    char* p = block;
    cents c[group];
    for (auto run = s.f->steps(); !run.empty(); run = s.f->steps()) {
        while (!run.empty()) {
            std::size_t n = std::min(run.size(), group);
            for (std::size_t i = 0; i < n; ++i) c[i] = centsof(run[i].bs);
            for (std::size_t i = 0; i < n; ++i) {
                const employee& r = run[i];
                if (static_cast<std::size_t>(blockend - p) < linemax) {
                    s.c.print({block, static_cast<std::size_t>(p - block)});
                    p = block;
                }
                // "\n%s %d %.2f", the salary widened to double, the name
                // masked as all text from the file is
                *p++ = '\n';
                // The whole field goes first, then the end moves back to the
                // name's; only a name that needs it is copied again, masked.
                // A plain name shorter than eight bytes, as nearly all are,
                // is told by its first word alone.
                std::memcpy(p, r.name, sizeof r.name);
                std::uint64_t w;
                std::memcpy(&w, r.name, sizeof w);
                std::uint64_t z = records::zeros(w);
                if (z != 0 && (con::unplain(w) & ((z & (0 - z)) - 1)) == 0) {
                    p += std::countr_zero(z) / 8;
                } else {
                    std::string_view name = records::nameof(r);
                    p = con::plain(name) ? p + name.size() : con::mask(p, name);
                }
                *p++ = ' ';
                p = digits::decimal(p, r.age);
                *p++ = ' ';
                p = salary(p, blockend, r.bs, c[i]);
            }
            run = run.subspan(n);
        }
    }
    s.f->release();
    s.c.print({block, static_cast<std::size_t>(p - block)});
    if (records::error e = s.f->scanerror()) say(s, "Listing cut short", e);
    return s.c.getch() != con::end;
}

bool modify(state& s) {
    s.c.clear();
    bool on = repeat(s, "\nModify another record(y/n)", [&] {
        s.c.print("Enter the employee name to modify: ");
        if (s.c.word(s.name, sizeof s.name) == got::end) return false;
        // The search's lock is let go while the new values are typed; the
        // write takes one of its own and makes sure the record is still there.
        records::pass search(*s.f);
        s.f->rewind();
        records::namematch match(s.name);
        while (const employee* r = s.f->step()) {
            if (!match(*r)) continue;
            // Read over the stored record: a value that does not convert
            // keeps its field, and the fields after it, as they were.
            s.rec = *r;
            s.c.print("\nEnter new name,age and bs: ");
            if (s.c.word(s.rec.name, sizeof s.rec.name) == got::end) return false;
            got age = s.c.integer(s.rec.age);
            if (age == got::end) return false;
            if (age == got::value && s.c.number(s.rec.bs) == got::end) return false;
            bool changed = false;
            records::error e = s.f->overwrite(s.rec, changed);
            s.f->release();
            if (e) say(s, "Record not changed", e);
            if (changed) s.c.print("\nThe record was changed by another program; nothing was modified");
            return true;
        }
        if (records::error e = s.f->scanerror()) say(s, "Search cut short", e);
        return true;
    });
    return on && settle(s);
}

// Keeps every record not named s.name, through a new file that takes the old
// one's place only once it is whole on disk. The whole pass holds the
// exclusive lock, and Temp.dat is gone or renamed before it is let go. The
// records before the first match are the old file's bytes as they are; when
// nothing matches and the file is whole records, the new file would be the
// old one byte for byte, and the old one is left as it is.
void purge(state& s) {
    records::error e;
    bool done = false;
    // A second time only where the rename was refused with the file held
    // open and the lock was let go for it: the new pass rewrites in place.
    bool again = false;
    for (int round = 0; round == 0 || (round == 1 && again); ++round) {
        records::pass whole(*s.f);
        records::replacement r;
        e = r.hold(*s.f);
        const employee* rec = nullptr;
        records::namematch match(s.name);
        if (!e) {
            s.f->rewind();
            rec = s.f->step();
            while (rec && !match(*rec)) rec = s.f->step();
            e = s.f->scanerror();
        }
        if (!e && !rec && s.f->whole()) return;
        if (!e) e = r.begin(*s.f, s.f->offset());
        while (!e && rec && (rec = s.f->step()))
            if (!match(*rec)) e = r.put(*rec);
        if (!e) e = s.f->scanerror();
        if (!e) e = r.commit(*s.f, done);
        again = r.again();
    }
    if (!e) return;
    say(s, done ? "Deleted, but maybe not yet on disk" : "Nothing deleted", e);
    // The prompt that follows has no line break of its own.
    s.c.print("\n");
}

bool erase(state& s) {
    s.c.clear();
    return repeat(s, "Delete another record(y/n)", [&] {
        s.c.print("\nEnter name of employee to delete: ");
        if (s.c.word(s.name, sizeof s.name) == got::end) return false;
        purge(s);
        return true;
    });
}

void draw(con::console& c) {
    c.clear();
    for (const item& m : menu) {
        c.gotoxy(menucol, m.row);
        c.print(m.text);
    }
    c.gotoxy(menucol, choicerow);
    c.redrawwith(draw);
}

// One menu choice; false when the program is to end.
bool choose(state& s, int key) {
    switch (key) {
        case '1': return add(s);
        case '2': return list(s);
        case '3': return modify(s);
        case '4': return erase(s);
        case '5':
        case con::end: return false;
        default: return true;  // not a choice: the menu is drawn again
    }
}

}  // namespace

int run(con::console& c) {
    records::error err;
    state s{c, records::datafile::open(err)};
    if (!s.f) {
        c.print("Connot open file");
        c.flush();
        return 1;
    }
    // No lock on the data file is held while the console waits for input or
    // writes: a pager, Ctrl-S or a full pipe would stall every other process.
    struct unhook {
        con::console& c;
        ~unhook() { c.onwait(nullptr); }
    } hooked{c};
    c.onwait([&s] { s.f->release(); });
    do {
        draw(c);
        c.discard();
    } while (choose(s, c.getche()));

    records::error e = s.f->sync();
    if (records::error ce = s.f->close(); !e) e = ce;
    if (e) say(s, "EMP.DAT may not be on disk", e);
    c.flush();
    return 0;
}

}  // namespace emp
