// A headless sway of a test's (or benchmark's) own, for the ink overlays on Wayland. sway refuses
// to run as root: as root it runs as an unprivileged user, whose sockets a root client still reaches.
#pragma once

#include "screen/tests/xvfb_session.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A headless sway (pixman renderer, one output of the given size) in a private runtime directory; this
// process's environment names its display and IPC socket while it runs.
class SwaySession {
public:
    SwaySession(int width, int height) {
        // Under /tmp, not $TMPDIR: the unprivileged user must reach it (a test session's own
        // temporary directory is private to root).
        std::string pattern = "/tmp/kelvra-sway-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        const fs::path run = dir_ / "run";
        fs::create_directory(run);
        std::ofstream(dir_ / "sway.conf") << "xwayland disable\n"
                                          << "output HEADLESS-1 resolution " << width << "x" << height
                                          << " position 0 0 bg #336699 solid_color\n"
                                          << "default_border none\ndefault_floating_border none\n"
                                          << "focus_follows_mouse no\n";
        chmod(dir_.c_str(), 0755);
        chmod(run.c_str(), 0700);
        const bool root = geteuid() == 0;
        if (root && (chown(dir_.c_str(), kNobody, kNobody) != 0 || chown(run.c_str(), kNobody, kNobody) != 0))
            throw std::runtime_error("chown");
        std::vector<std::string> argv;
        if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string& a : std::vector<std::string>{
                 "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_.string(),
                 "XDG_RUNTIME_DIR=" + run.string(), "SWAYSOCK=" + (run / "sway-ipc.sock").string(),
                 "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                 "WLR_HEADLESS_OUTPUTS=1", "sway", "-c", (dir_ / "sway.conf").string()})
            argv.push_back(a);
        const std::string log = (dir_ / "sway.log").string();
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        sway_ = spawnProcess(argv, logFd, logFd);
        if (logFd >= 0) close(logFd);
        // The Wayland socket appears once sway is up; its IPC socket a moment later.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(run)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) display_ = entry.path();
            }
            if (!display_.empty() && fs::exists(run / "sway-ipc.sock")) break;
            std::this_thread::sleep_for(20ms);
        }
        if (display_.empty()) {
            stopProcess(sway_);
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            throw std::runtime_error("sway did not start: " + text.str());
        }
        // A root client reaches the unprivileged user's sockets by their paths.
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
        setenv("SWAYSOCK", (run / "sway-ipc.sock").c_str(), 1);
    }
    ~SwaySession() {
        stopProcess(sway_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // One command list to sway; its exit status.
    int command(const std::string& commands) const { return runCommand({"swaymsg", "--", commands}); }

    // What the outputs show now (grim, PPM): the whole layout, row by row.
    struct Shot {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
        bool empty() const { return rgb.empty(); }
        std::array<int, 3> at(int x, int y) const {
            if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
            return {rgb[i], rgb[i + 1], rgb[i + 2]};
        }
    };
    Shot screenshot() const {
        const std::string file = (dir_ / "shot.ppm").string();
        if (runCommand({"grim", "-t", "ppm", file}) != 0) return {};
        std::ifstream in(file, std::ios::binary);
        std::string magic;
        Shot shot;
        int max = 0;
        in >> magic >> shot.width >> shot.height >> max;
        in.get();
        if (magic != "P6" || shot.width <= 0 || shot.height <= 0 || max != 255) return {};
        shot.rgb.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3);
        in.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
        if (!in) return {};
        return shot;
    }

    pid_t pid() const { return sway_; }

private:
    static constexpr std::uint32_t kNobody = 65534;
    fs::path dir_;
    fs::path display_;
    pid_t sway_ = 0;
};

} // namespace kelvra::testing
