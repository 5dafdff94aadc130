// The console on a POSIX terminal: termios for single keys, ANSI escape
// sequences for the cursor and the screen.
//
// The only sequences ever sent: ESC [ row ; col H (cursor to row, col, from
// 1) and ESC [ H ESC [ 2 J (cursor home, screen erased).
//
// The terminal stays in its own line-editing mode except while a key is
// awaited. Whatever ends the program, the terminal is left as it was found.

#include "console.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace con {

namespace {

// Shared with the signal handlers, so plain globals set before they run.
termios saved;                          // the terminal as it was found
termios keymode;                        // single keys, no echo, signals on
volatile std::sig_atomic_t inkeys = 0;  // keymode is in force
void (*volatile killhook)() = nullptr;

constexpr int fatal[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onkill(int sig) {
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (killhook) killhook();
    // End as killed by sig, so the caller sees why.
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered when this handler returns
}

void handle(int sig, void (*f)(int), int flags) {
    struct sigaction sa = {};
    sa.sa_handler = f;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

extern "C" void onstop(int) {
    int e = errno;
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(SIGTSTP);  // stopped here until continued
    handle(SIGTSTP, onstop, SA_RESTART);
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &keymode);
    errno = e;
}

bool ignored(int sig) {
    struct sigaction old;
    return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Key mode for as long as it lives.
class keys {
public:
    keys() {
        inkeys = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &keymode);
    }
    ~keys() {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        inkeys = 0;
    }
    keys(const keys&) = delete;
    keys& operator=(const keys&) = delete;
};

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
        for (int sig : fatal)
            if (!ignored(sig)) handle(sig, onkill, SA_RESETHAND);
        if (tty && !ignored(SIGTSTP)) handle(SIGTSTP, onstop, SA_RESTART);
    }

    ~posix() override {
        if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        inkeys = 0;
    }

    std::size_t read(char* buf, std::size_t n) override {
        for (;;) {
            ssize_t r = ::read(STDIN_FILENO, buf, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) return 0;  // input that fails has ended
        }
    }

    int key() override {
        unsigned char c;
        ssize_t r;
        {
            keys on;
            do r = ::read(STDIN_FILENO, &c, 1); while (r < 0 && errno == EINTR);
        }
        // Ctrl-D ends input at a key prompt as it does on a line.
        if (r <= 0 || c == saved.c_cc[VEOF]) return end;
        return c;
    }

    void write(const char* buf, std::size_t n) override {
        while (n > 0) {
            ssize_t w = ::write(STDOUT_FILENO, buf, n);
            if (w < 0 && errno == EINTR) continue;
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

private:
    bool tty = false;
    bool term = false;
};

}  // namespace

std::unique_ptr<backend> native() { return std::make_unique<posix>(); }

void atkill(void (*f)()) { killhook = f; }

}  // namespace con
