// The console on Windows: the console API for the cursor, the screen, the
// code pages and single keys.
//
// Keyboard and screen are told by whether GetConsoleMode succeeds on the
// handle: a pipe, a file and NUL (for which _isatty is true all the same)
// have no console mode. While the program runs, the console's input and
// output code pages are UTF-8, so that names are stored and listed in UTF-8
// as on POSIX; whatever ends the program, they are put back.
//
// Text goes out through WriteFile as it is: "\n" stays "\n" (the console
// moves to the next line's start for it), nothing is translated.

#include "console.hpp"

#include <cstring>
#include <string>

#include "lineread.hpp"
#include "signals.hpp"
#include "signals_windows.hpp"

#include <windows.h>

namespace con {

namespace {

// Shared with the control handler (signals_windows.cpp), which runs on a
// thread of its own, so plain globals set before it is installed.
UINT savedin = 0, savedout = 0;  // the code pages as found; 0: not changed

constexpr UINT utf8 = 65001;

void restorecp() {
    if (savedin) ::SetConsoleCP(savedin);
    if (savedout) ::SetConsoleOutputCP(savedout);
}

bool console(HANDLE h) {
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}

class windows final : public backend {
public:
    windows()
        : in(::GetStdHandle(STD_INPUT_HANDLE)),
          out(::GetStdHandle(STD_OUTPUT_HANDLE)),
          tty(console(in)),
          term(console(out)) {
        if (tty || term) {
            UINT i = ::GetConsoleCP(), o = ::GetConsoleOutputCP();
            if (i != utf8 && ::SetConsoleCP(utf8)) savedin = i;
            if (o != utf8 && ::SetConsoleOutputCP(utf8)) savedout = o;
        }
        signals::catchall({restorecp, nullptr, tty, term});
    }

    ~windows() override {
        signals::letgo();
        restorecp();
        savedin = savedout = 0;
    }

    windows(const windows&) = delete;
    windows& operator=(const windows&) = delete;

    std::size_t read(char* buf, std::size_t n) override {
        return tty ? readconsole(buf, n) : readfile(buf, n);
    }

    // A key press from the console's input records: a character is handed
    // over a UTF-8 byte at a time, as typed text is. A key without a
    // character (an arrow, a function key) and an Alt chord are one key each,
    // never taken for a choice: Alt+1 is not 1. With Ctrl, Alt is AltGr, which
    // types characters of its own (@ and € on many keyboards).
    int key() override {
        if (keyhead < keybytes.size()) return static_cast<unsigned char>(keybytes[keyhead++]);
        keybytes.clear();
        keyhead = 0;
        for (;;) {
            INPUT_RECORD r;
            DWORD got = 0;
            if (!::ReadConsoleInputW(in, &r, 1, &got)) return end;  // the console is gone
            if (got == 0 || r.EventType != KEY_EVENT) continue;
            const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
            wchar_t ch = k.uChar.UnicodeChar;
            // A character made with Alt and the number pad comes with the
            // release of Alt; every other key with its press.
            bool composed = !k.bKeyDown && k.wVirtualKeyCode == VK_MENU && ch != 0;
            if (!k.bKeyDown && !composed) continue;
            if (!composed) {
                if (modifier(k.wVirtualKeyCode)) continue;
                if (ch == 0 || altchord(k.dwControlKeyState)) return 0x100 | (k.wVirtualScanCode & 0xFF);
            }
            // Where the console hands Ctrl-C over as a character rather
            // than to the control handler, it ends the program all the same.
            if (ch == 0x03) signals::interrupted();
            // Ctrl-Z ends input at a key prompt as it does on a line.
            if (ch == 0x1A) return end;
            // Half of a pair: the rest of the character is the next record.
            if (ch >= 0xD800 && ch <= 0xDBFF) {
                high = ch;
                continue;
            }
            wchar_t w[2] = {ch, 0};
            int units = 1;
            if (ch >= 0xDC00 && ch <= 0xDFFF) {
                if (!high) continue;  // a stray half: no character
                w[0] = high;
                w[1] = ch;
                units = 2;
            }
            high = 0;
            char b[8];
            int n = ::WideCharToMultiByte(CP_UTF8, 0, w, units, b, sizeof b, nullptr, nullptr);
            if (n <= 0) continue;
            keybytes.assign(b + 1, static_cast<std::size_t>(n - 1));
            return static_cast<unsigned char>(b[0]);
        }
    }

