// Figures for the ink overlays (a benchmark, not a test; it never fails on timing):
//   1. rasterising 64 strokes of 800 points on a 3840×2160 overlay;
//   2. what a 1080p30 monitor capture costs without an overlay, and with one shown over the share
//      (its frames rebuilt under the ink), on an own Xvfb + openbox, the desktop changing every frame;
//      CPU per frame of the host and of Xvfb, the cases taken in turn over several rounds.
// Usage: kelvra_ink_bench [--no-x11] [rounds]
#include "ink/bench/raster_figures.h"
#include "ink/ink_commands.h"
#include "ink/ink_overlay_linux.h"
#include "ink/ink_cover.h"
#include "screen/seams_linux.h"
#include "screen/tests/xvfb_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of all threads in this process, so work the capture does on threads of its own is
// counted too. Only differences between two readings mean anything: 1 s and 500,000,000 ns read as
// 1500 ms.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Figures per second of wall time, not per run: CPU milliseconds spent in each second, and frames
// in each second. Dividing one by the other gives the cost per frame, which captureFigures does.
struct Run {
    double processMs = 0, serverMs = 0;
    std::uint32_t frames = 0;
};

// A 1080p30 monitor capture for `seconds` while a small window changes colour every 33 ms.
Run captureRun(ScreenCapture& capture, x11::Connection& x, xcb_window_t changing, pid_t server, int seconds) {
    capture.start(1, CaptureParams::from(1920, 1080, 30, 72));
    // Lets the capture get going first, so that its start-up cost stays out of the readings taken
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu0 = processCpuMs();
    const double server0 = otherProcessCpuMs(server);
    const Bytes first = capture.frame(1, 0);
    // The first three bytes of an answer are read as a little-endian frame counter; bytes 1, 2, 0
    // give 513. An answer shorter than four bytes has no counter and counts as 0.
    const std::uint32_t seq0 = first.size() >= 4 ? first[0] | (first[1] << 8) | (first[2] << 16) : 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::uint32_t colour = 0x204060;
    Bytes last;
    while (Clock::now() < end) {
        // Flips green and blue, so the colour alternates between 0x204060 and 0x20BF9F and each
        // pass really changes the picture.
        colour ^= 0x00FFFF;
        xcb_change_window_attributes(x.get(), changing, XCB_CW_BACK_PIXEL, &colour);
        // A new background pixel alone repaints nothing. Clearing with width and height 0 covers
        // the whole window and paints it in the new colour; the flush then sends both requests,
        // which xcb would otherwise keep buffered.
        xcb_clear_area(x.get(), 0, changing, 0, 0, 0, 0);
        xcb_flush(x.get());
        const Bytes b = capture.frame(1, 0);
        // Short answers are passed over, so the last known counter survives until the end of the
        // run.
        if (b.size() >= 4) last = b;
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    Run run;
    run.processMs = (processCpuMs() - cpu0) / seconds;
    run.serverMs = (otherProcessCpuMs(server) - server0) / seconds;
    // Frames come from the difference of two counters, not from the number of polls. A counter
    // going from 10 to 100 in 3 s is 90 frames, or 30 per second; the division drops any
    // remainder.
    run.frames = (last.size() >= 4 ? last[0] | (last[1] << 8) | (last[2] << 16) : 0) - seq0;
    run.frames /= static_cast<std::uint32_t>(seconds);
    // Stops only after the CPU readings, so the shutdown is not measured, and leaves id 1 free for
    // the next run's start.
    capture.stop(1);
    return run;
}

// Sorts its own copy, so the caller's order of rounds is kept. With an even count it takes the
// upper middle value: 1, 2, 3, 4 gives 3. No values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Declaration order matters here: locals are destroyed in reverse, so the overlays go before the
// capture, and the capture before the sources, backend and registry it was built from.
void captureFigures(int rounds) {
    testing::XvfbSession session("1920x1080x24");
    x11::Connection x;
    // A full-screen window under the ink and a small one that changes every frame.
    const auto window = [&](std::int16_t px, std::int16_t py, std::uint16_t w, std::uint16_t h, std::uint32_t colour) {
        const xcb_window_t id = xcb_generate_id(x.get());
        // Values must follow the order of the mask bits: background pixel first, then
        // override-redirect, which keeps the window manager from moving or decorating the window.
        const std::uint32_t values[] = {colour, 1};
        xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, id, x.root(), px, py, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(x.get(), id);
        return id;
    };
    const xcb_window_t desk = window(0, 0, 1920, 1080, 0x808080);
    // Created after the full-screen window, so it is stacked above it and its colour changes are
    // visible.
    const xcb_window_t changing = window(1700, 900, 100, 100, 0x204060);
    xcb_flush(x.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto sources = makeX11SourcePlatform();
    auto backend = makeX11CaptureBackend();
    WindowRegistry registry;
    ScreenCapture capture(*sources, *backend, registry, [](std::string_view) {});
    const int seconds = 3;

    auto platform = makeX11InkOverlays();
    InkOverlays overlays(*platform, inkBoundsFrom(capture), excludeInkFromCapture);
    struct Case {
        const char* name;
        std::vector<InkStroke> strokes; // none: no overlay
        std::vector<double> hostMs, serverMs; // per frame, one per round
        // Last and with a default, so that the entries below can leave it out.
        bool allChanging = false;             // the full-screen window below changes, not the small one
    };
    std::vector<InkStroke> corners{InkStroke{"#ff3b30", 0.8F, {0.02F, 0.03F, 0.08F, 0.05F, 0.12F, 0.04F}},
                                   InkStroke{"#ff3b30", 0.8F, {0.88F, 0.95F, 0.93F, 0.93F, 0.97F, 0.96F}}};
    std::vector<Case> cases{{"no overlay", {}, {}, {}},
                            {"two short strokes in far corners", corners, {}, {}},
                            {"8 strokes x 200 points over a band of a quarter of the screen",
                             wavyInkStrokes(8, 200, 0.4F, 0.2F), {}, {}},
                            {"64 strokes x 800 points over the whole screen", wavyInkStrokes(64, 800, 0.05F, 0.9F), {}, {}},
                            {"no overlay, the full-screen window changing", {}, {}, {}, true},
                            {"64 strokes x 800 points over the whole screen, the full-screen window below changing",
                             wavyInkStrokes(64, 800, 0.05F, 0.9F), {}, {}, true}};
    for (const Case& c : cases) {
        if (c.strokes.empty()) continue;
        const auto rects = inkCoverRects(c.strokes, 1920, 1080);
        double area = 0;
        // Adds up the rectangles' areas; a single 1920x1080 one would print as 100 %.
        for (const InkRect& r : rects) area += static_cast<double>(r.width * r.height);
        std::printf("covers of %s: %zu rectangles, %.1f %% of the monitor\n", c.name, rects.size(),
                    100.0 * area / (1920.0 * 1080.0));
    }
    // What working out a picture's cover costs the overlay, per redraw (rectangles and painted runs).
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        const auto strokes = wavyInkStrokes(64, 800, 0.05F, 0.9F);
        // Painted once outside the timed loop, so the figure holds only the rectangles and the
        // runs derived from them. A size that yields no image is skipped.
        const auto image = rasteriseInk(w, h, strokes);
        if (!image) continue;
        std::vector<double> cpu;
        for (int i = 0; i < 9; ++i) {
            const double start = threadCpuMs();
            const auto rects = inkCoverRects(strokes, w, h);
            const auto runs = inkPaintedSpans(*image, rects);
            cpu.push_back(threadCpuMs() - start);
            if (runs.empty()) std::printf("no runs\n");
        }
        std::printf("cover of 64 strokes x 800 points at %dx%d: CPU median %.2f ms per redraw\n", w, h, median(cpu));
    }
    // One counter serves both show and hide, so each call carries a higher number than the one
    // before it, across cases and rounds.
    std::uint64_t seq = 1;
    for (int round = 0; round < rounds; ++round) {
        for (Case& c : cases) {
            if (c.strokes.empty()) {
                // Needed even though nothing is drawn: the case before, or the last one of the
                // previous round, may have left its strokes on screen.
                overlays.hide(1, seq++);
            } else {
                overlays.show(1, seq++, c.strokes);
            }
            const Run run = captureRun(capture, x, c.allChanging ? desk : changing, session.serverPid(), seconds);
            // Avoids dividing by zero when no frame arrived; the line printed below still shows
            // the real count.
            const double frames = std::max(1U, run.frames);
            c.hostMs.push_back(run.processMs / frames);
            c.serverMs.push_back(run.serverMs / frames);
            std::printf("round %d, %s: %.2f ms host + %.2f ms Xvfb CPU per frame, %u frames/s\n", round + 1, c.name,
                        c.hostMs.back(), c.serverMs.back(), run.frames);
        }
    }
    overlays.hide(1, seq);
    for (const Case& c : cases) {
        // Against the capture without an overlay of the same desktop.
        const Case& base = *std::find_if(cases.begin(), cases.end(), [&](const Case& b) {
            return b.strokes.empty() && b.allChanging == c.allChanging;
        });
        const double hostBase = median(base.hostMs);
        const double bothBase = hostBase + median(base.serverMs);
        const double host = median(c.hostMs);
        const double server = median(c.serverMs);
        // Host and server medians are taken separately and then added. With 3 ms host and 2 ms
        // server against a base of 2 and 2, this prints x1.50 for the host and x1.25 for both.
        std::printf("1080p30 capture, %s: median per frame %.2f ms CPU in the host (x%.2f), %.2f ms in Xvfb, "
                    "host + Xvfb x%.2f\n",
                    c.name, host, host / hostBase, server, (host + server) / bothBase);
    }
}

} // namespace

// The option --no-x11 ends the program at once, without needing a display. Any other argument is
// taken as the number of rounds, the last one winning; text that is not a number reads as 0 and is
// raised to 1.
int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-x11") == 0) {
            printRasteriserFigures();
            return 0;
        }
        rounds = std::max(1, std::atoi(argv[i]));
    }
    printRasteriserFigures();
    captureFigures(rounds);
    return 0;
}
