// The Wayland overlay's redraw (a benchmark, not a test): the rasteriser's picture and the layer-shell
// surface's `present`, on an own headless sway (pixman renderer, one 3840×2160 output) over a grey
// window that fills it. Pictures alternate between two drawings a few pixels apart, as live ink
// changes, one every 33 ms (the page's cadence); between them the UI thread's event loop runs, as in
// the host. Prints per redraw: the UI thread's CPU for rasterising and for presenting (copying the
// picture into shared memory and sending the requests; nothing waits for the compositor), and
// sway's CPU for the whole redraw (compositing the new picture on the output).
// Usage: kelvra_ink_wayland_bench [redraws]   (10 redraws unless told)
#include "ink/bench/raster_figures.h"
#include "ink/ink_overlay_linux.h"
#include "ink/tests/sway_session.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kelvra;

namespace {

constexpr int kWidth = 3840, kHeight = 2160;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class Grey final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), QColor(128, 128, 128)); }
};

void pump(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Case {
    const char* name;
    std::vector<InkStroke> a, b;
};

void measure(const Case& c, pid_t sway, int redraws) {
    auto platform = makeWaylandInkOverlays();
    auto window = platform->create({0, 0, kWidth, kHeight});
    if (!window) {
        std::printf("%s: no overlay surface\n", c.name);
        return;
    }
    InkRasteriser rasteriser;
    std::vector<double> paintCpu, presentCpu, swayCpu;
    double firstPresent = 0;
    pump(std::chrono::milliseconds(100)); // the surface's first configure
    for (int i = 0; i <= redraws; ++i) {
        const double cpu0 = threadCpuMs();
        const InkImage* image = rasteriser.paint(kWidth, kHeight, i % 2 == 0 ? c.a : c.b);
        const double cpu1 = threadCpuMs();
        const double sway0 = otherProcessCpuMs(sway);
        const bool shown = image != nullptr && window->present(*image, 0, 0);
        const double cpu2 = threadCpuMs();
        if (!shown) std::printf("%s: redraw %d not shown\n", c.name, i);
        pump(std::chrono::milliseconds(33));
        if (i == 0) {
            firstPresent = cpu2 - cpu1;
            continue;
        }
        paintCpu.push_back(cpu1 - cpu0);
        presentCpu.push_back(cpu2 - cpu1);
        swayCpu.push_back(otherProcessCpuMs(sway) - sway0);
    }
    std::printf("%s: first present CPU %.1f ms; redraws (median of %d): paint CPU %.1f ms, present CPU %.1f ms "
                "(best %.1f ms), sway CPU %.1f ms\n",
                c.name, firstPresent, redraws, median(paintCpu), median(presentCpu),
                *std::min_element(presentCpu.begin(), presentCpu.end()), median(swayCpu));
}

} // namespace

int main(int argc, char** argv) {
    const int redraws = std::max(2, argc > 1 ? std::atoi(argv[1]) : 10);
    testing::SwaySession session(kWidth, kHeight);
    qputenv("QT_QPA_PLATFORM", "wayland");
    qputenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none");
    QGuiApplication app(argc, argv);
    Grey below;
    below.show();
    pump(std::chrono::milliseconds(500)); // the window is placed and painted
    const Case cases[] = {
        {"64 strokes x 800 points over the whole screen", wavyInkStrokes(64, 800, 0.05F, 0.9F),
         wavyInkStrokes(64, 800, 0.052F, 0.9F)},
        {"8 strokes x 200 points over a quarter-screen band", wavyInkStrokes(8, 200, 0.4F, 0.2F),
         wavyInkStrokes(8, 200, 0.402F, 0.2F)}};
    for (const Case& c : cases) measure(c, session.pid(), redraws);
    return 0;
}
