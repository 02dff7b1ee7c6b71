// A private X server with a window manager for one test process: Xvfb picks a free display
// itself (-displayfd), openbox manages windows; both are stopped when the session ends.
#pragma once

#include "screen/x11_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to the programs started here, which is how they receive the DISPLAY value that
// XvfbSession sets.
extern char** environ;

namespace kelvra::testing {

// Starts `argv` with stdout/stderr sent to /dev/null unless `keepStdout`; returns its pid.
inline pid_t spawnProcess(const std::vector<std::string>& argv, int stdoutFd = -1, int stderrFd = -1) {
    // The pointers lead into the caller's strings, which stay alive through the call. The cast is
    // there because the spawn interface takes char* without const.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        // The duplicate does not inherit close-on-exec, so a log file opened with O_CLOEXEC still
        // reaches the child as its stdout.
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    // Looks the program up in PATH. The error comes back as the return value, not in errno, and
    // the file actions are released before it is turned into an exception.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Runs a command to its end; its exit status.
inline int runCommand(const std::vector<std::string>& argv) {
    // Waits without a time limit. A command ended by a signal gives -1, so a comparison with 0
    // catches that as well as a failing exit status.
    const pid_t pid = spawnProcess(argv);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stopProcess(pid_t pid) {
    // 0 stands for a process that was not started. It must not reach kill(), where 0 means the
    // whole process group of the caller and -1 nearly all processes.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Gives the process about two seconds (100 times 20 ms) to end by itself before SIGKILL.
    // waitpid() also reaps it, so no zombie is left.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// When the constructor returns, the server accepts connections and the window manager has been
// seen to manage a window. DISPLAY is set for the whole process, so a second session alive at the
// same time would take over new connections.
class XvfbSession {
public:
    explicit XvfbSession(const std::string& screenSize = "2560x1080x24") {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        // The pipe's write end is not close-on-exec: Xvfb inherits it.
        xvfb_ = spawnProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screenSize, "-nolisten",
                              "tcp", "+extension", "RANDR", "+extension", "Composite", "+extension", "DAMAGE",
                              "+extension", "XFIXES", "+extension", "MIT-SHM"});
        // Our copy of the write end has to be closed. Otherwise the read loop below would wait
        // forever if Xvfb died without reporting a number.
        close(fds[1]);
        std::string number;
        char ch = 0;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
        // Xvfb writes the bare number and a newline: "99" becomes ":99".
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        waitForServer();
        // openbox now and then fails to open a display that has only just come up: try again.
        const std::string log = "/tmp/kelvra-screen-openbox-" + std::to_string(getpid()) + ".log";
        // Up to three attempts. The log is truncated for each one, so the final error quotes the
        // last attempt.
        for (int attempt = 1;; ++attempt) {
            const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            openbox_ = spawnProcess({"openbox", "--sm-disable"}, logFd, logFd);
            if (logFd >= 0) close(logFd);
            try {
                waitForWindowManager(openbox_);
                break;
            } catch (const std::exception& e) {
                stopProcess(openbox_);
                openbox_ = 0;
                if (attempt < 3) continue;
                std::string detail;
                if (FILE* f = std::fopen(log.c_str(), "r")) {
                    char buffer[512];
                    while (std::fgets(buffer, sizeof buffer, f) != nullptr) detail += buffer;
                    std::fclose(f);
                }
                unlink(log.c_str());
                // The destructor does not run when a constructor throws, so the server has to be
                // stopped here.
                stopProcess(xvfb_);
                throw std::runtime_error(std::string(e.what()) + " on " + display_ + ": " + detail);
            }
        }
        unlink(log.c_str());
    }
    ~XvfbSession() {
        // The window manager goes first, while its server is still running.
        stopProcess(openbox_);
        stopProcess(xvfb_);
    }
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    const std::string& display() const { return display_; }
    pid_t serverPid() const { return xvfb_; }

private:
    static void waitForServer() {
        // Tries for about 30 seconds (600 times 50 ms). The probe connection closes again as soon
        // as one attempt succeeds.
        for (int i = 0; i < 600; ++i) {
            try {
                x11::Connection probe;
                return;
            } catch (const EnumerationError&) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("Xvfb did not accept connections");
    }

    // Ready means managing: a probe window of ours shows up in the window manager's client list.
    static void waitForWindowManager(pid_t wm) {
        // Kept in an optional so that the connection can be opened inside the try block and still
        // be used after it.
        std::optional<x11::Connection> connection;
        try {
            connection.emplace();
        } catch (const EnumerationError&) {
            throw std::runtime_error("cannot connect to Xvfb");
        }
        xcb_connection_t* c = connection->get();
        const xcb_screen_t* screen = connection->screen();
        const xcb_atom_t clientList = connection->atom("_NET_CLIENT_LIST");
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        bool mappedOnce = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Notices a window manager that has exited, so the caller can retry at once instead of
            // waiting out the 30 seconds.
            if (waitpid(wm, &status, WNOHANG) == wm) throw std::runtime_error("the window manager exited");
            if (!mappedOnce) {
                // Map only once a window manager holds the screen, so that it sees the map request.
                if (x11::hasWindowManager(*connection)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    xcb_map_window(c, probe);
                    xcb_flush(c);
                    mappedOnce = true;
                }
            } else {
                const auto list = x11::takeProperty(c, x11::requestProperty(c, screen->root, clientList, 1024));
                // The list may not exist yet or may lack the probe; in both cases the loop simply
                // polls again until the deadline.
                if (list && list->type == XCB_ATOM_WINDOW) {
                    const std::vector<std::uint32_t> ids = list->values32();
                    if (std::find(ids.begin(), ids.end(), probe) != ids.end()) {
                        xcb_destroy_window(c, probe);
                        xcb_flush(c);
                        // Uses the same deadline, so starting and letting go of the probe share
                        // the 30 seconds.
                        awaitUnmanaged(*connection, probe, deadline);
                        return;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the window manager did not start within 30 s");
    }

    // The probe's id comes back for the first window of the next connection (same client slot): until
    // the window manager has let go of the probe, it took that window for the probe (its size, its frame).
    static void awaitUnmanaged(x11::Connection& connection, xcb_window_t probe,
                               std::chrono::steady_clock::time_point deadline) {
        xcb_connection_t* c = connection.get();
        const xcb_atom_t clientList = connection.atom("_NET_CLIENT_LIST");
        while (std::chrono::steady_clock::now() < deadline) {
            const auto list = x11::takeProperty(c, x11::requestProperty(c, connection.root(), clientList, 1024));
            // A missing property counts as an empty list, so the probe is then taken as released.
            const std::vector<std::uint32_t> ids = list ? list->values32() : std::vector<std::uint32_t>{};
            if (std::find(ids.begin(), ids.end(), probe) == ids.end()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the window manager kept its probe window");
    }

    // 0 means not running; stopProcess() ignores it.
    pid_t xvfb_ = 0;
    pid_t openbox_ = 0;
    std::string display_;
};

} // namespace kelvra::testing
