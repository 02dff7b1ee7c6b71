/*
 * Consumes one PipeWire video node and hands its frames to the capture session at a limited rate.
 * The constructor connects, offers the formats and waits for one round trip; run() then iterates
 * the same loop until it is halted, fails or the source closes. The callbacks run inside those
 * iterations, so they share plain fields with run() without a lock: onParamChanged stores the
 * picture's format and size, onProcess parks the newest buffer in held_, and run() delivers it
 * when its tick is due. read() exposes that buffer's pixels during the delivery, after which the
 * buffer goes back to the stream.
 */
#include "screen/pipewire_stream_linux.h"

#include "screen/eventfd_wakeup_linux.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/utils/result.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// Several streams may be opened in one process, perhaps on different threads; the once flag makes
// the first one initialise the library while the others wait for it.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct LoopDeleter {
    void operator()(pw_loop* loop) const { pw_loop_destroy(loop); }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
// A core is a connection, so it is ended by disconnecting; the other three handles have a destroy
// call.
struct CoreDeleter {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};

// The formats offered, in order of preference; each one is four bytes a pixel.
constexpr std::uint32_t kFormats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                      SPA_VIDEO_FORMAT_RGBA};

// Tells read() whether red and blue must change places; the formats that start with blue are
// passed on without a copy.
bool redFirst(std::uint32_t format) { return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA; }

// Builds the format offer inside the builder's storage and returns a pointer into it, so that
// storage must live until the offer has been handed over. An Enum choice lists its default first
// and then the alternatives, which is why kFormats[0] is written twice. A Range choice is default,
// minimum, maximum.
const spa_pod* buildEnumFormat(spa_pod_builder& b) {
    spa_pod_frame object;
    spa_pod_frame choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&b, kFormats[0]); // the default
    for (const std::uint32_t format : kFormats) spa_pod_builder_id(&b, format);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, 16384, 16384);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, 30, 1);
    // A minimum of 0/1 also admits producers with a variable rate, which send a frame only when
    // the picture changes.
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_fraction(&b, 1000, 1);
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* buildBuffers(spa_pod_builder& b) {
    spa_pod_frame object;
    spa_pod_frame choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    // The data types are a bit mask. Leaving DMA-BUF out of it means read() can work with an
    // ordinary memory pointer.
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* buildMeta(spa_pod_builder& b, std::uint32_t type, std::int32_t size) {
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, type);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, size);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

