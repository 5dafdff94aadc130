// The console: cursor, screen, keys and typed input.
//
// `console` holds what every platform shares: the output buffer, the input
// buffer and the formatted reads of words and numbers. A `backend` is what a
// platform adds (console_posix.cpp, console_windows.cpp): bytes in and out,
// single keys, placing the cursor and blanking the screen, and whether there
// is a real screen and keyboard on the other end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pages.hpp"

namespace con {

// The position gotoxy() was last asked for, counted from 0 at the top left.
struct coord {
    std::int16_t x = 0;
    std::int16_t y = 0;
};

// What a key read returns when the input has ended.
inline constexpr int end = -1;

class backend {
public:
    virtual ~backend() = default;
    // Up to n bytes of typed input, in the terminal's line-editing mode: the
    // count read, 0 at the end of input.
    virtual std::size_t read(char* buf, std::size_t n) = 0;
    // One key press without Enter and without echo; end when input has ended.
    virtual int key() = 0;
    virtual void write(const char* buf, std::size_t n) = 0;
    // The next text written starts at column x, row y (from 0, top left).
    // Called only when screen() is true, after everything before is written.
    virtual void moveto(int x, int y) = 0;
    // The screen blank, the cursor at the top left; as moveto().
    virtual void blank() = 0;
    // Input comes from a keyboard: keys are single presses, and discarding
    // drops what the terminal holds too.
    virtual bool keyboard() const = 0;
    // Output goes to a screen: cursor moves and clears take effect.
    virtual bool screen() const = 0;
    // Drops the input the terminal has queued and not yet handed over.
    virtual void dropqueued() = 0;
    // Input is at hand: a read would return at once, without waiting. False
    // where it cannot tell. Never asked of a keyboard.
    virtual bool ready() { return false; }
    // The screen's columns and rows as they are now; false where it cannot
    // tell.
    virtual bool window(int& cols, int& rows) {
        (void)cols;
        (void)rows;
        return false;
    }

    // A key read comes next: from now until it, the keyboard is in its
    // single-key mode, so keys typed meanwhile are neither echoed into the
    // output nor held back for a line, and the key read takes them at once.
    virtual void keynext() {}

    // Set by the console. A backend calls it from inside a read, before it
    // goes on waiting, when what the screen showed has been lost: the
    // program was stopped and continued, or the terminal changed its size.
    std::function<void()> lost;
};

// The standard input and output of this process. Before anything else it
// makes sure the standard descriptors are open, so that no file the program
// opens can take one of them; nullptr when that cannot be done, and the
// program must not go on.
std::unique_ptr<backend> native();

// A formatted read's outcome. `none`: the text there does not convert, and is
// left unread.
enum class parsed { value, none, end };

class console {
public:
    explicit console(backend& b);
    ~console();
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    void gotoxy(int x, int y);
    void clear();  // blank screen, cursor at the top left
    coord at() const { return pos; }
    // The screen's columns (x) and rows (y) as they are now; 80 by 25 where
    // there is no screen or it cannot tell.
    coord window() const;

    // The program's own text, sent as it is.
    void print(std::string_view s);
    // Text that comes from outside (a data file): control bytes show as '?'.
    void show(std::string_view s);
    void flush();

    // f runs before each call of the backend that may wait: a read of input
    // or of a key, and a write. What must not be held across a wait (a lock
    // on the data file) is let go there. Input already read ahead, and output
    // kept in the buffer, make no call: without a keyboard, output is written
    // when it fills the buffer, when more input has to be read, and at flush().
    void onwait(std::function<void()> f) { waiting = std::move(f); }

    // What draws the screen as it is now, in full, for when it has been lost
    // while a read waits; it holds until anything else is printed. Without
    // one, the line the cursor is on (the prompt) is written again on a new
    // line, followed by the values typed since it was printed and taken
    // already. Either way, what the terminal holds typed and not yet handed
    // over is dropped first: only what the screen shows is ever taken.
    void redrawwith(void (*draw)(console&)) { redraw = draw; }
    // Nothing is drawn again: the output since the last prompt (a listing)
    // is not repeated.
    void redrawnothing() { redraw = [](console&) {}; }

    // One line of news while the program waits on something other than
    // input, written at once at the start of a line: the one the cursor is
    // on when nothing stands on it yet, else the next. unnote() blanks it
    // again and puts the cursor back at its start. Neither makes a backend
    // call that waits for input, nor calls the onwait() function.
    void note(std::string_view s);
    void unnote();

    // Input comes from a keyboard: a key read waits for a press.
    bool keyboard() const { return io.keyboard(); }
    // Output goes to a real screen.
    bool screen() const { return io.screen(); }
    // A key read comes next; keys typed until then are kept for it and not
    // echoed.
    void keynext() { io.keynext(); }

    // Drops typed-ahead input, so that the next read waits for new input.
    void discard();
    // A single key, shown as it is read (getche) or not (getch).
    int getche();
    int getch();

    // Formatted reads, each after any white space. A word is the run of
    // bytes up to the next white space, consumed whole; the first bytes of it
    // that fit cap - 1, cut at a UTF-8 character boundary, are kept, and the
    // rest of the cap bytes are zeros.
    parsed word(char* dst, std::size_t cap);
    // An optional sign and decimal digits that fit 32 bits.
    parsed integer(std::int32_t& v);
    // What a C float conversion takes, short of an overflow.
    parsed number(float& v);

private:
    bool fill();          // reads more input; false at its end
    int peek();           // next byte, or end
    void take(std::size_t n);
    bool skipspace();     // false at the end of input
    std::string_view token();  // the bytes up to white space, as far as buffered
    int linekey();
    void flushbeforewait();
    void tellwait();      // calls the onwait() function: a backend call that may wait is next
    void printed(std::string_view s);  // keeps track of the cursor's line
    void moved();
    void again();                      // shows the screen again once lost
    void rawflush();                   // writes out, without tellwait()

    backend& io;
    std::function<void()> waiting;
    coord pos;
    pages::buffer<char> out;
    std::size_t used = 0;            // bytes in out
    pages::buffer<char> in;
    std::size_t head = 0, tail = 0;  // unread input is in[head, tail)
    bool ended = false;              // lasting: every later read ends too
    bool midline = false;            // part of the current line has been read
    void (*redraw)(console&) = nullptr;
    std::string line;                // printed since the last line break
    bool longline = false;           // more than `line` keeps
    // Input taken since the program last printed: the values a prompt has
    // had so far, shown after it when it is drawn again.
    std::string typed;
    // The terminal has moved to a new line (the echo of a line's end), or a
    // key has been taken: the next text printed begins a line of its own.
    bool fresh = false;
    std::size_t noted = 0;           // the width of the note on the screen
};

}  // namespace con
