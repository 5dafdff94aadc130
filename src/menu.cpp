// The menu and its five operations on records, on the console.
#include "menu.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "lines.hpp"
#include "progress.hpp"
#include "records.hpp"

namespace emp {

namespace {

using con::parsed;
using records::employee;

// Everything a run works on. The working record is never cleared: what one
// operation leaves in it, the next one finds there.
struct state {
    con::console& c;
    std::unique_ptr<records::datafile> f;
    employee rec{};
    // The name searched for: up to 40 bytes, a name that fills the field.
    char name[sizeof employee::name + 1]{};
};

// The menu as drawn in a window of 80 by 25 or more: the choices, then the
// prompt, every other row from row 10, at column 30; the choice is echoed
// four rows below the prompt. The items are in the table at the end of this
// file, with the key and the operation of each; what follows is worked out
// from their texts.
constexpr int menucol = 30, menutop = 10, menugap = 2, choicebelow = 4;
constexpr con::coord menuwindow = {80, 25};
constexpr std::string_view prompttext = "Your Choice: ";

void say(state& s, std::string_view lead, const records::error& e) {
    s.c.print("\n");
    s.c.print(lead);
    s.c.print(": ");
    s.c.print(e.text());
}

// A change made, whose sync failed.
void unsure(state& s, const records::error& e) { say(s, s.f->name() + " may not be on disk", e); }

// How far a long scan is, on the row the cursor is on, which is blank
// (the one after the name typed), as a wait for a lock is told: written
// without the console's wait hook, which would let go of the lock. Only on
// a screen with a keyboard: never into a script's output.
std::unique_ptr<progress::scans> watched(state& s, bool letgo) {
    if (!s.c.keyboard() || !s.c.screen()) return nullptr;
    con::console& c = s.c;
    return std::make_unique<progress::scans>(
        [&c](std::string_view text) {
            c.unnote();
            auto room = static_cast<std::size_t>(std::max(1, c.window().x - 1));
            if (!text.empty()) c.note(text.substr(0, room));
        },
        letgo);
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
    unsure(s, e);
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
        if (s.c.word(s.rec.name, sizeof s.rec.name) == parsed::end) return false;
        s.c.print("\nEnter age: ");
        parsed age = s.c.integer(s.rec.age);
        if (age == parsed::end) return false;
        if (age == parsed::none) s.rec.age = 0;
        s.c.print("\nEnter basic salary: ");
        // Text that did not convert as the age is still there: the salary
        // does not convert either.
        parsed bs = age == parsed::value ? s.c.number(s.rec.bs) : parsed::none;
        if (bs == parsed::end) return false;
        if (bs == parsed::none) s.rec.bs = 0;
        if (records::error e = s.f->append(s.rec)) say(s, "Record not added", e);
        return true;
    });
}

bool add(state& s) {
    s.c.clear();
    return batch(s) && settle(s);
}

// The lines are handed to the console a block at a time, which it writes as
// they are: a listing then costs little more than its bytes. Each read of
// the file is made under the lock, which is let go before each block is
// written (lines::list).
bool list(state& s) {
    // Keys typed while the lines go out are neither echoed among them nor
    // lost: the key read at the end takes them.
    s.c.keynext();
    s.c.clear();
    lines::list(
        *s.f, lines::breaks::before,
        [&s](const char* p, std::size_t n) {
            s.c.print({p, n});
            return true;
        },
        lines::threads());
    if (records::error e = s.f->scanerror()) say(s, "Listing cut short", e);
    // Shown once: a resize or a continue at the closing key repeats none of it.
    s.c.redrawnothing();
    return s.c.getch() != con::end;
}

