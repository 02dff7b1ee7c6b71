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
    SwaySession(int width, int height) : width_(width), height_(height) {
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

    // The output's pixels now (grim, PPM).
    std::vector<std::uint8_t> screenshot() const {
        const std::string file = (dir_ / "shot.ppm").string();
        if (runCommand({"grim", "-t", "ppm", file}) != 0) return {};
        std::ifstream in(file, std::ios::binary);
        std::string magic;
        int width = 0, height = 0, max = 0;
        in >> magic >> width >> height >> max;
        in.get();
        if (magic != "P6" || width != width_ || height != height_) return {};
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
        in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
        return in ? pixels : std::vector<std::uint8_t>{};
    }
    std::array<int, 3> at(const std::vector<std::uint8_t>& shot, int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3;
        return {shot[i], shot[i + 1], shot[i + 2]};
    }

    pid_t pid() const { return sway_; }

private:
    static constexpr std::uint32_t kNobody = 65534;
    int width_, height_;
    fs::path dir_;
    fs::path display_;
    pid_t sway_ = 0;
};

} // namespace kelvra::testing
