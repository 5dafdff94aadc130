// Drives a program in a real terminal: a tmux pane of 80 by 25, on a tmux
// server of its own, so tests can run side by side.
//
// The program runs in a given directory under a small shell script that
// records the terminal's settings (stty -g) before and after it, and its exit
// status, into files next to that directory, then keeps the pane open so that
// the last screen can still be read. Or the pane runs a shell command as it
// is, such as an interactive shell for the test to type commands into.
//
// Every wait polls for what is expected until a timeout, and on failure
// reports the screen and what was awaited. After one wait has failed, later
// ones fail at once: the first report is the one that tells, and a broken
// session costs one timeout, not one for every step left.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run.hpp"
#include "tempdir.hpp"
#include "wine.hpp"

namespace testing_support {

// What the pane shows: every row, without trailing blanks, and the cursor.
struct screen {
    std::vector<std::string> rows;
    int x = -1, y = -1;

    std::string row(int r) const {
        return r >= 0 && static_cast<std::size_t>(r) < rows.size() ? rows[r] : std::string();
    }
    // Rows listed are expected as given, every other row blank.
    bool is(const std::vector<std::pair<int, std::string>>& want) const {
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            std::string expect;
            for (const auto& [wr, text] : want)
                if (wr == r) expect = text;
            if (row(r) != expect) return false;
        }
        return true;
    }
    bool contains(std::string_view s) const {
        for (const std::string& r : rows)
            if (r.find(s) != std::string::npos) return true;
        return false;
    }
    // The rows one a line, as the terminal would print them.
    std::string text() const {
        std::string t;
        for (std::size_t r = 0; r < rows.size(); ++r) t += (r ? "\n" : "") + rows[r];
        return t;
    }
    std::string dump() const {
        std::ostringstream o;
        o << "cursor at column " << x << ", row " << y << "\n";
        for (std::size_t r = 0; r < rows.size(); ++r)
            o << (r < 10 ? " " : "") << r << "|" << rows[r] << "\n";
        return o.str();
    }
};

// n blanks, then text: a row with text starting at column n.
inline std::string at(int n, std::string_view text) {
    return std::string(static_cast<std::size_t>(n), ' ') + std::string(text);
}

inline std::string shquote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

class tmux {
public:
    static constexpr int cols = 80, rows = 25;

    // Starts program in dir, a directory that must exist. The files of the
    // driver live in a sibling directory, dir's name plus ".ctl".
    tmux(const std::string& program, const std::filesystem::path& dir)
        : ctl(dir.string() + ".ctl") {
        configure(false);
        std::string c = shquote(ctl.string());
        // Ctrl-C and Ctrl-\ reach the whole foreground process group: the
        // shell lives through them, and a core file is never left.
        std::string script =
            "trap : INT QUIT\n"
            "ulimit -c 0\n"
            "cd " + shquote(dir.string()) + " || exit 1\n"
            "stty -g > " + c + "/before\n"
            "sh -c 'echo $$ > \"$1\"; exec \"$2\"' sh " + c + "/pid " + shquote(program) + "\n"
            "echo $? > " + c + "/status.new\n" +
            // Wine's console host, a process of its own, puts the terminal
            // back as it goes, which may be a moment after the program has
            // ended: there the settings are read until they are back, for
            // two seconds at most. The program's own build has no such wait.
            (underwine ? std::string("i=0; while [ $i -lt 20 ] && [ \"$(stty -g)\" != \"$(cat ") + c +
                             "/before)\" ]; do sleep 0.1; i=$((i+1)); done\n"
                       : std::string()) +
            "stty -g > " + c + "/after\n"
            "mv " + c + "/status.new " + c + "/status\n"
            "exec sleep 600\n";
        if (!open(script)) return;
        // The file is there before its line is.
        std::string line;
        if (!pollfor([&] { return (line = slurp(ctl / "pid")).ends_with('\n'); })) {
            ADD_FAILURE() << "the program did not start";
            broken = true;
        } else {
            pid = std::stoi(line);
        }
    }

