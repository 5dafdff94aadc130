// The console on a POSIX terminal: termios for single keys, ANSI escape
// sequences for the cursor and the screen.
//
// The only sequences ever sent: ESC [ row ; col H (cursor to row, col, from
// 1) and ESC [ H ESC [ 2 J (cursor home, screen erased).
//
// The terminal stays in its own line-editing mode except while a key is
// awaited. Whatever ends the program, the terminal is left as it was found:
// the signal handlers (signals_posix.cpp) put it back with putback().
//
// Standard input and output may be in non-blocking mode, set by the parent on
// an open file it shares with this process: reads and writes wait until the
// descriptor is ready instead, and the mode is left as it is.

#include "console.hpp"
#include "posixcalls.hpp"
#include "signals.hpp"
#include "signals_posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace con {

namespace {

// Shared with the signal handlers, so plain globals set before they run.
termios saved;                          // the terminal as it was found
termios keymode;                        // single keys, no echo, signals on
volatile std::sig_atomic_t inkeys = 0;  // keymode is in force

// The terminal's hooks for the signal handlers (signals.hpp).
void putback() {
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}
void takeback() {
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &keymode);
}

// Descriptors 0, 1 and 2, where closed, are opened on /dev/null: a file the
// program opens later would otherwise become its standard input or output.
bool openstandard() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int n;
        do n = ::open("/dev/null", O_RDWR); while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (n != fd) {  // not the lowest free one: cannot happen, but be sure
            int d = ::dup2(n, fd);
            ::close(n);
            if (d != fd) return false;
        }
    }
    return true;
}

// Key mode for as long as it lives, or from keynext() on.
class keys {
public:
    keys() { on(); }
    ~keys() {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        inkeys = 0;
    }
    keys(const keys&) = delete;
    keys& operator=(const keys&) = delete;

    // TCSANOW keeps the keys typed ahead, which TCSAFLUSH would drop.
    static void on() {
        inkeys = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &keymode);
    }
};

bool busy(int e) { return e == EINTR || e == EAGAIN || e == EWOULDBLOCK; }

// Waits until fd is ready for events (POLLIN or POLLOUT), with the signal
// mask set to mask for the wait alone, so that a signal it lets in ends the
// wait (EINTR) even when it came just before. ppoll where the system has it,
// else pselect, which swaps the mask in the same one step.
int waitready(int fd, short events, const sigset_t* mask) {
#if EMP_HAVE_PPOLL
    pollfd p{fd, events, 0};
    return ::ppoll(&p, 1, nullptr, mask);
#else
    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    FD_SET(fd, events & POLLIN ? &in : &out);
    return ::pselect(fd + 1, &in, &out, nullptr, nullptr, mask);
#endif
}

// Key c is the terminal's character `which` (VEOF, ...). A character that is
// switched off (stty eof undef) holds a value no key may match, a zero byte
// on many systems.
bool ischar(int which, unsigned char c) {
    cc_t set = saved.c_cc[which];
    return set != static_cast<cc_t>(_POSIX_VDISABLE) && c == set;
}

class posix final : public backend {
public:
    posix() {
        tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
        term = ::isatty(STDOUT_FILENO);
        if (tty) {
            keymode = saved;
            keymode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            keymode.c_cc[VMIN] = 1;
            keymode.c_cc[VTIME] = 0;
        }
        signals::catchall({putback, takeback, tty, term});
        ::sigprocmask(SIG_SETMASK, nullptr, &waitmask);
        signals::letinlost(waitmask);
    }

    ~posix() override {
        if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        inkeys = 0;
    }

    std::size_t read(char* buf, std::size_t n) override {
        for (;;) {
            await(STDIN_FILENO, POLLIN);
            ssize_t r = ::read(STDIN_FILENO, buf, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (!busy(errno)) return 0;  // input that fails has ended
        }
    }

    int key() override {
        unsigned char c;
        ssize_t r;
        {
            keys on;
            do {
                await(STDIN_FILENO, POLLIN);
                r = ::read(STDIN_FILENO, &c, 1);
            } while (r < 0 && busy(errno));
        }
        // Ctrl-D ends input at a key prompt as it does on a line.
        if (r <= 0 || ischar(VEOF, c)) return end;
        return c;
    }

    void write(const char* buf, std::size_t n) override {
        while (n > 0) {
            ssize_t w = ::write(STDOUT_FILENO, buf, n);
            if (w < 0 && busy(errno)) {
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (w <= 0) return;  // the screen is gone; nothing to tell it
            buf += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    void moveto(int x, int y) override {
        char seq[32];
        int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", y + 1, x + 1);
        write(seq, static_cast<std::size_t>(n));
    }

    void blank() override {
        static constexpr char seq[] = "\x1b[H\x1b[2J";
        write(seq, sizeof seq - 1);
    }

    // TIOCGWINSZ is not in POSIX.1-2008, but every terminal driver has it.
    bool window(int& cols, int& rows) override {
        winsize w = {};
        if (!term || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0) return false;
        cols = w.ws_col;
        rows = w.ws_row;
        return true;
    }

    bool ready() override {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, 0); while (r < 0 && errno == EINTR);
        return r > 0;
    }

    bool keyboard() const override { return tty; }
    bool screen() const override { return term; }
    void dropqueued() override {
        if (tty) ::tcflush(STDIN_FILENO, TCIFLUSH);
    }
    void keynext() override {
        if (tty) keys::on();
    }

private:
    // Until fd is ready for events, or shows an error that the call that
    // follows will meet. A stop and continue, or a resize, while it waits
    // shows the screen again first.
    void await(int fd, short events) {
        for (;;) {
            // Also a stop that came while no wait was on: its handler has
            // run already.
            if (signals::lost() && lost) lost();
            if (waitready(fd, events, &waitmask) >= 0 || errno != EINTR) return;
        }
    }

    bool tty = false;
    bool term = false;
    sigset_t waitmask;  // the signal mask while input is awaited
};

}  // namespace

std::unique_ptr<backend> native() {
    if (!openstandard()) return nullptr;
    return std::make_unique<posix>();
}

}  // namespace con
