// A private PipeWire daemon with WirePlumber (and the session bus it needs) for one test process, in a runtime folder of its own
// (XDG_RUNTIME_DIR is pointed there for the whole process), and a video producer stream of known
// pixels that the tests consume.
#pragma once

#include "screen/tests/xvfb_session.h" // spawnProcess, runCommand, stopProcess

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvra::testing {

// Waits until `ready()` or `timeout` passed; whether it became ready.
template <typename Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is tried at least once even with a zero
    // timeout, and once more after the last sleep.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Owns three child processes and their runtime folder. They start in order of dependence, each one
// awaited before the next, and stop in reverse. The environment changes are process-wide and are
// not undone by the destructor, so create the session before anything that reads these variables.
class PipeWireSession {
public:
    PipeWireSession() {
        try {
            start();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the processes already started
            // and the folder have to be cleaned up here.
            stop();
            throw;
        }
    }
    ~PipeWireSession() { stop(); }
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    pid_t daemonPid() const { return pipewire_; }

private:
    void start() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char folder[] = "/tmp/kelvra-pw-XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
        runtime_ = folder;
        chmod(folder, 0700);
        setenv("XDG_RUNTIME_DIR", folder, 1);
        setenv("PIPEWIRE_RUNTIME_DIR", folder, 1);
        // A remote name inherited from the developer's desktop could direct clients to a daemon
        // other than the private one.
        unsetenv("PIPEWIRE_REMOTE");
        setenv("DISABLE_RTKIT", "1", 1);
        // WirePlumber leaves without a session bus: a private one.
        const std::string bus = runtime_ + "/bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
        // With --nofork the daemon stays in the spawned process, so the stored pid remains the one
        // to stop.
        dbus_ = spawnProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus});
        if (!waitUntil([&] { return std::filesystem::exists(bus); })) throw std::runtime_error("dbus-daemon did not start");
        pipewire_ = spawnProcess({"pipewire"});
        if (!waitUntil([&] { return std::filesystem::exists(runtime_ + "/pipewire-0"); })) {
            throw std::runtime_error("pipewire did not start");
        }
        wireplumber_ = spawnProcess({"wireplumber"});
        // WirePlumber is awaited by its appearance among the daemon's clients rather than by a
        // socket file. The pipeline's exit status is grep's, so 0 means that the name was found.
        if (!waitUntil([] { return runCommand({"sh", "-c", "pw-cli ls Client | grep -qi wireplumber"}) == 0; })) {
            throw std::runtime_error("wireplumber did not start");
        }
    }
    void stop() {
        stopProcess(wireplumber_);
        stopProcess(pipewire_);
        stopProcess(dbus_);
        // Forgets the pids, so that a repeated stop cannot hit an unrelated process that has since
        // been given the same number.
        wireplumber_ = pipewire_ = dbus_ = -1;
        std::error_code ignored;
        // The folder name is empty if mkdtemp failed. The error_code overload keeps a failed
        // removal from throwing out of the destructor.
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }

    std::string runtime_;
    pid_t dbus_ = -1;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
};

// The colour of the producer's pixel (x, y) in frame `frame`, as blue, green, red: four quadrants
// of fixed colours, the top-left one's blue counting frames.
struct Bgr {
    std::uint8_t b, g, r;
    friend bool operator==(const Bgr&, const Bgr&) = default;
};
inline Bgr producerPixel(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                         std::uint32_t frame) {
    // Integer halves: with a width of 5, columns 0 and 1 are left and 2 to 4 are right.
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    // The counter wraps at 256, so frame 300 shows blue 44. Red and blue differ clearly here,
    // which exposes swapped channels; the grey quadrant cannot show that.
    if (!right && !bottom) return {static_cast<std::uint8_t>(frame & 0xFF), 0x20, 0xE0};
    if (right && !bottom) return {0x10, 0xC0, 0x30};
    if (!right && bottom) return {0xF0, 0x40, 0x50};
    return {0x80, 0x80, 0x80};
}

