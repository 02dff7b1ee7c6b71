// The PipeWire consumer against a real PipeWire daemon and WirePlumber (started privately for this
// process) and a producer stream of known pixels: formats and padded rows, pacing, the producer's
// end, a quit from another thread, and the whole path through the capture core into JPEG.
#include "screen/capture.h"
#include "screen/pipewire_stream_linux.h"
#include "screen/tests/pipewire_session.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <mutex>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::Bgr;
using testing::PipeWireSession;
using testing::VideoProducer;
using testing::producerPixel;
using testing::waitUntil;

// One daemon for the whole test process.
PipeWireSession& daemonSession() {
    // The function-local static is built on the first call and lives until the process exits, so
    // the tests share one daemon instead of each starting their own.
    static PipeWireSession session;
    return session;
}

// What the consumer delivered: every frame's size and a few sampled pixels, and the arrival times.
class Recorder final : public CaptureEvents {
public:
    struct Frame {
        std::uint32_t width = 0, height = 0;
        std::vector<Bgr> samples; // at the centres of the four quadrants, then the top-left pixel
        SteadyClock::time_point at;
    };

    // Pixels are sampled before the mutex is taken, so a test thread reading the results waits for
    // the push alone. A view without data is still recorded as a frame, but with no samples; the
    // format test catches that by asserting that there are five.
    void frameArrived(FrameSource& source) override {
        const PixelView view = source.read();
        Frame frame;
        frame.at = SteadyClock::now();
        frame.width = view.width;
        frame.height = view.height;
        const auto sample = [&](std::uint32_t x, std::uint32_t y) {
            // Rows are found by stride rather than width, which steps over padding. With width 64,
            // height 48 and stride 320, the last pixel starts at byte 47 * 320 + 63 * 4 = 15292.
            // Widening to size_t first keeps the products from wrapping at 32 bits.
            const std::uint8_t* p = view.data + std::size_t{y} * view.stride + std::size_t{x} * 4;
            frame.samples.push_back({p[0], p[1], p[2]});
        };
        if (view.data != nullptr) {
            // Integer arithmetic picks the points: a 64x48 view is sampled at (16,12), (48,12),
            // (16,36) and (48,36), in that order, and the tests index the samples by it.
            for (const auto& [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
                sample(view.width * fx / 4, view.height * fy / 4);
            }
            sample(view.width - 1, view.height - 1); // the last pixel: no padding leaks into it
        }
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    void itemClosed() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Returns a copy, because the capture thread may append more frames while the test examines
    // these.
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // The predicate is checked before waiting, so a count already reached returns at once. A false
    // result means the timeout passed with too few frames. Frames are not removed, so asking for a
    // count covers everything since the recorder was made.
    bool waitFrames(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    bool closed_ = false;
};

// A capture thread as the core runs one: open, then run until it returns.
class ConsumerThread {
public:
    ConsumerThread(std::uint32_t node, std::chrono::milliseconds interval) {
        // The thread starts in the constructor's body, when all members it touches, including
        // those declared further down, are already constructed.
        thread_ = std::thread([this, node, interval] {
            try {
                auto stream = openPipeWireCapture(-1, node, interval);
                {
                    std::lock_guard lock(mutex_);
                    // Published under the mutex because quit() and started() read it from other
                    // threads. Sharing ownership keeps the wakeup object alive for quit() even
                    // after the stream has been destroyed.
                    wakeup_ = stream->wakeup();
                }
                stream->run(recorder, halt_);
            } catch (const CaptureError& e) {
                std::lock_guard lock(mutex_);
                error_ = e.what();
            }
            // Set after the try block has destroyed the stream and any capture error has been
            // stored, so a test that sees returned() can treat the error text and the recorder's
            // closed flag as final.
            returned_.store(true);
        });
    }
    // The halt flag is raised before the wakeup is posted, so it already holds when the loop
    // wakes. If the thread has not published a wakeup yet, quit() does nothing and the flag alone
    // carries the request. The join must come last and cannot be dropped: destroying a joinable
    // std::thread terminates the process.
    ~ConsumerThread() {
        halt_.store(true);
        quit();
        thread_.join();
    }
    void quit() {
        std::lock_guard lock(mutex_);
        std::string error;
        if (wakeup_) wakeup_->postQuit(error);
    }
    bool started() {
        std::lock_guard lock(mutex_);
        return wakeup_ != nullptr;
    }
    bool returned() const { return returned_.load(); }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

    Recorder recorder;

private:
    std::mutex mutex_;
    std::shared_ptr<CaptureWakeup> wakeup_;
    std::string error_;
    std::atomic<bool> halt_{false};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

class PipeWireStream : public ::testing::Test {
protected:
    // Makes sure the daemon runs before the test body creates a producer or consumer.
    void SetUp() override { daemonSession(); }
};

// The stride is in bytes per row, with four bytes a pixel: 50 pixels need 200, so that case is
// tight, while 64 pixels need 256 and a stride of 320 leaves 64 bytes of padding on each row.
struct FormatCase {
    const char* name;
    std::uint32_t format;
    std::uint32_t width, height, stride;
};

class PipeWireFormats : public PipeWireStream, public ::testing::WithParamInterface<FormatCase> {};

// Every offered format reaches the core blue first, rows at the producer's stride.
TEST_P(PipeWireFormats, DeliversTheProducersPixelsBlueFirst) {
    const FormatCase& c = GetParam();
    VideoProducer producer(c.format, c.width, c.height, c.stride);
    ConsumerThread consumer(producer.node(), 20ms);
    ASSERT_TRUE(consumer.recorder.waitFrames(2)) << consumer.error();
    const Recorder::Frame frame = consumer.recorder.frames().back();
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    // Fails here, rather than reading past the vector below, when the frame came without pixel
    // data.
    ASSERT_EQ(frame.samples.size(), 5U);
    const std::uint32_t w = c.width, h = c.height;
    EXPECT_EQ(frame.samples[0].g, producerPixel(w / 4, h / 4, w, h, 0).g); // blue counts frames
    EXPECT_EQ(frame.samples[0].r, producerPixel(w / 4, h / 4, w, h, 0).r);
    // Outside the top-left quadrant the whole colour is compared, blue included, which is what
    // exposes swapped red and blue channels.
    EXPECT_EQ(frame.samples[1], producerPixel(w * 3 / 4, h / 4, w, h, 0));
    EXPECT_EQ(frame.samples[2], producerPixel(w / 4, h * 3 / 4, w, h, 0));
    EXPECT_EQ(frame.samples[3], producerPixel(w * 3 / 4, h * 3 / 4, w, h, 0));
    EXPECT_EQ(frame.samples[4], producerPixel(w - 1, h - 1, w, h, 0));
}

// The last argument names each case after its format, so a failure shows which one broke;
// GoogleTest requires these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Formats, PipeWireFormats,
                         ::testing::Values(FormatCase{"BGRx", SPA_VIDEO_FORMAT_BGRx, 64, 48, 256},
                                           FormatCase{"BGRA", SPA_VIDEO_FORMAT_BGRA, 50, 30, 200},
                                           FormatCase{"RGBxPadded", SPA_VIDEO_FORMAT_RGBx, 64, 48, 320},
                                           FormatCase{"RGBA", SPA_VIDEO_FORMAT_RGBA, 40, 20, 160}),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer faster than the session's rate: at most one frame an interval, and they keep coming
// with new pictures.
TEST_F(PipeWireStream, PacesFramesToTheSessionsInterval) {
    VideoProducer producer(SPA_VIDEO_FORMAT_BGRx, 32, 32, 128, 100);
    ConsumerThread consumer(producer.node(), 80ms);
    ASSERT_TRUE(consumer.recorder.waitFrames(5)) << consumer.error();
    const auto frames = consumer.recorder.frames();
    // Every neighbouring pair is checked, not the average, so a burst after a pause fails too.
    // Five frames therefore span at least 4 * 80 = 320 ms.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].at - frames[i - 1].at, 80ms) << i;
    EXPECT_NE(frames.front().samples[0].b, frames.back().samples[0].b); // the picture moved on
}

// The producer going away ends the capture as a closed item; a quit from another thread ends it
// without.
TEST_F(PipeWireStream, EndsWithTheProducerOrWhenAskedToQuit) {
    {
        VideoProducer producer(SPA_VIDEO_FORMAT_BGRx, 32, 32, 128);
        ConsumerThread consumer(producer.node(), 20ms);
        ASSERT_TRUE(consumer.recorder.waitFrames(1)) << consumer.error();
        producer.end();
        // Waits for the thread to return rather than for the closed flag, so the checks below see
        // the final state.
        EXPECT_TRUE(waitUntil([&] { return consumer.returned(); }));
        EXPECT_TRUE(consumer.recorder.closed());
        EXPECT_EQ(consumer.error(), "");
    }
    {
        VideoProducer producer(SPA_VIDEO_FORMAT_BGRx, 32, 32, 128);
        ConsumerThread consumer(producer.node(), 20ms);
        ASSERT_TRUE(consumer.recorder.waitFrames(1)) << consumer.error();
        consumer.quit();
        EXPECT_TRUE(waitUntil([&] { return consumer.returned(); }));
        EXPECT_FALSE(consumer.recorder.closed());
    }
}

// ---------------------------------------------------------------------------------------------
// Through the capture core: the source's frames come out as the page's JPEG records, and the end of
// the stream answers SOURCE_CLOSED.

class OneMonitor final : public SourcePlatform {
public:
    // One monitor with id 1, the id the test starts, and the same 320x240 size as the producer's
    // picture.
    std::vector<MonitorDesc> monitors() override {
        MonitorDesc monitor;
        monitor.info = {1, "Экран 1", 320, 240, true};
        monitor.rect = DesktopRect{0, 0, 320, 240};
        return {monitor};
    }
    std::vector<WindowHandle> topLevelWindows() override { return {}; }
    WindowFacts describeWindow(WindowHandle) override { return {}; }
    std::optional<std::string> processImageName(ProcessId) override { return std::nullopt; }
    std::optional<DesktopRect> windowRect(WindowHandle) override { return std::nullopt; }
    std::pair<std::int64_t, std::int64_t> virtualOrigin() override { return {0, 0}; }
    ProcessId ownProcessId() override { return 1; }
};

class NodeBackend final : public CaptureBackend {
public:
    explicit NodeBackend(std::uint32_t node) : node_(node) {}
    // The target is ignored: whatever source the core asks for, it gets the test producer's node.
    std::unique_ptr<CaptureStream> open(const CaptureTarget&, std::chrono::milliseconds interval) override {
        return openPipeWireCapture(-1, node_, interval);
    }

private:
    std::uint32_t node_;
};

// Reads a little-endian number: the bytes A0 00 00 00 give 160. The top byte is widened to
// unsigned before the shift because a value of 0x80 or more would not fit a signed int.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST_F(PipeWireStream, FeedsTheCaptureCoreUntilTheSourceCloses) {
    VideoProducer producer(SPA_VIDEO_FORMAT_RGBx, 320, 240, 1280, 30);
    OneMonitor sources;
    NodeBackend backend(producer.node());
    WindowRegistry registry;
    std::vector<std::string> lines;
    ScreenCapture capture(sources, backend, registry, [&](std::string_view line) { lines.emplace_back(line); });
    // Asks for half the producer's width and height, so the core has to scale as well as convert.
    capture.start(1, CaptureParams::from(160, 120, 30, 90));

    Bytes record;
    ASSERT_TRUE(waitUntil([&] {
        record = capture.frame(1, 0);
        // The first 12 bytes are the record's header, with the width at 4 and the height at 8;
        // anything longer carries a JPEG, so this waits for the first picture.
        return record.size() > 12;
    }));
    EXPECT_EQ(u32At(record, 4), 160U);
    EXPECT_EQ(u32At(record, 8), 120U);
    tjhandle decoder = tjInitDecompress();
    std::vector<std::uint8_t> rgb(160 * 120 * 3);
    ASSERT_EQ(tjDecompress2(decoder, record.data() + 12, record.size() - 12, rgb.data(), 160, 0, 120, TJPF_RGB, 0), 0);
    tjDestroy(decoder);
    // The tolerance of 12 per channel allows for the loss from scaling and JPEG compression.
    const auto near = [&](int x, int y, Bgr want) {
        const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * 160 + x) * 3;
        EXPECT_NEAR(p[0], want.r, 12) << x << "," << y;
        EXPECT_NEAR(p[1], want.g, 12) << x << "," << y;
        EXPECT_NEAR(p[2], want.b, 12) << x << "," << y;
    };
    // Output coordinates are half the source's, so (120,30) is compared with the producer's
    // (240,60). The top-left quadrant is left out because its blue changes from frame to frame.
    near(120, 30, producerPixel(240, 60, 320, 240, 0));
    near(40, 90, producerPixel(80, 180, 320, 240, 0));
    near(120, 90, producerPixel(240, 180, 320, 240, 0));

    producer.end();
    std::string error;
    // Polls because the end of the stream reaches the core asynchronously; until then frame() may
    // still answer normally. The last error text is kept for the failure message.
    EXPECT_TRUE(waitUntil([&] {
        try {
            capture.frame(1, 0);
        } catch (const CommandError& e) {
            error = e.what();
        }
        return error == "SOURCE_CLOSED";
    })) << error;
    capture.stop(1);
    EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kelvra