    // Runs command, a line for /bin/sh, as the pane itself in dir: nothing
    // records the terminal's settings or the exit status, and signal(),
    // keywait() and status() do not apply. The pane stays when the command
    // ends, so that its last screen can still be read.
    struct shell_t {};
    static constexpr shell_t shell{};
    tmux(shell_t, const std::string& command, const std::filesystem::path& dir)
        : ctl(dir.string() + ".ctl") {
        configure(true);
        open("cd " + shquote(dir.string()) + " || exit 1\nexec " + command);
    }

    ~tmux() {
        std::string out;
        if (started) cmd({"kill-server"}, out);
        // The server leaves its socket behind.
        if (!socket.empty()) ::unlink(socket.c_str());
        std::error_code ec;
        std::filesystem::remove_all(ctl, ec);
    }

    tmux(const tmux&) = delete;
    tmux& operator=(const tmux&) = delete;

    // Text typed as it is.
    void type(const std::string& text) { send({"-l", text}); }
    // Named keys: "Enter", "BSpace", "C-c", ...
    void keys(const std::vector<std::string>& names) { send(names); }
    // Several steps in one go, so the terminal gets them as one burst.
    // Each step is a send-keys argument list.
    void burst(const std::vector<std::vector<std::string>>& steps) {
        std::vector<std::string> a;
        for (const auto& s : steps) {
            if (!a.empty()) a.push_back(";");
            a.push_back("send-keys");
            a.push_back("-t");
            a.push_back("emp");
            a.insert(a.end(), s.begin(), s.end());
        }
        mark();
        std::string out;
        if (!cmd(a, out)) ADD_FAILURE() << "tmux send-keys failed: " << out;
    }