bool modify(state& s) {
    s.c.clear();
    bool on = repeat(s, "\nModify another record(y/n)", [&] {
        s.c.print("Enter the employee name to modify: ");
        if (s.c.word(s.name, sizeof s.name) == parsed::end) return false;
        // The search's lock is let go while the new values are typed; the
        // write takes one of its own and makes sure the record is still there.
        records::pass search(*s.f);
        // The search lets go of its lock between reads, as it does here
        // while the new values are typed.
        auto meter = watched(s, true);
        s.f->rewind();
        records::namematch match(s.name);
        while (const employee* r = s.f->step()) {
            if (!match(*r)) continue;
            meter.reset();
            // Read over the stored record: a value that does not convert
            // keeps its field, and the fields after it, as they were.
            s.rec = *r;
            s.c.print("\nEnter new name,age and bs: ");
            if (s.c.word(s.rec.name, sizeof s.rec.name) == parsed::end) return false;
            parsed age = s.c.integer(s.rec.age);
            if (age == parsed::end) return false;
            if (age == parsed::value && s.c.number(s.rec.bs) == parsed::end) return false;
            records::datafile::stage reached;
            records::error e = records::modify(*s.f, s.rec, reached);
            s.f->release();
            using stage = records::datafile::stage;
            if (e.is == records::error::changed) {
                s.c.print("\nThe record was changed or deleted by another program; nothing was modified");
            } else if (e) {
                say(s, reached == stage::none       ? "Record not changed"
                       : reached == stage::unsynced ? "Record changed, but maybe not yet on disk"
                                                : "Record not wholly changed; the next operation "
                                                  "finishes it",
                    e);
            }
            return true;
        }
        meter.reset();
        if (records::error e = s.f->scanerror()) say(s, "Search cut short", e);
        return true;
    });
    return on && settle(s);
}

// Keeps every record not named s.name: the records layer's delete pass.
void purge(state& s) {
    std::size_t count = 0;
    bool done = false;
    records::error e;
    {
        auto meter = watched(s, false);
        e = records::erase(*s.f, s.name, count, done);
    }
    // Where the pass let go of the handle at its end, a failed close of the
    // new file is told now, as the delete's own.
    if (!e && done) e = s.f->sync();
    if (!e) return;
    say(s, done ? "Deleted, but maybe not yet on disk" : "Nothing deleted", e);
    // The prompt that follows has no line break of its own.
    s.c.print("\n");
}

bool erase(state& s) {
    s.c.clear();
    return repeat(s, "Delete another record(y/n)", [&] {
        s.c.print("\nEnter name of employee to delete: ");
        if (s.c.word(s.name, sizeof s.name) == parsed::end) return false;
        purge(s);
        return true;
    });
}

// A wait for another program's lock on the data file at path, on the screen
// until it is over; off a keyboard, one line on standard error, so that it
// never mixes with the output that a script reads.
void told(con::console& c, const std::string& path, bool waiting) {
    std::string inuse = records::inuse(path);
    if (c.keyboard() && c.screen()) {
        c.unnote();  // a meter's line, if one is up
        if (waiting) c.note(inuse);
        else c.unnote();
    } else if (waiting) {
        std::fprintf(stderr, "%s\n", inuse.c_str());
        std::fflush(stderr);
    }
}

// The menu's items, in the order drawn: the key that chooses each and its
// operation (none: the key ends the program).
struct item {
    int key;
    std::string_view text;
    bool (*run)(state&);
};
constexpr item items[] = {
    {'1', "1. Add Record", add},         {'2', "2. List Records", list},
    {'3', "3. Modify Records", modify},  {'4', "4. Delete Records", erase},
    {'5', "5. Exit", nullptr},
};
constexpr int menucount = static_cast<int>(std::size(items)) + 1;  // the prompt's row too

constexpr int widest = [] {
    std::size_t w = prompttext.size();
    for (const item& i : items) w = std::max(w, i.text.size());
    return static_cast<int>(w);
}();

// The full layout, the echoed choice included, must fit the window it is
// drawn for: one more item would push the echo row off it, and in smaller
// windows the rows would no longer each have one of their own.
static_assert(menutop + (menucount - 1) * menugap + choicebelow < menuwindow.y,
              "the menu's rows and its echo row do not fit a window of 80 by 25");