    void write(const char* buf, std::size_t n) override {
        while (n > 0) {
            DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), w = 0;
            if (!::WriteFile(out, buf, chunk, &w, nullptr) || w == 0)
                return;  // the screen is gone; nothing to tell it
            buf += w;
            n -= w;
        }
    }

    // A place beyond the window's last row or column is taken as that row
    // or column, as a terminal takes it: in a window of fewer than 25 rows
    // the menu's choice is on its last row.
    void moveto(int x, int y) override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (::GetConsoleScreenBufferInfo(out, &info)) {
            int right = info.srWindow.Right - info.srWindow.Left;
            int bottom = info.srWindow.Bottom - info.srWindow.Top;
            x = x < right ? x : right;
            y = (y < bottom ? y : bottom) + info.srWindow.Top;
        }
        COORD c = {static_cast<SHORT>(x), static_cast<SHORT>(y)};
        ::SetConsoleCursorPosition(out, c);
    }

    bool window(int& cols, int& rows) override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(out, &info)) return false;
        cols = info.srWindow.Right - info.srWindow.Left + 1;
        rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        return true;
    }

    void blank() override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(out, &info)) return;
        DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        COORD home = {0, 0};
        DWORD done;
        ::FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
        ::FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
        ::SetConsoleCursorPosition(out, home);
    }

    bool keyboard() const override { return tty; }
    bool screen() const override { return term; }

    void dropqueued() override {
        if (!tty) return;
        line.clear();
        linehead = 0;
        // A key just typed may still be on its way into the console's
        // buffer; a moment's wait lets it arrive, to be dropped with the rest.
        ::WaitForSingleObject(in, 1);
        ::FlushConsoleInputBuffer(in);
    }

private:
    std::size_t readfile(char* buf, std::size_t n) {
        DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), got = 0;
        // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: input
        // that fails has ended.
        if (!::ReadFile(in, buf, chunk, &got, nullptr)) return 0;
        return got;
    }

    // The console's line editing, in UTF-16, handed over in UTF-8: reading
    // bytes from the console does not give every character in UTF-8. A
    // typed line is read whole, however many reads it takes, and kept in
    // `line` until it is handed over: what the console still held of it
    // would otherwise outlive a discard, which clears only the console's
    // input records.
    std::size_t readconsole(char* buf, std::size_t n) {
        if (linehead == line.size() && !readline()) return 0;
        std::size_t k = line.size() - linehead < n ? line.size() - linehead : n;
        std::memcpy(buf, line.data() + linehead, k);
        linehead += k;
        return k;
    }

    // The next typed line into `line`, up to and with its end; false at the
    // end of input. A line cut off by the end of input is handed over as it
    // is, and the end comes with the next read.
    bool readline() {
        line.clear();
        linehead = 0;
        if (lineended) return false;
        std::wstring w;
        for (;;) {
            wchar_t chunk[1024];
            DWORD got = 0;
            ::SetLastError(0);
            BOOL ok = ::ReadConsoleW(in, chunk, 1024, &got, nullptr);
            DWORD error = ::GetLastError();
            // Ctrl-Z ends input only at the start of a line.
            unsigned first = w.empty() && got > 0 ? chunk[0] : 0;
            lineread r = outcome(ok != 0, got, first, error, ERROR_OPERATION_ABORTED);
            if (r == lineread::interrupted) signals::cutshort();
            if (r == lineread::ended) {
                lineended = true;
                break;
            }
            w.append(chunk, got);
            if (w.back() == L'\n') break;
        }
        if (w.empty()) return false;
        int b = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
        if (b <= 0) return false;
        line.resize(static_cast<std::size_t>(b));
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), line.data(), b,
                              nullptr, nullptr);
        return true;
    }

    // Shift, Ctrl, Alt, the Windows keys and the locks, pressed alone.
    static bool modifier(WORD vk) {
        return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_LWIN ||
               vk == VK_RWIN || vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL;
    }

    // Alt held, and no Ctrl with it.
    static bool altchord(DWORD state) {
        return (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) &&
               !(state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED));
    }

    HANDLE in, out;
    bool tty = false;
    bool term = false;
    std::string line;           // the typed line read last, in UTF-8
    std::size_t linehead = 0;   // what of it is handed over
    bool lineended = false;     // the end of input has been read
    std::string keybytes;       // the UTF-8 of the key read last
    std::size_t keyhead = 0;    // what of it is handed over
    wchar_t high = 0;           // the first half of a character in two units
};

}  // namespace

std::unique_ptr<backend> native() { return std::make_unique<windows>(); }

}  // namespace con
