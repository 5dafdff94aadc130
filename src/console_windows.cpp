// The console on Windows: the console API for the cursor, the screen and
// the code pages, the C runtime's _getch for single keys.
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

#include <windows.h>

#include <conio.h>

namespace con {

namespace {

// Shared with the control handler, which runs on a thread of its own, so
// plain globals set before it is installed.
UINT savedin = 0, savedout = 0;  // the code pages as found; 0: not changed
void (*volatile killhook)() = nullptr;

constexpr UINT utf8 = 65001;

void restorecp() {
    if (savedin) ::SetConsoleCP(savedin);
    if (savedout) ::SetConsoleOutputCP(savedout);
}

// Ends the program as Ctrl-C does: a Temp.dat being built is removed and
// the code pages are put back first. The status says the program was
// interrupted, never that it ended well.
[[noreturn]] void interrupted() {
    if (killhook) killhook();
    restorecp();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    for (;;) ::Sleep(INFINITE);
}

// Ctrl-C, Ctrl-Break, the console window closed, logoff or shutdown.
BOOL WINAPI oncontrol(DWORD) { interrupted(); }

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
        ::SetConsoleCtrlHandler(oncontrol, TRUE);
    }

    ~windows() override {
        ::SetConsoleCtrlHandler(oncontrol, FALSE);
        restorecp();
        savedin = savedout = 0;
    }

    windows(const windows&) = delete;
    windows& operator=(const windows&) = delete;

    std::size_t read(char* buf, std::size_t n) override {
        return tty ? readconsole(buf, n) : readfile(buf, n);
    }

    int key() override {
        int c = ::_getch() & 0xFF;
        // An extended key comes as 0 or 0xE0 and then a code of its own,
        // which must not be taken for a second key: Alt+N's code is '1'.
        if (c == 0 || c == 0xE0) return 0x100 | (::_getch() & 0xFF);
        // _getch reads with the console's processing off, so Ctrl-C comes
        // as a byte; it ends the program here as it does on a line.
        if (c == 0x03) interrupted();
        // Ctrl-Z ends input at a key prompt as it does on a line.
        if (c == 0x1A) return end;
        return c;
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

    void moveto(int x, int y) override {
        COORD c = {static_cast<SHORT>(x), static_cast<SHORT>(y)};
        ::SetConsoleCursorPosition(out, c);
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
    // bytes from the console does not give every character in UTF-8.
    std::size_t readconsole(char* buf, std::size_t n) {
        for (;;) {
            wchar_t w[1024];
            DWORD room = static_cast<DWORD>(n / 3 < 1024 ? n / 3 : 1024), got = 0;
            if (room == 0) return 0;
            std::size_t have = 0;
            if (pending) {
                w[have++] = pending;
                pending = 0;
            }
            if (!::ReadConsoleW(in, w + have, room - static_cast<DWORD>(have), &got, nullptr))
                return 0;
            have += got;
            if (got == 0 && have <= 1) return 0;
            // Ctrl-Z at the start of a line ends input, as on this console
            // everywhere.
            if (w[0] == 0x1A) return 0;
            // Half of a pair waits for its other half in the next read.
            if (have > 0 && w[have - 1] >= 0xD800 && w[have - 1] < 0xDC00) pending = w[--have];
            if (have == 0) continue;
            int b = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(have), buf,
                                          static_cast<int>(n), nullptr, nullptr);
            if (b > 0) return static_cast<std::size_t>(b);
            return 0;
        }
    }

    HANDLE in, out;
    bool tty = false;
    bool term = false;
    wchar_t pending = 0;  // the first half of a surrogate pair
};

}  // namespace

std::unique_ptr<backend> native() { return std::make_unique<windows>(); }

void atkill(void (*f)()) { killhook = f; }

}  // namespace con