static_assert(menucol + widest < menuwindow.x, "the menu's widest text does not fit 80 columns");

std::string_view rowtext(int row) {
    return row < menucount - 1 ? items[row].text : prompttext;
}

// Where each text goes, and where the choice is read.
struct layout {
    int col, top, gap;
    con::coord choice;
};

// In a smaller window every text still has a row of its own: the rows above
// as far as the window has them, else as many rows up as it takes for the
// prompt to be on the last one (every other row while 11 fit, else on
// successive ones); the column 30, or less where the window is narrower,
// so that the widest text fits. The choice is echoed where the window has
// its row, else just after the prompt.
layout menulayout(con::coord w) {
    layout l{menucol, menutop, menugap, {}};
    if (w.x < menucol + widest + 1) l.col = std::max(0, w.x - widest - 1);
    int span = (menucount - 1) * menugap + 1;
    if (w.y < menutop + span) {
        l.gap = w.y >= span ? menugap : 1;
        l.top = std::max(0, w.y - ((menucount - 1) * l.gap + 1));
    }
    int prompt = l.top + (menucount - 1) * l.gap;
    int below = menutop + (menucount - 1) * menugap + choicebelow;
    if (l.top == menutop && w.y > below)
        l.choice = {static_cast<std::int16_t>(l.col), static_cast<std::int16_t>(below)};
    else if (l.top == menutop && w.y > prompt + 1)
        l.choice = {static_cast<std::int16_t>(l.col), static_cast<std::int16_t>(w.y - 1)};
    else
        l.choice = {static_cast<std::int16_t>(l.col + prompttext.size()),
                    static_cast<std::int16_t>(prompt)};
    return l;
}

void draw(con::console& c) {
    layout l = menulayout(c.window());
    c.clear();
    for (int i = 0; i < menucount; ++i) {
        c.gotoxy(l.col, l.top + i * l.gap);
        c.print(rowtext(i));
    }
    c.gotoxy(l.choice.x, l.choice.y);
    c.redrawwith(draw);
}

// One menu choice; false when the program is to end.
bool choose(state& s, int key) {
    if (key == con::end) return false;
    for (const item& i : items)
        if (i.key == key) return i.run ? i.run(s) : false;
    return true;  // not a choice: the menu is drawn again
}

}  // namespace

int run(con::console& c, const std::string& path) {
    records::error err;
    // The start may wait too, for another program's handle on the file.
    records::onlockwait([&c, &path](bool waiting) { told(c, path, waiting); });
    // A tail that cannot be right: off a screen one line on standard error
    // at once; on one, kept for the end, where it breaks no drawing.
    std::string badtail;
    records::onbadtail([&c, &badtail](const std::string& line) {
        if (c.keyboard() && c.screen()) {
            badtail = line;
            return;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
    state s{c, records::datafile::open(path, err)};
    if (!s.f) {
        records::onlockwait(nullptr);
        records::onbadtail(nullptr);
        c.print("Connot open file");
        c.flush();
        // Why, on the error stream; on a screen, on a line of its own.
        std::string why = (c.screen() ? "\nemp: " : "emp: ") + err.text() + "\n";
        std::fputs(why.c_str(), stderr);
        std::fflush(stderr);
        return 1;
    }
    // No lock on the data file is held while the console waits for input or
    // writes: a pager, Ctrl-S or a full pipe would stall every other process.
    struct unhook {
        con::console& c;
        ~unhook() {
            c.onwait(nullptr);
            records::onlockwait(nullptr);
            records::onbadtail(nullptr);
        }
    } hooked{c};
    c.onwait([&s] { s.f->release(); });
    do {
        draw(c);
        c.discard();
    } while (choose(s, c.getche()));

    records::error e = s.f->sync();
    if (records::error ce = s.f->close(); !e) e = ce;
    if (e) unsure(s, e);
    if (!badtail.empty()) {
        c.print("\n");
        c.print(badtail);
    }
    c.flush();
    return 0;
}

}  // namespace emp