// A video source node of known pixels on its own PipeWire thread, driving itself at `fps`.
class VideoProducer {
public:
    VideoProducer(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                  std::uint32_t fps = 60)
        : format_(format), width_(width), height_(height), stride_(stride), fps_(fps) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("pw-producer", nullptr);
        // Taken before the loop thread starts, so no callback can run on a half-built object until
        // the unlock below.
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        // The stream keeps a pointer to this table, so it is a member and not a local.
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.state_changed = &VideoProducer::onState;
        events_.param_changed = &VideoProducer::onParam;
        events_.process = &VideoProducer::onProcess;
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "kelvra-test-screen",
                                       pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                         PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen",
                                                         nullptr),
                                       &events_, this);
        std::uint8_t storage[1024];
        spa_pod_builder b;
        spa_pod_builder_init(&b, storage, sizeof storage);
        spa_pod_frame object;
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        // Every property has a single value instead of a range, so a consumer must accept exactly
        // this format, size and rate or negotiation fails.
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, format_);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&b, width_, height_);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&b, fps_, 1);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
        // As the driver, the stream sets the pace of its graph through the timer below. Mapping
        // the buffers gives onProcess a plain pointer to write through.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          params, 1);
        timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &VideoProducer::onTimer, this);
        timespec value{0, 1000000};
        // First tick after 1 ms, then one per frame period: 60 fps gives 16666666 ns.
        timespec interval{0, static_cast<long>(1000000000L / fps_)};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, &interval, false);
        pw_thread_loop_unlock(loop_);
        // Must come after the unlock: onState stores the node id from the loop thread, which needs
        // the lock to run callbacks.
        if (!waitUntil([&] { return node_.load() != SPA_ID_INVALID; })) throw std::runtime_error("no producer node");
    }

    ~VideoProducer() { end(); }
    VideoProducer(const VideoProducer&) = delete;
    VideoProducer& operator=(const VideoProducer&) = delete;

    std::uint32_t node() const { return node_.load(); }
    std::uint32_t framesSent() const { return sent_.load(); }

    // Destroys the stream: its consumers see the source go away.
    void end() {
        // A null loop marks a producer that has already ended, so a test may call this and leave
        // the destructor nothing to do.
        if (loop_ == nullptr) return;
        pw_thread_loop_lock(loop_);
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        pw_stream_destroy(stream_);
        pw_thread_loop_unlock(loop_);
        // Stopping joins the loop thread, so the lock has to be released first; otherwise the
        // thread could wait for it forever. Only then may the loop be destroyed.
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

private:
    static void onState(void* self, pw_stream_state, pw_stream_state state, const char*) {
        auto* p = static_cast<VideoProducer*>(self);
        // The node id is read only in these states, by which time the daemon has created the node.
        // It is atomic because the constructor and the tests read it from other threads.
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            p->node_.store(pw_stream_get_node_id(p->stream_));
        }
    }

    static void onParam(void* self, std::uint32_t id, const spa_pod* param) {
        auto* p = static_cast<VideoProducer*>(self);
        // A null param means the format was cleared, which calls for no buffers.
        if (id != SPA_PARAM_Format || param == nullptr) return;
        std::uint8_t storage[512];
        spa_pod_builder b;
        spa_pod_builder_init(&b, storage, sizeof storage);
        spa_pod_frame object;
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
        spa_pod_builder_int(&b, 4);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
        spa_pod_builder_int(&b, 1);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
        // One block holds the whole picture, padding included: a stride of 300 and a height of 32
        // ask for 9600 bytes.
        spa_pod_builder_int(&b, static_cast<std::int32_t>(p->stride_ * p->height_));
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(p->stride_));
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
        spa_pod_frame choice;
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
        // The data type is a bit mask, so the type's number is shifted into a flag; shared memory
        // files are the only kind offered.
        spa_pod_builder_int(&b, 1 << SPA_DATA_MemFd);
        // Nested pods close innermost first: the choice, then the object around it.
        spa_pod_builder_pop(&b, &choice);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
        pw_stream_update_params(p->stream_, params, 1);
    }

    static void onTimer(void* self, std::uint64_t) {
        auto* p = static_cast<VideoProducer*>(self);
        // Only asks for a cycle; the picture itself is written when the stream calls onProcess.
        pw_stream_trigger_process(p->stream_);
    }

    static void onProcess(void* self) {
        auto* p = static_cast<VideoProducer*>(self);
        pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream_);
        // No buffer is free, so this tick is dropped and the frame number does not advance.
        if (buffer == nullptr) return;
        spa_data& data = buffer->buffer->datas[0];
        if (data.data == nullptr || data.maxsize < p->stride_ * p->height_) {
            // A dequeued buffer has to go back even when unused, or the pool would shrink by one
            // each time.
            pw_stream_queue_buffer(p->stream_, buffer);
            return;
        }
        const std::uint32_t frame = p->sent_.load();
        // Formats other than these two are written blue first. All are taken to have four bytes
        // per pixel, so the stride must be at least four times the width.
        const bool red = p->format_ == SPA_VIDEO_FORMAT_RGBx || p->format_ == SPA_VIDEO_FORMAT_RGBA;
        auto* bytes = static_cast<std::uint8_t*>(data.data);
        for (std::uint32_t y = 0; y < p->height_; ++y) {
            std::uint8_t* row = bytes + std::size_t{y} * p->stride_;
            std::memset(row, 0xEE, p->stride_); // padding bytes stay visible if they leak
            for (std::uint32_t x = 0; x < p->width_; ++x) {
                const Bgr c = producerPixel(x, y, p->width_, p->height_, frame);
                row[x * 4] = red ? c.r : c.b;
                row[x * 4 + 1] = c.g;
                row[x * 4 + 2] = red ? c.b : c.r;
                row[x * 4 + 3] = 0xFF;
            }
        }
        data.chunk->offset = 0;
        data.chunk->stride = static_cast<std::int32_t>(p->stride_);
        // Covers full rows including their padding, so consumers must step by the stride and not
        // by the width.
        data.chunk->size = p->stride_ * p->height_;
        pw_stream_queue_buffer(p->stream_, buffer);
        // Raised after queueing, so a count of n means that frames 0 to n - 1 were handed over. A
        // plain load and store is enough, as nothing else writes it.
        p->sent_.store(frame + 1);
    }

    const std::uint32_t format_;
    const std::uint32_t width_;
    const std::uint32_t height_;
    const std::uint32_t stride_;
    const std::uint32_t fps_;
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* timer_ = nullptr;
    pw_stream_events events_{};
    std::atomic<std::uint32_t> node_{SPA_ID_INVALID};
    std::atomic<std::uint32_t> sent_{0};
};

} // namespace kelvra::testing
