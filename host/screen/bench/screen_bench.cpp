// Figures for the frame pipeline (a benchmark, not a test; it never fails on timing):
//   1. encode at 1:1, 1920×1080, quality 72, against libjpeg-turbo's own compression (TurboJPEG) of
//      the same picture with the same settings, measured in the same run;
//   2. 3840×2160 scaled to 1920×1080 and encoded, against TurboJPEG compressing the scaled picture;
//   3. the cost of a frame that pacing drops;
//   4. the CPU a 1080p30 session of a static desktop uses per second (own Xvfb + openbox);
//   5. a picture that changes every frame through X11 and through PipeWire, per published frame;
//   6. the cost of capture protection: a 1080p30 session of a desktop that changes every frame, with
//      one of the program's windows over it, left out of the picture or not, in alternation.
// Usage: kelvra_screen_bench [--no-x11 | --capture]   (--capture: figure 5 alone;
//        KELVRA_BENCH_SAVE_JPEG=file.jpg keeps the session's first frame)
#include "screen/encode.h"
#include "screen/tests/pipewire_session.h"
#include "screen/tests/xvfb_session.h"
#include "screen/capture.h"
#include "screen/pipewire_stream_linux.h"
#include "screen/capture_exclusions.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

// A desktop-like picture: a wallpaper gradient, window panels with title bars, text-like rows of
// small high-contrast marks, and a photo-like noisy area.
Bytes desktopPicture(std::uint32_t width, std::uint32_t height) {
    Bytes p(std::size_t{width} * height * 4);
    std::uint32_t noise = 12345;
    const double sx = width / 1920.0, sy = height / 1080.0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = &p[(std::size_t{y} * width + x) * 4];
            const double fx = x / sx, fy = y / sy;
            std::uint8_t b = static_cast<std::uint8_t>(90 + fy / 12), g = static_cast<std::uint8_t>(60 + fx / 20),
                         r = 40;
            const bool window1 = fx > 120 && fx < 1100 && fy > 80 && fy < 860;
            const bool window2 = fx > 900 && fx < 1800 && fy > 300 && fy < 1000;
            if (window1 || window2) {
                b = g = r = 246;
                const double top = window2 ? 300 : 80;
                if (fy - top < 32) {
                    b = 200;
                    g = 120;
                    r = 60; // title bar
                } else if (window1 && !window2 && static_cast<int>(fy) % 22 < 14 && static_cast<int>(fx) % 9 < 6 &&
                           static_cast<int>(fx / 70) % 5 != 4) {
                    b = g = r = 30; // text
                } else if (window2 && fx > 1000 && fx < 1700 && fy > 380 && fy < 900) {
                    noise = noise * 1103515245 + 12345; // photo
                    const int n = static_cast<int>((noise >> 16) & 31);
                    b = static_cast<std::uint8_t>(std::clamp(60 + fx / 10 + n, 0.0, 255.0));
                    g = static_cast<std::uint8_t>(std::clamp(120 + fy / 10 - n, 0.0, 255.0));
                    r = static_cast<std::uint8_t>(std::clamp(180 - fx / 20 + n, 0.0, 255.0));
                }
            }
            px[0] = b;
            px[1] = g;
            px[2] = r;
            px[3] = 255;
        }
    }
    return p;
}