class PipeWireCaptureStream final : public CaptureStream, private FrameSource {
public:
    // Owns remoteFd from entry, so each failure before the socket is passed to PipeWire has to
    // close it here. The loop is entered on the calling thread, and run() must iterate it on that
    // same thread.
    PipeWireCaptureStream(int remoteFd, std::uint32_t node, std::chrono::milliseconds interval)
        : interval_(interval), wakeup_(std::make_shared<EventfdWakeup>()) {
        initPipeWire();
        loop_.reset(pw_loop_new(nullptr));
        if (!loop_) {
            if (remoteFd >= 0) ::close(remoteFd);
            throw CaptureError("Graphics capture error: cannot create the PipeWire loop");
        }
        pw_loop_enter(loop_.get());
        context_.reset(pw_context_new(loop_.get(), nullptr, 0));
        if (!context_) {
            if (remoteFd >= 0) ::close(remoteFd);
            throw CaptureError("Graphics capture error: cannot create the PipeWire context");
        }
        // pw_context_connect_fd owns the socket from the call on, also when it fails.
        core_.reset(remoteFd >= 0 ? pw_context_connect_fd(context_.get(), remoteFd, nullptr, 0)
                                  : pw_context_connect(context_.get(), nullptr, 0));
        if (!core_) throw CaptureError("Graphics capture error: cannot connect to PipeWire");
        coreEvents_.version = PW_VERSION_CORE_EVENTS;
        coreEvents_.done = &PipeWireCaptureStream::onCoreDone;
        coreEvents_.error = &PipeWireCaptureStream::onCoreError;
        pw_core_add_listener(core_.get(), &coreListener_, &coreEvents_, this);

        // The false leaves the descriptor's closing to wakeup_. The source exists so that a wakeup
        // from another thread ends a sleeping pw_loop_iterate at once.
        wakeSource_ = pw_loop_add_io(loop_.get(), wakeup_->fd(), SPA_IO_IN, false, &PipeWireCaptureStream::onWake, this);

        stream_.reset(pw_stream_new(core_.get(), "kelvra-screen",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
        if (!stream_) throw CaptureError("Graphics capture error: cannot create the PipeWire stream");
        streamEvents_.version = PW_VERSION_STREAM_EVENTS;
        streamEvents_.state_changed = &PipeWireCaptureStream::onStateChanged;
        streamEvents_.param_changed = &PipeWireCaptureStream::onParamChanged;
        streamEvents_.process = &PipeWireCaptureStream::onProcess;
        streamEvents_.remove_buffer = &PipeWireCaptureStream::onRemoveBuffer;
        pw_stream_add_listener(stream_.get(), &streamListener_, &streamEvents_, this);

        std::uint8_t storage[1024];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, storage, sizeof storage);
        const spa_pod* params[] = {buildEnumFormat(builder)};
        // MAP_BUFFERS has the stream map the shared memory, so read() finds a data pointer.
        // DONT_RECONNECT keeps the stream from being moved to another node when its own goes away;
        // the end is then reported as a closed source.
        const int rc = pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, node,
                                         static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                      PW_STREAM_FLAG_MAP_BUFFERS |
                                                                      PW_STREAM_FLAG_DONT_RECONNECT),
                                         params, 1);
        if (rc < 0) throw CaptureError(std::string("Graphics capture error: ") + spa_strerror(rc));

        // One round trip: a daemon that refuses the stream says so before the start is reported.
        syncSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
        // The loop also ends after two seconds without an answer, and the start then counts as
        // made; a refusal that comes later is thrown by run(). Each iteration sleeps at most 100
        // ms, so the deadline is overrun only slightly.
        const SteadyClock::time_point deadline = SteadyClock::now() + 2s;
        while (!synced_ && !closed_ && !failure_ && SteadyClock::now() < deadline) pw_loop_iterate(loop_.get(), 100);
        // Tested before closed_, because an error can be followed by the unconnected state, and
        // the message says more than a plain close.
        if (failure_) throw CaptureError(*failure_);
        if (closed_) throw CaptureError("SOURCE_CLOSED");
    }

    // Takes things down in reverse order of their dependence: stream, core, context, then the wake
    // source while its loop still exists. The hooks are removed first, so the state changes caused
    // by the teardown do not call back into this object.
    ~PipeWireCaptureStream() override {
        if (!closed_) releaseHeld();
        if (stream_) {
            spa_hook_remove(&streamListener_);
            stream_.reset();
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            core_.reset();
        }
        context_.reset();
        if (wakeSource_ != nullptr) pw_loop_destroy_source(loop_.get(), wakeSource_);
        if (loop_) pw_loop_leave(loop_.get());
    }

    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    std::shared_ptr<CaptureWakeup> wakeup() override { return wakeup_; }

    // Each round looks at the stop conditions first, so a halt returns without an itemClosed event
    // even if the source has closed too. Then comes a due delivery, and after it a sleep in the
    // loop, where new buffers and state changes arrive.
    void run(CaptureEvents& events, const std::atomic<bool>& halt) override {
        SteadyClock::time_point nextTick = SteadyClock::now();
        for (;;) {
            if (halt.load() || wakeup_->pending()) return;
            if (failure_) throw CaptureError(*failure_);
            if (closed_) {
                // The stream's buffers go with its end: one held here is not queued back.
                held_ = nullptr;
                events.itemClosed();
                return;
            }
            SteadyClock::time_point now = SteadyClock::now();
            // A held buffer whose tick is not yet due stays, and onProcess may replace it
            // meanwhile; what is delivered is the newest picture at the tick. The first one goes
            // out at once, since nextTick starts at the present time.
            if (held_ != nullptr && now >= nextTick) {
                events.frameArrived(*this);
                releaseHeld();
                // Half a millisecond of slack keeps the next arrival clear of the pacing limit.
                nextTick = now + interval_ + 500us;
                now = SteadyClock::now();
            }
            // With no buffer held there is no tick to meet, so the sleep is a full second unless
            // an event ends it. This also bounds how long a halt set without a wakeup goes unseen.
            int timeout = 1000;
            if (held_ != nullptr) {
                // Rounded up, because 2.3 ms cut to 2 would wake the loop before the tick and make
                // it spin with zero timeouts. A tick already past gives 0, which polls the loop
                // without sleeping.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                    std::max(nextTick - now, SteadyClock::duration::zero()));
                timeout = static_cast<int>(std::min<std::int64_t>(wait.count(), 1000));
            }
            const int rc = pw_loop_iterate(loop_.get(), timeout);
            // A signal that interrupts the sleep is no failure; the loop simply goes round again.
            if (rc < 0 && rc != -EINTR) throw CaptureError(std::string("Graphics capture error: ") + spa_strerror(rc));
        }
    }

