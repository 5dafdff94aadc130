// The console on a POSIX terminal: termios for single keys, ANSI escape
// sequences for the cursor and the screen.
//
// The only sequences ever sent: ESC [ row ; col H (cursor to row, col, from
// 1) and ESC [ H ESC [ 2 J (cursor home, screen erased).
//
// The terminal stays in its own line-editing mode except while a key is
// awaited. Whatever ends the program, the terminal is left as it was found.
//
// Standard input and output may be in non-blocking mode, set by the parent on
// an open file it shares with this process: reads and writes wait until the
// descriptor is ready instead, and the mode is left as it is.

#include "console.hpp"
#include "posixcalls.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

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
volatile std::sig_atomic_t gone = 0;    // continued or resized since looked at
void (*volatile killhook)() = nullptr;

// The signals whose default action ends the process, short of the crashes
// below; the real-time ones are added at run time (rtfirst()).
constexpr int ending[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Faults of the program itself. Whatever handled them before (a sanitizer's
// report, say) still does, after the terminal and Temp.dat are seen to.
constexpr int crashes[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction before[std::size(crashes)];

// The real-time signals end the process by default too. Where the system
// names no range for them, every number past the signals it names that it
// accepts is taken for one (none on macOS).
#if EMP_HAVE_SIGRTMIN
int rtfirst() { return SIGRTMIN; }
int rtlast() { return SIGRTMAX; }
#else
// The other signals a system may name: those that end nothing by default
// (SIGIO on macOS and the BSDs), cannot be caught, are ignored below
// (SIGXFSZ), or belong to the thread library.
constexpr int others[] = {
    SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH, SIGXFSZ,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGINFO
    SIGINFO,
#endif
#ifdef SIGTHR
    SIGTHR,
#endif
#ifdef SIGLIBRT
    SIGLIBRT,
#endif
};

constexpr int highest(const auto& sigs, int above) {
    for (int sig : sigs) above = sig > above ? sig : above;
    return above;
}

int rtfirst() { return highest(others, highest(ending, highest(crashes, 0))) + 1; }
// No system this builds for numbers its signals past 128; numbers it does
// not have, sigaction refuses.
int rtlast() { return 128; }
#endif

void putback() {
    int e = errno;
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (killhook) killhook();
    errno = e;
}

extern "C" void onkill(int sig) {
    putback();
    // End as killed by sig, so the caller sees why. Every handled signal is
    // blocked here, so this one is delivered when the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

extern "C" void oncrash(int sig, siginfo_t* info, void* ctx) {
    putback();
    for (std::size_t i = 0; i < std::size(crashes); ++i) {
        if (crashes[i] != sig) continue;
        const struct sigaction& old = before[i];
        ::sigaction(sig, &old, nullptr);
        if (old.sa_flags & SA_SIGINFO) {
            old.sa_sigaction(sig, info, ctx);
        } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            old.sa_handler(sig);
        } else {
            // Sent by a kill, it would not come again: raise it. A fault
            // comes again anyway when the instruction is retried.
            ::raise(sig);
        }
        return;
    }
}

void handle(int sig, void (*f)(int), int flags) {
    struct sigaction sa = {};
    sa.sa_handler = f;
    sa.sa_flags = flags;
    sigfillset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

extern "C" void onstop(int) {
    int e = errno;
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    sigaddset(&s, SIGCONT);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(SIGTSTP);  // stopped here until continued
    handle(SIGTSTP, onstop, SA_RESTART);
    if (inkeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &keymode);
    errno = e;
}

// Continued or resized: the next wait for input shows the screen again.
extern "C" void onlost(int) { gone = 1; }

bool ignored(int sig) {
    struct sigaction old;
    return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Descriptors 0, 1 and 2, where closed, are opened on /dev/null: a file the
// program opens later would otherwise become its standard input or output.
bool standard() {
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

void catchall() {
    for (int sig : ending)
        if (!ignored(sig)) handle(sig, onkill, SA_RESETHAND);
    for (int sig = rtfirst(); sig <= rtlast(); ++sig)
        if (!ignored(sig)) handle(sig, onkill, SA_RESETHAND);
    for (std::size_t i = 0; i < std::size(crashes); ++i) {
        int sig = crashes[i];
        if (::sigaction(sig, nullptr, &before[i]) < 0 || before[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_sigaction = oncrash;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigfillset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
    // A write past the file-size limit then fails with EFBIG, and is
    // reported as every failed write is.
    ::signal(SIGXFSZ, SIG_IGN);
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
bool is(int which, unsigned char c) {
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
        catchall();
        if (tty && !ignored(SIGTSTP)) handle(SIGTSTP, onstop, SA_RESTART);
        // Continuing and resizing are blocked except while input is awaited,
        // so a wait never misses one that came just before it.
        sigprocmask(SIG_SETMASK, nullptr, &waitmask);
        if (term) {
            handle(SIGCONT, onlost, 0);
            handle(SIGWINCH, onlost, 0);
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGCONT);
            sigaddset(&s, SIGWINCH);
            ::sigprocmask(SIG_BLOCK, &s, nullptr);
            sigdelset(&waitmask, SIGCONT);
            sigdelset(&waitmask, SIGWINCH);
        }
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
        if (r <= 0 || is(VEOF, c)) return end;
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
            if (gone) {
                gone = 0;
                if (lost) lost();
            }
            if (waitready(fd, events, &waitmask) >= 0 || errno != EINTR) return;
        }
    }

    bool tty = false;
    bool term = false;
    sigset_t waitmask;  // the signal mask while input is awaited
};

}  // namespace

std::unique_ptr<backend> native() {
    if (!standard()) return nullptr;
    return std::make_unique<posix>();
}

void atkill(void (*f)()) { killhook = f; }

}  // namespace con