double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double timeMs(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double medianMs(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    work(); // warm up caches and buffers
    for (int i = 0; i < runs; ++i) times.push_back(timeMs(work));
    return median(times);
}

// Medians of two pieces of work measured in alternation, so that a busy machine weighs on both alike.
std::pair<double, double> pairedMs(int runs, const std::function<void()>& a, const std::function<void()>& b) {
    std::vector<double> ta, tb;
    a();
    b();
    for (int i = 0; i < runs; ++i) {
        ta.push_back(timeMs(a));
        tb.push_back(timeMs(b));
    }
    return {median(ta), median(tb)};
}

struct Turbo {
    tjhandle handle = tjInitCompress();
    Bytes out = Bytes(tjBufSize(3840, 2160, TJSAMP_444));
    ~Turbo() { tjDestroy(handle); }
    unsigned long compress(const Bytes& pixels, std::uint32_t w, std::uint32_t h, int quality, int flags) {
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        tjCompress2(handle, pixels.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_BGRX, &buffer, &size,
                    quality < 90 ? TJSAMP_420 : TJSAMP_444, quality, flags | TJFLAG_NOREALLOC);
        return size;
    }
};

void encodeFigures() {
    const int runs = 40;
    Turbo turbo;
    for (const int quality : {72, 90}) {
        const Bytes hd = desktopPicture(1920, 1080);
        EncodeScratch scratch;
        FrameSlot slot;
        unsigned long size = 0;
        const auto [ours, floorAccurate] = pairedMs(
            runs,
            [&] {
                encodeAndPublish(hd.data(), {1920, 1080}, 1920, 1080, static_cast<std::uint8_t>(quality), scratch,
                                 slot);
            },
            [&] { size = turbo.compress(hd, 1920, 1080, quality, TJFLAG_ACCURATEDCT); });
        const double floorFast = medianMs(runs, [&] { turbo.compress(hd, 1920, 1080, quality, 0); });
        std::printf(
            "1920x1080 1:1 q%d: encode_frame %.2f ms (%zu bytes); TurboJPEG same settings (accurate DCT) %.2f ms "
            "(%lu bytes) -> ratio %.2f; TurboJPEG fast DCT %.2f ms\n",
            quality, ours, scratch.lastJpegSize, floorAccurate, size, ours / floorAccurate, floorFast);
    }
    {
        const Bytes uhd = desktopPicture(3840, 2160);
        EncodeScratch scratch;
        FrameSlot slot;
        // The floor: TurboJPEG compressing the very picture our scaler produced.
        Bytes scaled(std::size_t{1920} * 1080 * 4);
        scaleNearest(uhd.data(), uhd.size(), {3840, 2160}, scaled.data(), {1920, 1080});
        const auto [ours, floor] = pairedMs(
            runs,
            [&] {
                encodeAndPublish(uhd.data(), {3840, 2160}, 1920, 1080, 72, scratch, slot);
            },
            [&] { turbo.compress(scaled, 1920, 1080, 72, TJFLAG_ACCURATEDCT); });
        const double scaleOnly = medianMs(runs, [&] {
            scaleNearest(uhd.data(), uhd.size(), {3840, 2160}, scaled.data(), {1920, 1080});
        });
        // The scaling overlaps the encoding on a second core: the CPU time shows what that costs.
        const double cpuStart = processCpuMs();
        for (int i = 0; i < runs; ++i) encodeAndPublish(uhd.data(), {3840, 2160}, 1920, 1080, 72, scratch, slot);
        const double cpuPerFrame = (processCpuMs() - cpuStart) / runs;
        std::printf(
            "3840x2160 -> 1920x1080 q72: encode_frame %.2f ms; TurboJPEG on the scaled picture %.2f ms -> ratio %.2f "
            "(scaling alone %.2f ms; encode_frame CPU time on all cores %.2f ms a frame)\n",
            ours, floor, ours / floor, scaleOnly, cpuPerFrame);
    }
}

// A 2×2 picture, so that the first arrival is accepted and encoded; the rest arrive too early.
class TinyFrame final : public FrameSource {
public:
    PixelView read() override {
        ++reads;
        return {pixels, sizeof pixels, 2, 2, 8};
    }
    long reads = 0;
    std::uint8_t pixels[16] = {};
};

void pacingFigure() {
    auto shared = std::make_shared<SessionShared>();
    FrameHandler handler(CaptureParams::from(1920, 1080, 1, 72), shared);
    TinyFrame frame;
    handler.frameArrived(frame); // accepted: one read, one tiny JPEG
    const long before = frame.reads;
    const int calls = 2'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) handler.frameArrived(frame);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
    std::printf("paced-out frame: %.1f ns per arrival (%ld pixel reads in %d arrivals)\n", ns, frame.reads - before,
                calls);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(text[i]);
        }
    }
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void staticDesktopFigure() {
    testing::XvfbSession session("1920x1080x24");
    auto sources = makePlatformSourcePlatform();
    auto backend = makePlatformCaptureBackend();
    WindowRegistry registry;
    ScreenCapture capture(*sources, *backend, registry);
    capture.start(1, CaptureParams::from(1920, 1080, 30, 72));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));    // the first frame is encoded here
    if (const char* path = std::getenv("KELVRA_BENCH_SAVE_JPEG")) { // a real capture, for an image viewer
        const Bytes record = capture.frame(1, 0);
        if (FILE* f = std::fopen(path, "wb")) {
            if (record.size() > 12) std::fwrite(record.data() + 12, 1, record.size() - 12, f);
            std::fclose(f);
        }
    }
    const std::uint32_t seqBefore = [&] {
        const Bytes r = capture.frame(1, 0);
        return static_cast<std::uint32_t>(r[0] | r[1] << 8);
    }();
    const double cpu0 = cpuSeconds();
    const double server0 = processCpuSeconds(session.serverPid());
    const auto wall0 = Clock::now();
    std::uint32_t since = seqBefore;
    // Poll like the page does at 30 frames a second.
    for (int i = 0; i < 150; ++i) {
        const Bytes record = capture.frame(1, since);
        since = static_cast<std::uint32_t>(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double server = processCpuSeconds(session.serverPid()) - server0;
    capture.stop(1);
    std::printf("1080p30 session of a static desktop (Xvfb): %.1f ms CPU per second in this process (capture thread "
                "and polling), %.1f ms per second in the X server, over %.1f s; %u frames published\n",
                cpu / wall * 1000, server / wall * 1000, wall, since - seqBefore);
}

// CPU seconds of this process's thread named `name` (the capture thread "cap-1").
double threadCpuSeconds(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
        if (f.size() < 13) return 0;
        return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

struct ChangingCost {
    double captureMs = 0; // the capture thread, per published frame
    double serverMs = 0;  // the X server or the PipeWire daemon, per published frame
    std::uint32_t frames = 0;
};

// A 1080p30 session (quality 72, 1:1) of a picture that changes every frame, over `seconds`: what
// one published frame costs the capture thread (read-back, pointer, JPEG) and the server side.
ChangingCost changingSession(SourcePlatform& sources, CaptureBackend& backend, pid_t server, double seconds) {
    WindowRegistry registry;
    ScreenCapture capture(sources, backend, registry);
    capture.start(1, CaptureParams::from(1920, 1080, 30, 72));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto seqOf = [&] {
        const Bytes r = capture.frame(1, 0);
        return r.size() < 4 ? 0U : static_cast<std::uint32_t>(r[0] | r[1] << 8 | r[2] << 16 | r[3] << 24);
    };
    const std::uint32_t seq0 = seqOf();
    const double cap0 = threadCpuSeconds("cap-1");
    const double server0 = processCpuSeconds(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint32_t frames = seqOf() - seq0;
    ChangingCost cost;
    cost.frames = frames;
    if (frames > 0) {
        cost.captureMs = (threadCpuSeconds("cap-1") - cap0) * 1000 / frames;
        cost.serverMs = (processCpuSeconds(server) - server0) * 1000 / frames;
    }
    capture.stop(1);
    return cost;
}

// The same changing 1080p30 picture through X11 (the root window filled in another colour 30 times a
// second: DAMAGE, XShm read-back, XFixes pointer) and through PipeWire (a producer node of 30 frames a
// second in shared memory, BGRx and RGBx), one after the other in the same run.
void changingDesktopFigures() {
    constexpr double kSeconds = 5;
    {
        testing::XvfbSession session("1920x1080x24");
        std::atomic<bool> painting{true};
        std::thread painter([&] {
            x11::Connection conn;
            xcb_connection_t* c = conn.get();
            const xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, conn.root(), 0, nullptr);
            for (std::uint32_t i = 0; painting.load(); ++i) {
                const std::uint32_t colour = (i & 1) ? 0x2060C0U : 0xC04020U;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t all{0, 0, 1920, 1080};
                xcb_poly_fill_rectangle(c, conn.root(), gc, 1, &all);
                xcb_flush(c);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
        auto sources = makePlatformSourcePlatform();
        auto backend = makePlatformCaptureBackend();
        const ChangingCost x = changingSession(*sources, *backend, session.serverPid(), kSeconds);
        painting.store(false);
        painter.join();
        std::printf("changing 1080p30 picture, X11 (XShm): %.2f ms capture thread + %.2f ms X server per frame, %u frames "
                    "in %.0f s\n",
                    x.captureMs, x.serverMs, x.frames, kSeconds);
    }
    testing::PipeWireSession daemon;
    for (const auto& [name, format] : {std::pair{"BGRx", SPA_VIDEO_FORMAT_BGRx}, {"RGBx", SPA_VIDEO_FORMAT_RGBx}}) {
        testing::VideoProducer producer(format, 1920, 1080, 1920 * 4, 30);
        struct Node final : CaptureBackend {
            std::uint32_t node;
            explicit Node(std::uint32_t n) : node(n) {}
            std::unique_ptr<CaptureStream> open(const CaptureTarget&, std::chrono::milliseconds interval) override {
                return openPipeWireCapture(-1, node, interval);
            }
        } backend(producer.node());
        struct OneMonitor final : SourcePlatform {
            std::vector<MonitorDesc> monitors() override {
                MonitorDesc m;
                m.info = {1, "Экран 1", 1920, 1080, true};
                m.rect = DesktopRect{0, 0, 1920, 1080};
                return {m};
            }
            std::vector<WindowHandle> topLevelWindows() override { return {}; }
            WindowFacts describeWindow(WindowHandle) override { return {}; }
            std::optional<std::string> processImageName(ProcessId) override { return std::nullopt; }
            std::optional<DesktopRect> windowRect(WindowHandle) override { return std::nullopt; }
            std::pair<std::int64_t, std::int64_t> virtualOrigin() override { return {0, 0}; }
            ProcessId ownProcessId() override { return 1; }
        } sources;
        const ChangingCost p = changingSession(sources, backend, daemon.daemonPid(), kSeconds);
        std::printf("changing 1080p30 picture, PipeWire %s (shared memory): %.2f ms capture thread + %.2f ms PipeWire daemon per "
                    "frame, %u frames in %.0f s\n",
                    name, p.captureMs, p.serverMs, p.frames, kSeconds);
    }
}

// A plain window of its own connection, mapped; the window manager frames it.
xcb_window_t plainWindow(xcb_connection_t* c, const xcb_screen_t* screen, std::int16_t x, std::int16_t y,
                         std::uint16_t w, std::uint16_t h, std::uint32_t pixel) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c, window);
    xcb_flush(c);
    return window;
}

void protectionFigure() {
    testing::XvfbSession session("1920x1080x24");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t below = plainWindow(c, screen, 100, 100, 1600, 900, 0x00c850);
    const xcb_window_t own = plainWindow(c, screen, 500, 300, 800, 500, 0x202124);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // framed and mapped

    // The window below draws something new every 33 ms: every tick makes a frame.
    std::atomic<bool> drawing{true};
    std::thread painter([&] {
        xcb_connection_t* pc = xcb_connect(nullptr, nullptr);
        for (std::uint32_t n = 0; drawing.load(); ++n) {
            const std::uint32_t pixel[] = {(n & 1) != 0 ? 0x00c850U : 0x00b048U};
            xcb_change_window_attributes(pc, below, XCB_CW_BACK_PIXEL, pixel);
            xcb_clear_area(pc, 0, below, 0, 0, 0, 0);
            xcb_flush(pc);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        xcb_disconnect(pc);
    });

    auto sources = makePlatformSourcePlatform();
    auto backend = makePlatformCaptureBackend();
    WindowRegistry registry;
    ScreenCapture capture(*sources, *backend, registry);
    capture.start(1, CaptureParams::from(1920, 1080, 30, 72));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto seqOf = [](const Bytes& r) {
        return static_cast<std::uint32_t>(r[0] | r[1] << 8 | r[2] << 16 | r[3] << 24);
    };
    for (int round = 0; round < 4; ++round) {
        const bool on = round % 2 == 1;
        if (on) {
            xcb_composite_redirect_subwindows(c, screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(c);
            CaptureExclusions::instance().replaceProtected({own});
        } else {
            CaptureExclusions::instance().replaceProtected({});
            xcb_composite_unredirect_subwindows(c, screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::uint32_t since = seqOf(capture.frame(1, 0));
        const std::uint32_t first = since;
        const double cpu0 = cpuSeconds();
        const double server0 = processCpuSeconds(session.serverPid());
        const auto wall0 = Clock::now();
        for (int i = 0; i < 90; ++i) {
            since = seqOf(capture.frame(1, since));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        const double cpu = cpuSeconds() - cpu0;
        const double server = processCpuSeconds(session.serverPid()) - server0;
        const std::uint32_t frames = since - first;
        std::printf("1080p30 session, desktop changing every frame, own window %s: %.1f ms CPU per second in this "
                    "process (%.2f ms a frame), %.1f ms per second in the X server, %u frames in %.1f s\n",
                    on ? "left out (protection on) " : "in the picture (protection off)", cpu / wall * 1000,
                    frames > 0 ? cpu * 1000 / frames : 0.0, server / wall * 1000, frames, wall);
    }
    capture.stop(1);
    CaptureExclusions::instance().replaceProtected({});
    drawing = false;
    painter.join();
    xcb_disconnect(c);
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--capture") { // only the X11 / PipeWire comparison
        changingDesktopFigures();
        return 0;
    }
    encodeFigures();
    pacingFigure();
    if (mode != "--no-x11") {
        staticDesktopFigure();
        changingDesktopFigures();
        protectionFigure();
    }
    return 0;
}