private:
    // FrameSource: the held buffer's pixels, blue first; a red-first format is swapped into a
    // buffer of our own.
    PixelView read() override {
        // An empty view is the answer whenever there are no usable pixels: no held buffer, a
        // missing mapping, or a side shorter than 2 pixels.
        if (held_ == nullptr || width_ < 2 || height_ < 2) return {};
        spa_buffer* buffer = held_->buffer;
        if (buffer->n_datas < 1) return {};
        const spa_data& data = buffer->datas[0];
        if (data.data == nullptr || data.chunk == nullptr) return {};
        // Offset and size come from the producer, so both are held within the mapped area. With
        // maxsize 8000, offset 1000 and size 9000, available becomes 7000.
        const std::size_t offset = std::min<std::size_t>(data.chunk->offset, data.maxsize);
        const std::size_t available = std::min<std::size_t>(data.chunk->size, data.maxsize - offset);
        // Without a positive stride the rows are taken as packed: 1920 pixels make 7680 bytes. A
        // positive stride shorter than a row is refused below, since rows would overlap.
        const std::size_t stride =
            data.chunk->stride > 0 ? static_cast<std::size_t>(data.chunk->stride) : std::size_t{width_} * 4;
        if (stride < std::size_t{width_} * 4) return {};

        const std::uint8_t* pixels = static_cast<const std::uint8_t*>(data.data) + offset;
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::uint32_t width = width_;
        std::uint32_t height = height_;
        // A window's picture may be a region of a larger buffer.
        if (auto* crop = static_cast<spa_meta_region*>(
                spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
            crop != nullptr && spa_meta_region_is_valid(crop)) {
            // The corner is limited to the picture before the size is, so width_ - x cannot wrap
            // below zero. With width_ 1920, a crop at x 100 that is 1900 wide is cut to 1820.
            x = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(crop->region.position.x, 0)), width_);
            y = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(crop->region.position.y, 0)), height_);
            width = std::min(crop->region.size.width, width_ - x);
            height = std::min(crop->region.size.height, height_ - y);
        }
        // With a stride of 7680, a crop at x 10, y 2 starts at 2 * 7680 + 10 * 4 = 15400. From
        // here on bytes counts from that start, not from the buffer's.
        const std::size_t start = std::size_t{y} * stride + std::size_t{x} * 4;
        if (start >= available || width < 2 || height < 2) return {};

        PixelView view;
        view.data = pixels + start;
        view.bytes = available - start;
        view.width = width;
        view.height = height;
        view.stride = stride;
        if (!redFirst(format_)) return view;

        swapped_.resize(std::size_t{width} * height * 4);
        // The vector is reused between frames, so it is cleared first; rows the producer's data
        // does not reach stay zero instead of showing an earlier picture.
        std::fill(swapped_.begin(), swapped_.end(), std::uint8_t{0});
        for (std::uint32_t row = 0; row < height; ++row) {
            const std::size_t from = std::size_t{row} * stride;
            if (from >= view.bytes) break;
            // The last row may be cut short: with 10 bytes left only 2 whole pixels are copied.
            const std::size_t count = std::min<std::size_t>(width, (view.bytes - from) / 4);
            const std::uint8_t* in = view.data + from;
            std::uint8_t* out = swapped_.data() + std::size_t{row} * width * 4;
            for (std::size_t i = 0; i < count; ++i) {
                out[i * 4] = in[i * 4 + 2];
                out[i * 4 + 1] = in[i * 4 + 1];
                out[i * 4 + 2] = in[i * 4];
                out[i * 4 + 3] = in[i * 4 + 3];
            }
        }
        view.data = swapped_.data();
        view.bytes = swapped_.size();
        view.stride = std::size_t{width} * 4;
        return view;
    }

    // Gives the buffer back so the producer can fill it again; a buffer kept too long leaves the
    // stream with fewer to work with. Clearing held_ makes a second call do nothing and prevents
    // queueing it twice.
    void releaseHeld() {
        if (held_ != nullptr && stream_) pw_stream_queue_buffer(stream_.get(), held_);
        held_ = nullptr;
    }

    // The stream takes a buffer back (a new format, the stream's end): if it is the one held here, it
    // must not be read or queued again.
    static void onRemoveBuffer(void* self, pw_buffer* buffer) {
        auto* s = static_cast<PipeWireCaptureStream*>(self);
        if (s->held_ == buffer) s->held_ = nullptr;
    }

    static void onWake(void*, int, std::uint32_t) {
        // Nothing to read: the loop sees the posted quit through `pending()` and returns.
    }

    static void onCoreDone(void* self, std::uint32_t id, int seq) {
        auto* s = static_cast<PipeWireCaptureStream*>(self);
        // Only the answer to the constructor's own sync counts; done events with other numbers are
        // ignored.
        if (id == PW_ID_CORE && seq == s->syncSeq_) s->synced_ = true;
    }

    static void onCoreError(void* self, std::uint32_t id, int, int res, const char* message) {
        auto* s = static_cast<PipeWireCaptureStream*>(self);
        // The connection itself went away (the portal's remote was closed, the daemon stopped).
        if (id == PW_ID_CORE && res == -EPIPE) {
            s->closed_ = true;
            return;
        }
        // Before streaming, a core error means the start was refused, and it is kept for the
        // constructor or run() to throw. Exceptions are not thrown here, because the caller is
        // PipeWire's C code.
        if (id == PW_ID_CORE && !s->streaming_) {
            s->failure_ = std::string("Graphics capture error: ") + (message != nullptr ? message : spa_strerror(res));
        }
    }

    // The same error state has two meanings, told apart by streaming_: before the first streaming
    // state it is a failed start with a message, afterwards it is the end of the source.
    // streaming_ is not reset on a pause, so an error during a pause still counts as the end.
    static void onStateChanged(void* self, pw_stream_state, pw_stream_state state, const char* error) {
        auto* s = static_cast<PipeWireCaptureStream*>(self);
        switch (state) {
        case PW_STREAM_STATE_STREAMING:
            s->streaming_ = true;
            break;
        case PW_STREAM_STATE_ERROR:
            if (s->streaming_) {
                s->closed_ = true;
            } else {
                s->failure_ = std::string("Graphics capture error: ") + (error != nullptr ? error : "stream error");
            }
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            s->closed_ = true;
            break;
        case PW_STREAM_STATE_PAUSED: // a producer may pause while its picture does not change
        case PW_STREAM_STATE_CONNECTING:
            break;
        }
    }

    // Called with the negotiated format, at the start and again when the producer changes it, for
    // example when a captured window is resized. A null param means the format was cleared; the
    // old values then stay.
    static void onParamChanged(void* self, std::uint32_t id, const spa_pod* param) {
        auto* s = static_cast<PipeWireCaptureStream*>(self);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        std::uint32_t mediaType = 0;
        std::uint32_t mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        // The held picture was laid out for the old format and would be misread with the new size,
        // so it goes back before the fields change.
        s->releaseHeld();
        s->format_ = info.format;
        s->width_ = info.size.width;
        s->height_ = info.size.height;

        std::uint8_t storage[1024];
        spa_pod_builder builder;
        spa_pod_builder_init(&builder, storage, sizeof storage);
        const spa_pod* params[] = {
            buildBuffers(builder),
            buildMeta(builder, SPA_META_Header, static_cast<std::int32_t>(sizeof(spa_meta_header))),
            buildMeta(builder, SPA_META_VideoCrop, static_cast<std::int32_t>(sizeof(spa_meta_region))),
        };
        // Answers the format with the buffer kinds and metadata wanted, which completes the
        // negotiation. The three pods share one storage, which must not leave scope before this
        // call.
        pw_stream_update_params(s->stream_.get(), params, 3);
    }

    // Keeps the newest buffer with a picture; every older one goes straight back.
    static void onProcess(void* self) {
        auto* s = static_cast<PipeWireCaptureStream*>(self);
        pw_buffer* newest = nullptr;
        // Drains the queue. If A, an empty B and C are waiting, B goes back at once, A goes back
        // when C is found, and C is kept. If none has a picture, the buffer already held stays.
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream_.get())) {
            if (!hasPicture(buffer)) {
                pw_stream_queue_buffer(s->stream_.get(), buffer);
                continue;
            }
            if (newest != nullptr) pw_stream_queue_buffer(s->stream_.get(), newest);
            newest = buffer;
        }
        if (newest == nullptr) return;
        s->releaseHeld();
        s->held_ = newest;
    }

    // A chunk of size 0 carries no pixels, for instance one that brings only metadata. Damage can
    // be flagged in the chunk or in the header, so both are looked at; a producer that attaches no
    // header passes the second test.
    static bool hasPicture(pw_buffer* buffer) {
        spa_buffer* b = buffer->buffer;
        if (b->n_datas < 1 || b->datas[0].chunk == nullptr || b->datas[0].chunk->size == 0) return false;
        if ((b->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
            header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
            return false;
        }
        return true;
    }

    const std::chrono::milliseconds interval_;
    const std::shared_ptr<EventfdWakeup> wakeup_;
    // Members are destroyed in reverse order, so the declaration order loop, context, core, stream
    // lets each handle go before the one it was made from. wakeup_ stands above them and keeps its
    // descriptor open until they are gone.
    std::unique_ptr<pw_loop, LoopDeleter> loop_;
    std::unique_ptr<pw_context, ContextDeleter> context_;
    std::unique_ptr<pw_core, CoreDeleter> core_;
    std::unique_ptr<pw_stream, StreamDeleter> stream_;
    spa_source* wakeSource_ = nullptr;
    // PipeWire links the hooks into its lists and keeps pointers to the event tables, so these
    // must stay at a fixed address while the listeners are registered; copying is deleted above.
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    pw_core_events coreEvents_{};
    pw_stream_events streamEvents_{};

    int syncSeq_ = -1;
    bool synced_ = false;
    bool streaming_ = false;
    bool closed_ = false;
    std::optional<std::string> failure_;

    std::uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    // Dequeued from the stream and not yet queued back, or null. At most one buffer is held at a
    // time.
    pw_buffer* held_ = nullptr;
    // Backs the view returned for red-first formats, so that view is valid only until the next
    // read().
    std::vector<std::uint8_t> swapped_;
};

} // namespace

std::unique_ptr<CaptureStream> openPipeWireCapture(int remoteFd, std::uint32_t node,
                                                   std::chrono::milliseconds interval) {
    return std::make_unique<PipeWireCaptureStream>(remoteFd, node, interval);
}

} // namespace kelvra
