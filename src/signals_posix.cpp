// The program's signal handlers on POSIX: a signal that ends the program
// ends it with the terminal put back, as killed by that signal, so the
// caller sees why; a crash goes on to whatever handled it before; a stop
// from the keyboard puts the terminal back for the shell and takes it again
// when continued; a continue or a resize is noted, for the screen to be
// drawn again.
#include "signals.hpp"
#include "signals_posix.hpp"
#include "posixcalls.hpp"

#include <cerrno>
#include <csignal>
#include <iterator>

namespace signals {

namespace {

// Shared with the handlers, so plain globals set before they run.
hook putbackhook = nullptr;
hook takebackhook = nullptr;
void (*volatile killhook)() = nullptr;
volatile std::sig_atomic_t gone = 0;  // continued or resized since looked at
bool watched = false;                 // the lost screen's signals are handled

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
struct sigaction crashedbefore[std::size(crashes)];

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

void cleanup() {
    int e = errno;
    if (putbackhook) putbackhook();
    if (killhook) killhook();
    errno = e;
}

extern "C" void onkill(int sig) {
    cleanup();
    // End as killed by sig, so the caller sees why. Every handled signal is
    // blocked here, so this one is delivered when the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

extern "C" void oncrash(int sig, siginfo_t* info, void* ctx) {
    cleanup();
    for (std::size_t i = 0; i < std::size(crashes); ++i) {
        if (crashes[i] != sig) continue;
        const struct sigaction& old = crashedbefore[i];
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
    if (putbackhook) putbackhook();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    sigaddset(&s, SIGCONT);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(SIGTSTP);  // stopped here until continued
    handle(SIGTSTP, onstop, SA_RESTART);
    if (takebackhook) takebackhook();
    errno = e;
}

// Continued or resized: the next wait for input shows the screen again.
extern "C" void onlost(int) { gone = 1; }

bool ignored(int sig) {
    struct sigaction old;
    return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void catchending() {
    for (int sig : ending)
        if (!ignored(sig)) handle(sig, onkill, SA_RESETHAND);
    for (int sig = rtfirst(); sig <= rtlast(); ++sig)
        if (!ignored(sig)) handle(sig, onkill, SA_RESETHAND);
    for (std::size_t i = 0; i < std::size(crashes); ++i) {
        int sig = crashes[i];
        struct sigaction& old = crashedbefore[i];
        if (::sigaction(sig, nullptr, &old) < 0 || old.sa_handler == SIG_IGN) continue;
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

}  // namespace

void catchall(const terminal& t) {
    putbackhook = t.putback;
    takebackhook = t.takeback;
    catchending();
    if (t.stops && !ignored(SIGTSTP)) handle(SIGTSTP, onstop, SA_RESTART);
    // Continuing and resizing are blocked except while input is awaited,
    // so a wait never misses one that came just before it.
    if (t.screen) {
        handle(SIGCONT, onlost, 0);
        handle(SIGWINCH, onlost, 0);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCONT);
        sigaddset(&s, SIGWINCH);
        ::sigprocmask(SIG_BLOCK, &s, nullptr);
        watched = true;
    }
}

void atkill(hook f) { killhook = f; }

bool lost() {
    if (!gone) return false;
    gone = 0;
    return true;
}

void letinlost(sigset_t& mask) {
    if (!watched) return;
    sigdelset(&mask, SIGCONT);
    sigdelset(&mask, SIGWINCH);
}

}  // namespace signals