    screen now() {
        screen s;
        std::string out;
        if (!cmd({"capture-pane", "-p", "-t", "emp", ";", "display-message", "-p", "-t", "emp",
                  "#{cursor_x},#{cursor_y}"},
                 out))
            return s;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) s.rows.push_back(line);
        if (s.rows.empty()) return s;
        std::string c = s.rows.back();
        s.rows.pop_back();
        auto comma = c.find(',');
        if (comma != std::string::npos) {
            s.x = std::stoi(c.substr(0, comma));
            s.y = std::stoi(c.substr(comma + 1));
        }
        for (std::string& r : s.rows) r.erase(r.find_last_not_of(' ') + 1);
        return s;
    }

    // A wait for what the program does, longer under Wine: there a start,
    // a screen update or an exit goes through the Wine server, which other
    // Wine programs running at once (the stress tests) can hold up for
    // seconds.
    static std::chrono::milliseconds patient(std::chrono::milliseconds timeout) {
        return underwine ? 3 * timeout : timeout;
    }

    // Polls the screen until pred holds; on failure reports the screen and
    // what was expected.
    template <class Pred>
    bool waitfor(Pred pred, const std::string& expected, std::chrono::milliseconds timeout = 10s) {
        if (broken) return false;
        timeout = patient(timeout);
        screen last;
        bool ok = pollfor([&] { return pred(last = now()); }, timeout);
        if (!ok) ADD_FAILURE() << "expected " << expected << ", the screen shows\n" << last.dump();
        broken = !ok;
        return ok;
    }

    // The screen is exactly want (other rows blank) with the cursor at x, y.
    bool waitscreen(const std::vector<std::pair<int, std::string>>& want, int x, int y) {
        std::ostringstream o;
        o << "cursor at column " << x << ", row " << y << " and only these rows:\n";
        for (const auto& [r, t] : want) o << (r < 10 ? " " : "") << r << "|" << t << "\n";
        return waitfor([&](const screen& s) { return s.x == x && s.y == y && s.is(want); },
                       o.str());
    }

    // Lines moved into the history so far: it grows when a screen with
    // text on it is cleared.
    long scrolled() {
        std::string out;
        if (!cmd({"display-message", "-p", "-t", "emp", "#{history_size}"}, out)) return -1;
        return std::stol(out);
    }

    // Waits until the screen has been cleared since `scrolled()` was since.
    // Wine's console draws a clear as cursor moves and erased lines, which
    // leave the history as it was: there the wait is for the program to
    // have taken the key, and the screen that follows tells the clear by
    // what it shows.
    bool waitcleared(long since) {
        if (broken) return false;
        bool ok = pollfor([&] { return underwine ? taken() : scrolled() > since; });
        if (!ok) ADD_FAILURE() << "expected the screen to be cleared; it shows\n" << now().dump();
        broken = !ok;
        return ok;
    }

    // Waits for text on one row. Rows are read without their trailing
    // blanks, so text is looked for without its own.
    bool waittext(std::string text) {
        text.erase(text.find_last_not_of(' ') + 1);
        return waitfor([&](const screen& s) { return s.contains(text); }, "\"" + text + "\"");
    }

    // Waits until the program has taken what was sent last and is waiting
    // for a single key: it is blocked reading the terminal, and the terminal
    // is in its single-key mode. A key sent before then could be dropped
    // with the typed-ahead input, or echoed by the terminal itself.
    bool keywait(std::chrono::milliseconds timeout = 10s) {
        return waitstate([&] { return blockedonkeys(); }, "waiting for a key", timeout);
    }

    // Waits until the program has taken what was sent last and waits for
    // more typed input: nothing is queued in the terminal, and it is
    // blocked reading it.
    bool linewait(std::chrono::milliseconds timeout = 10s) {
        return waitstate([&] { return blockedonlines(); }, "waiting for typed input", timeout);
    }

    // Every line the pane has shown, its history first, without trailing
    // blanks.
    std::vector<std::string> history() {
        std::string out;
        std::vector<std::string> rows;
        if (!cmd({"capture-pane", "-p", "-S", "-", "-t", "emp"}, out)) return rows;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            line.erase(line.find_last_not_of(' ') + 1);
            rows.push_back(line);
        }
        return rows;
    }

    // The pane's new size; the program is told as a terminal tells it.
    bool resize(int x, int y) {
        std::string out;
        bool ok = cmd({"resize-window", "-t", "emp", "-x", std::to_string(x), "-y", std::to_string(y)}, out);
        if (!ok) ADD_FAILURE() << "tmux resize-window failed: " << out;
        return ok;
    }

    // The terminal is in a single-key mode: no line editing, no echo.
    bool keymode() const {
        int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        termios tio{};
        bool got = ::tcgetattr(fd, &tio) == 0;
        ::close(fd);
        return got && !(tio.c_lflag & (ICANON | ECHO));
    }

    // Sends sig to the program itself, not to the shell around it.
    void signal(int sig) {
        if (pid > 0) ::kill(pid, sig);
    }

    bool exited() const { return std::filesystem::exists(ctl / "status"); }

    // The exit status as the shell gives it (128 + n for signal n), or -1
    // when the program did not end in time.
    int status(std::chrono::milliseconds timeout = 10s) {
        if (!pollfor([&] { return exited(); }, broken ? 0ms : patient(timeout))) {
            if (!broken)
                ADD_FAILURE() << "the program did not end; the screen shows\n" << now().dump();
            broken = true;
            return -1;
        }
        return std::stoi(slurp(ctl / "status"));
    }

    std::string sttybefore() const { return slurp(ctl / "before"); }
    std::string sttyafter() const { return slurp(ctl / "after"); }

    int pid = -1;

