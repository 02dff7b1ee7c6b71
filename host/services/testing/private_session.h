// A private desktop session for one test process: a bash child runs a setup script (usually the
// project's scripts/lib/desktop-session.sh helpers), prints the variables clients need as KEY=VALUE
// lines followed by READY, and keeps everything running until the test closes its stdin. The
// variables are exported into the test process. Destruction stops the session.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KELVRA_SOURCE_ROOT
#error "KELVRA_SOURCE_ROOT must name the repository root"
#endif

namespace kelvra::testing {

class PrivateSession {
public:
    struct Setup {
        std::string script;                // runs after sourcing desktop-session.sh
        std::vector<std::string> exported; // the variables to take over
    };

    explicit PrivateSession(const Setup& setup) {
        const auto& exported = setup.exported;
        std::string script = "source '" KELVRA_SOURCE_ROOT "/scripts/lib/desktop-session.sh'\n" + setup.script + "\n";
        for (const auto& name : exported) {
            script += "echo \"" + name + "=${" + name + "-}\"\n";
        }
        script += "echo READY\nread -r _ || true\n";

        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        stdin_ = toChild[1];
        FILE* out = fdopen(fromChild[0], "r");
        char line[4096];
        bool ready = false;
        while (fgets(line, sizeof line, out)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text == "READY") {
                ready = true;
                break;
            }
            const auto eq = text.find('=');
            if (eq != std::string::npos) setenv(text.substr(0, eq).c_str(), text.substr(eq + 1).c_str(), 1);
        }
        fclose(out);
        if (!ready) {
            stop();
            throw std::runtime_error("the private session did not start");
        }
    }
    PrivateSession(const PrivateSession&) = delete;
    PrivateSession& operator=(const PrivateSession&) = delete;
    ~PrivateSession() { stop(); }

private:
    void stop() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
};

// Starts a session bus with no activatable services: nothing starts on it by itself, so a test
// decides exactly which services exist (no second keyring racing the one the test starts).
inline std::string bareBusScript() {
    return std::string("conf=\"$KELVRA_SESSION_DIR/bare-bus.conf\"\n"
                       "cat >\"$conf\" <<'XML'\n"
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                       "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow "
                       "own=\"*\"/></policy></busconfig>\n"
                       "XML\n"
                       "out=$(dbus-daemon --config-file=\"$conf\" --fork --print-address=1 --print-pid=1)\n"
                       "export DBUS_SESSION_BUS_ADDRESS=\"$(sed -n 1p <<<\"$out\")\"\n"
                       "KELVRA_SESSION_PIDS+=(\"$(sed -n 2p <<<\"$out\")\")") +
           "\n";
}

// A session bus with gnome-keyring's Secret Service on it, unlocked. The keyring gets a login collection (the default
// one, as on a desktop) by unlocking with an empty password line.
inline PrivateSession::Setup keyringSession() {
    return {
        bareBusScript() +
            "export XDG_DATA_HOME=\"$KELVRA_SESSION_DIR/data\" XDG_RUNTIME_DIR=\"$KELVRA_SESSION_DIR/run\"\n"
            "mkdir -p \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\"\n"
            "out=$(printf '\\n' | gnome-keyring-daemon --unlock --components=secrets 2>&1) || true\n"
            "pid=$(grep -o 'GNOME_KEYRING_PID=[0-9]*' <<<\"$out\" | cut -d= -f2) || true\n"
            "[[ -n \"$pid\" ]] && KELVRA_SESSION_PIDS+=(\"$pid\")\n"
            "for i in $(seq 1 300); do\n"
            "  dbus-send --session --print-reply --dest=org.freedesktop.secrets "
            "/org/freedesktop/secrets/collection/login "
            "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null "
            "| grep -q 'boolean false' && break\n"
            "  sleep 0.1\n"
            "done\n"
            "((i < 300)) || { echo \"private session: keyring did not start: $out\" >&2; exit 1; }",
        {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}};
}

// A session bus that has no Secret Service and cannot start one (no activatable services at all).
inline PrivateSession::Setup bareBusSession() { return {bareBusScript(), {"DBUS_SESSION_BUS_ADDRESS"}}; }

} // namespace kelvra::testing
