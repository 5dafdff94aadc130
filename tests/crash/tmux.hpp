// A real terminal for the program: a tmux session of 80 by 25 on its own
// server socket, read back as the screen shows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

namespace crash {

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; its standard output.
inline std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class terminal {
public:
    terminal(const std::string& dir, const std::string& command) {
        static std::atomic<int> made{0};
        sock = "emp-crash-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        tmux("-f /dev/null new-session -d -s t -x 80 -y 25 -c " + quote(dir) + " " + quote(command));
        tmux("set-option -t t remain-on-exit on");
    }
    ~terminal() { tmux("kill-server"); }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    std::string screen() { return tmux("capture-pane -p -t t"); }
    // tmux key names, such as C-c or Enter.
    void keys(const std::string& names) { tmux("send-keys -t t " + names); }
    void type(const std::string& text) { tmux("send-keys -t t -l " + quote(text)); }

    // Polls the screen until it shows text. The screen as read back has no
    // blanks at the ends of its lines, so neither does text.
    bool waitfor(std::string text, int ms = 10000) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::string tmux(const std::string& args) { return sh("tmux -L " + sock + " " + args + " 2>/dev/null"); }
    std::string sock;
};

// Polls until a file exists, for a command that writes it last.
inline bool appears(const std::string& path, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace crash
