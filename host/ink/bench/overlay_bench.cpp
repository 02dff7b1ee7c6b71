// The overlay's whole redraw (a benchmark, not a test): the rasteriser's picture and the X11
// window's `present`, on an own 3840×2160 Xvfb (+ openbox), without and with a compositing manager
// (xcompmgr), over a grey window that covers the screen (or, with --bare-root, over the root window
// alone). Pictures alternate between two drawings a few pixels apart, as live ink changes. Prints
// per redraw: the painting thread's CPU for rasterising and for presenting, the wall time of
// presenting (it waits for the server to have handled every request), and the X server's CPU.
// Usage: kelvra_ink_overlay_bench [redraws] [--bare-root]   (10 redraws unless told)
#include "ink/bench/raster_figures.h"
#include "ink/ink_overlay_linux.h"
#include "screen/tests/xvfb_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelvra;

namespace {

// Waits up to 5 s for a compositing manager to own _NET_WM_CM_S0.
bool compositorRunning() {
    x11::Connection x;
    const xcb_atom_t selection = x.atom("_NET_WM_CM_S0");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        x11::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(x.get(), xcb_get_selection_owner(x.get(), selection), nullptr));
        if (owner && owner->owner != XCB_WINDOW_NONE) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Case {
    const char* name;
    std::vector<InkStroke> a, b;
};

void measure(const Case& c, pid_t server, int redraws) {
    constexpr int kWidth = 3840, kHeight = 2160;
    auto platform = makeX11InkOverlays();
    auto window = platform->create({0, 0, kWidth, kHeight});
    if (!window) {
        std::printf("%s: no overlay window\n", c.name);
        return;
    }
    InkRasteriser rasteriser;
    std::vector<double> paintCpu, presentCpu, presentWall, serverCpu, total;
    double firstPaint = 0, firstPresent = 0;
    for (int i = 0; i <= redraws; ++i) {
        const double cpu0 = threadCpuMs();
        const auto wall0 = std::chrono::steady_clock::now();
        const InkImage* image = rasteriser.paint(kWidth, kHeight, i % 2 == 0 ? c.a : c.b);
        const double cpu1 = threadCpuMs();
        const double server0 = otherProcessCpuMs(server);
        const auto wall1 = std::chrono::steady_clock::now();
        const bool shown = image != nullptr && window->present(*image, 0, 0);
        const auto wall2 = std::chrono::steady_clock::now();
        const double cpu2 = threadCpuMs();
        if (!shown) std::printf("%s: redraw %d not shown\n", c.name, i);
        const double wallPresent = std::chrono::duration<double, std::milli>(wall2 - wall1).count();
        if (i == 0) {
            firstPaint = cpu1 - cpu0;
            firstPresent = wallPresent;
            continue;
        }
        paintCpu.push_back(cpu1 - cpu0);
        presentCpu.push_back(cpu2 - cpu1);
        presentWall.push_back(wallPresent);
        serverCpu.push_back(otherProcessCpuMs(server) - server0);
        total.push_back(std::chrono::duration<double, std::milli>(wall2 - wall0).count());
    }
    std::printf("%s: first picture: paint CPU %.1f ms, present %.1f ms wall; redraws (median of %d): paint CPU "
                "%.1f ms, present CPU %.1f ms, present wall %.1f ms, Xvfb CPU %.1f ms; whole redraw wall %.1f ms "
                "(best %.1f ms)\n",
                c.name, firstPaint, firstPresent, redraws, median(paintCpu), median(presentCpu), median(presentWall),
                median(serverCpu), median(total), *std::min_element(total.begin(), total.end()));
}

} // namespace

int main(int argc, char** argv) {
    const int redraws = std::max(2, argc > 1 ? std::atoi(argv[1]) : 10);
    const bool bareRoot = argc > 2 && std::string(argv[2]) == "--bare-root";
    testing::XvfbSession session("3840x2160x24");
    // What a shared monitor shows under the ink: a window over the whole screen (not the bare root).
    x11::Connection x;
    const xcb_window_t desktop = xcb_generate_id(x.get());
    const std::uint32_t values[] = {0x808080, 1};
    xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, desktop, x.root(), 0, 0, 3840, 2160, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (!bareRoot) xcb_map_window(x.get(), desktop);
    x11::Reply<xcb_get_input_focus_reply_t> mapped(
        xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr)); // the map is done
    const Case cases[] = {
        {"64 strokes x 800 points over the whole screen", wavyInkStrokes(64, 800, 0.05F, 0.9F),
         wavyInkStrokes(64, 800, 0.052F, 0.9F)},
        {"8 strokes x 200 points over a quarter-screen band", wavyInkStrokes(8, 200, 0.4F, 0.2F),
         wavyInkStrokes(8, 200, 0.402F, 0.2F)}};
    for (const bool compositor : {false, true}) {
        pid_t manager = 0;
        if (compositor) {
            manager = testing::spawnProcess({"xcompmgr"});
            if (!compositorRunning()) std::printf("xcompmgr did not take the compositing selection\n");
        }
        std::printf("%s:\n", compositor ? "with xcompmgr" : "without a compositor");
        for (const Case& c : cases) measure(c, session.serverPid(), redraws);
        if (manager != 0) testing::stopProcess(manager);
    }
    return 0;
}