private:
    void configure(bool remain) {
        static std::atomic<int> counter{0};
        sock = "emp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::filesystem::create_directories(ctl);
        std::ofstream conf(ctl / "tmux.conf");
        conf << "set -g status off\n"
                "set -g default-terminal screen\n"
                // A full clear moves what was on the screen into the
                // history, which is how a clear can be told apart from
                // text that was left standing.
                "set -g history-limit 100000\n"
                "set -g scroll-on-clear on\n"
             << "set -g remain-on-exit " << (remain ? "on" : "off") << "\n";
    }

    // Starts the session with script as its pane's shell script.
    bool open(const std::string& script) {
        std::string out;
        if (!cmd({"-f", (ctl / "tmux.conf").string(), "new-session", "-d", "-s", "emp", "-x",
                  std::to_string(cols), "-y", std::to_string(rows), "/bin/sh", "-c", script},
                 out)) {
            ADD_FAILURE() << "tmux new-session failed: " << out;
            return false;
        }
        started = true;
        cmd({"display-message", "-p", "-t", "emp", "#{pane_tty} #{socket_path}"}, out);
        out = out.substr(0, out.find('\n'));
        tty = out.substr(0, out.find(' '));
        socket = out.substr(out.find(' ') + 1);
        return true;
    }

    bool cmd(std::vector<std::string> args, std::string& out) {
        std::vector<std::string> argv = {"/usr/bin/env", "tmux", "-L", sock};
        argv.insert(argv.end(), args.begin(), args.end());
        // No terminal of our own is needed: the server gives the pane its own.
        launch how;
        how.env = {"TERM=screen", "TMUX", "TMUX_PANE"};
        outcome r = run(argv, "", how);
        out = r.out + r.err;
        return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    }

    void send(const std::vector<std::string>& args) { burst({args}); }

    // Notes how much the program has read so far, before more is sent.
    void mark() {
        sent = readchars();
        settled = {};
    }

    // The program has read since the last send: under Wine that counts the
    // replies of Wine's server, which the program waits on for keys.
    bool taken() const { return sent < 0 || readchars() > sent; }

    // Polls until the program has taken what was sent and blocked holds; on
    // failure reports what it is not doing, and the screen.
    template <class Blocked>
    bool waitstate(Blocked blocked, const char* doing, std::chrono::milliseconds timeout) {
        if (broken) return false;
        bool ok = pollfor([&] { return taken() && blocked(); }, timeout);
        if (!ok) ADD_FAILURE() << "the program is not " << doing << "; the screen shows\n" << now().dump();
        broken = !ok;
        return ok;
    }

    // The bytes the program has read so far; -1 when that cannot be seen
    // (it takes the right to trace the program, which a user who is not
    // root may lack: the program is the tmux server's child, not ours).
    long long readchars() const {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        long long v;
        while (io >> key >> v)
            if (key == "rchar:") return v;
        return -1;
    }

    bool blockedonkeys() {
        if (underwine) return settledscreen();
        int t = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (t < 0) return false;
        termios tio{};
        int queued = -1;
        bool got = ::tcgetattr(t, &tio) == 0 && ::ioctl(t, FIONREAD, &queued) == 0;
        ::close(t);
        if (!got || (tio.c_lflag & ICANON)) return false;
        // What was sent has been taken.
        if (readchars() < 0 && queued != 0) return false;
        return readingterminal();
    }

    // The program is blocked reading the terminal. "<nr> <arg1> ..." while
    // in a system call: a read of descriptor 0, or the wait for it to be
    // readable (whose first argument is the table of descriptors, not one of
    // them; ppoll, or pselect in a build without ppoll). Without that view:
    // asleep, which is the wait for input once nothing is queued.
    bool readingterminal() const {
        std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
        std::string nr, fd;
        if (sc >> nr >> fd)
            return nr != "running" && (fd == "0x0" || nr == std::to_string(SYS_ppoll) ||
                                       nr == std::to_string(SYS_pselect6));
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(st)), {});
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 3, ") S") == 0;
    }

    bool blockedonlines() {
        if (underwine) return settledscreen();
        int t = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (t < 0) return false;
        termios tio{};
        int queued = -1;
        bool got = ::tcgetattr(t, &tio) == 0 && ::ioctl(t, FIONREAD, &queued) == 0;
        ::close(t);
        // Text typed before the terminal is back in line mode is not echoed.
        if (!got || !(tio.c_lflag & ICANON) || queued != 0) return false;
        return readingterminal();
    }

    // Under Wine the program waits on a pipe to Wine's server, not on the
    // terminal, and the terminal stays in Wine's own raw mode throughout.
    // What shows the wait for a key there is a program asleep with the
    // screen and cursor unchanged for a while: the prompt is written only
    // after typed-ahead input has been dropped, and nothing more is drawn
    // until a key comes.
    bool settledscreen() {
        using clock = std::chrono::steady_clock;
        screen s = now();
        auto t = clock::now();
        if (settled.rows != s.rows || settled.x != s.x || settled.y != s.y) {
            settled = s;
            settledsince = t;
            return false;
        }
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(st)), {});
        auto close = stat.rfind(')');
        bool asleep = close != std::string::npos && stat.compare(close, 3, ") S") == 0;
        return asleep && t - settledsince >= std::chrono::milliseconds(60);
    }

    std::filesystem::path ctl;
    std::string sock, tty, socket;
    bool started = false;
    bool broken = false;
    long long sent = -1;
    screen settled;
    std::chrono::steady_clock::time_point settledsince;
};

}  // namespace testing_support
