// Sound capture on the PulseAudio client API (also served by PipeWire's Pulse server).
//
// Every sink input whose process belongs to the capture gets a record stream of its own on its
// sink's monitor, limited to that one sink input (pa_stream_set_monitor_stream). The user's
// streams are never moved or touched, so what they hear does not change. The server converts each
// stream to 48 kHz stereo float; the streams are mixed into one timeline. Sink inputs that appear
// later are followed through the server's change events.
//
// A stream's process is the sink input's `application.process.id`. Native PipeWire streams (and any
// client that leaves it unset on the stream) carry it only on their client, so for those the
// client's properties are asked for before the stream is judged.
//
// Everything runs on the session's capture thread, on a pa_mainloop of its own that wakes at least
// every 30 ms to look at the stop flag.
#include "audio/audio_capture.h"
#include "audio/stream_mixer.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvra {
namespace {

constexpr int kWakeMicroseconds = 30000;
// 1024 frames (21 ms) of 48 kHz stereo float: PipeWire's usual graph period. A shorter fragment makes
// PipeWire shorten the period of the whole graph while the capture runs and lengthen it again when it
// stops, and a native PipeWire player (pw-play) measured here fell silent for good at such a change,
// for the user as well as for the capture.
constexpr std::uint32_t kFragmentBytes = 1024 * 8;

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextRelease {
    void operator()(pa_context* context) const {
        // Callbacks are cleared before disconnecting, because the disconnect changes the state and
        // would otherwise call back into an object that is being torn down.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamRelease {
    void operator()(pa_stream* stream) const {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        // Only a stream that is connecting or ready may be disconnected; one that never connected,
        // failed or ended just loses its reference.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
struct OperationRelease {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
struct ProplistFree {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFree>;
using Context = std::unique_ptr<pa_context, ContextRelease>;
using Stream = std::unique_ptr<pa_stream, StreamRelease>;
using Operation = std::unique_ptr<pa_operation, OperationRelease>;
using Proplist = std::unique_ptr<pa_proplist, ProplistFree>;

// The property is text and has to be a number from end to end: "1234" gives 1234, while "12a", an
// empty value or a missing property gives nothing, which capturesProcess treats as an unknown
// origin.
std::optional<ProcessId> processOf(const pa_proplist* properties) {
    const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    ProcessId process = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), process);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return process;
}

class PulseCapture final : public AudioStream {
public:
    PulseCapture(const LoopbackTarget& target, ProcessTree& processes, const std::atomic<bool>& stop)
        : target_(target), processes_(processes) {
        loop_.reset(pa_mainloop_new());
        if (!loop_) throw AudioError("pa_mainloop_new failed");
        Proplist properties(pa_proplist_new());
        pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Kelvra Zav");
        pa_proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, "production");
        context_.reset(
            pa_context_new_with_proplist(pa_mainloop_get_api(loop_.get()), "screen audio", properties.get()));
        if (!context_) throw AudioError("pa_context_new failed");
        pa_context_set_state_callback(context_.get(), &PulseCapture::onContextState, this);
        // The null server name selects the default server, and NOAUTOSPAWN makes the connect fail
        // instead of launching a daemon when none is running.
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) throw contextError();
        // Each pass sleeps in the loop for at most one wake interval, so a stop request or a
        // failed connection ends the wait promptly.
        while (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            if (contextFailed_) throw contextError();
            if (stop.load()) throw AudioError("запуск прерван");
            iterate();
        }

        // Subscribing comes before listing, so a sink input that appears between the two is still
        // announced. One reported by both routes is caught by the duplicate check in follow().
        pa_context_set_subscribe_callback(context_.get(), &PulseCapture::onEvent, this);
        Operation subscribed(pa_context_subscribe(context_.get(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        Operation listed(pa_context_get_sink_input_info_list(context_.get(), &PulseCapture::onSinkInput, this));
        if (!subscribed || !listed) throw contextError();
        // Waiting for the list means that matching sink inputs already have record streams
        // requested when open() returns.
        while (pa_operation_get_state(listed.get()) == PA_OPERATION_RUNNING) {
            if (contextFailed_) throw contextError();
            if (stop.load()) throw AudioError("запуск прерван");
            iterate();
        }
    }

    ~PulseCapture() override {
        records_.clear(); // streams before their context, the context before its loop
        context_.reset();
    }

    void run(PcmBuffer& buffer, const std::atomic<bool>& stop) override {
        std::vector<float> mixed;
        while (!stop.load()) {
            iterate();
            // Checked right after the iteration that may have set it, so no further work is done
            // on a dead connection. The exception carries the complete diagnostic line, which the
            // capture thread prints without a prefix.
            if (contextFailed_) {
                throw AudioCaptureEnded(std::string("захват звука демонстрации остановлен: ") +
                                        pa_strerror(pa_context_errno(context_.get())));
            }
            // Ended streams are removed here and not in their state callback, where erasing the
            // record would free the very stream and userdata the callback is using.
            reapEndedStreams();
            mixer_.drainReady(mixed);
            if (!mixed.empty()) buffer.append(mixed);
            // Clearing keeps the vector's storage for the next pass.
            mixed.clear();
        }
    }

private:
    // State kept for one sink input. Stream callbacks receive its address, so it lives behind a
    // unique_ptr and stays put when the map rehashes; owner leads from a static callback back to
    // the mixer.
    struct Record {
        PulseCapture* owner = nullptr;
        std::uint32_t sinkInput = PA_INVALID_INDEX;
        Stream stream;
        bool wasReady = false;
        bool ended = false;
    };

    AudioError contextError() const { return AudioError(pa_strerror(pa_context_errno(context_.get()))); }

    // One prepare, poll and dispatch round. A loop error is recorded like a lost connection, so
    // callers have a single flag to test after each round.
    void iterate() {
        if (pa_mainloop_prepare(loop_.get(), kWakeMicroseconds) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
            pa_mainloop_dispatch(loop_.get()) < 0) {
            contextFailed_ = true;
        }
    }

    static void onContextState(pa_context* context, void* self) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            static_cast<PulseCapture*>(self)->contextFailed_ = true;
    }

    // The event type packs a facility and a kind into one value, separated by the two masks. New
    // and changed sink inputs both lead to a query, so one whose process did not match before is
    // judged again after a change.
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* capture = static_cast<PulseCapture*>(self);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            capture->forget(index);
            return;
        }
        capture->query(context, index);
    }

    void query(pa_context* context, std::uint32_t sinkInput) {
        // Releasing the operation at once drops only this reference and does not cancel the
        // request; the answer reaches onSinkInput in a later iteration.
        Operation(pa_context_get_sink_input_info(context, sinkInput, &PulseCapture::onSinkInput, this));
    }

    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        if (eol != 0 || info == nullptr) return;
        auto* capture = static_cast<PulseCapture*>(self);
        const std::optional<ProcessId> process = processOf(info->proplist);
        if (!process && info->client != PA_INVALID_INDEX) {
            capture->askClient(info->client, info->index);
            return;
        }
        capture->consider(info->index, process);
    }

    void consider(std::uint32_t sinkInput, std::optional<ProcessId> process) {
        if (capturesProcess(target_, processes_, process)) follow(sinkInput);
    }

    // A sink input waiting for its client's properties.
    struct ClientQuery {
        PulseCapture* owner = nullptr;
        std::uint32_t sinkInput = PA_INVALID_INDEX;
        bool answered = false;
    };

    void askClient(std::uint32_t client, std::uint32_t sinkInput) {
        ClientQuery& query = clientQueries_.emplace_back(ClientQuery{this, sinkInput});
        if (!Operation(pa_context_get_client_info(context_.get(), client, &PulseCapture::onClient, &query))) {
            clientQueries_.pop_back();
            consider(sinkInput, std::nullopt);
        }
    }

    static void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
        auto* query = static_cast<ClientQuery*>(userdata);
        PulseCapture* capture = query->owner;
        if (eol == 0) {
            if (info != nullptr && !query->answered) {
                query->answered = true;
                capture->consider(query->sinkInput, processOf(info->proplist));
            }
            return;
        }
        // The end of the answer, or no answer (the client went away): a stream of unknown origin.
        if (!query->answered) capture->consider(query->sinkInput, std::nullopt);
        capture->clientQueries_.remove_if([query](const ClientQuery& q) { return &q == query; });
    }

    // Opens a record stream for one sink input. The mixer and the table learn of it only once the
    // connect request is accepted; on an earlier return the local record releases its stream.
    void follow(std::uint32_t sinkInput) {
        if (records_.contains(sinkInput)) return;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPcmSampleRate, kPcmChannels};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        auto record = std::make_unique<Record>();
        record->owner = this;
        record->sinkInput = sinkInput;
        record->stream.reset(pa_stream_new(context_.get(), "screen audio", &spec, &map));
        if (!record->stream) return;
        // This has to be set before the stream connects. With no source named in the connect call,
        // the server takes the monitor of the sink this input plays on.
        pa_stream_set_monitor_stream(record->stream.get(), sinkInput);
        pa_stream_set_state_callback(record->stream.get(), &PulseCapture::onStreamState, record.get());
        pa_stream_set_read_callback(record->stream.get(), &PulseCapture::onRead, record.get());
        pa_buffer_attr attributes{};
        // The maximum value leaves the buffer length to the server, while fragsize asks for pieces
        // of 480 frames of 8 bytes, 3840 bytes each.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = kFragmentBytes;
        // ADJUST_LATENCY lets the server tune the source's latency to the fragment size. DONT_MOVE
        // forbids moving the stream to another source, so it ends instead and reapEndedStreams()
        // picks it up.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(record->stream.get(), nullptr, &attributes, flags) < 0) return;
        mixer_.add(sinkInput);
        records_.emplace(sinkInput, std::move(record));
    }

    void forget(std::uint32_t sinkInput) {
        records_.erase(sinkInput);
        mixer_.remove(sinkInput);
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* record = static_cast<Record*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) record->wasReady = true;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) record->ended = true;
    }

    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* record = static_cast<Record*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A peek that yields zero bytes means the queue is empty, and nothing may be dropped then.
        // Null data with a non-zero size is a hole in the recording: it is not mixed, yet it still
        // has to be dropped for reading to advance.
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            if (data != nullptr) {
                record->owner->mixer_.write(record->sinkInput,
                                            std::span(static_cast<const float*>(data), bytes / sizeof(float)));
            }
            pa_stream_drop(stream);
        }
    }

    // A record stream the server ended (its sink input moved to another sink, or went away): drop
    // it, and look again at a sink input that still exists.
    void reapEndedStreams() {
        std::vector<std::uint32_t> retry;
        for (auto it = records_.begin(); it != records_.end();) {
            if (!it->second->ended) {
                ++it;
                continue;
            }
            // Only a stream that once worked is looked up again. Retrying one the server refused
            // from the start could repeat the refusal on every pass.
            if (it->second->wasReady) retry.push_back(it->first);
            mixer_.remove(it->first);
            it = records_.erase(it);
        }
        // The queries only send requests. By the time the answers arrive the old records are gone,
        // so follow() does not mistake a surviving sink input for a duplicate.
        for (const std::uint32_t sinkInput : retry) query(context_.get(), sinkInput);
    }

    const LoopbackTarget target_;
    ProcessTree& processes_;
    Mainloop loop_;
    Context context_;
    bool contextFailed_ = false;
    StreamMixer mixer_;
    std::unordered_map<std::uint32_t, std::unique_ptr<Record>> records_;
    std::list<ClientQuery> clientQueries_; // stable addresses: each is the userdata of its request
};

// Owns the process tree and lends it by reference to each stream it opens, so the backend has to
// outlive those streams.
class PulseBackend final : public AudioBackend {
public:
    explicit PulseBackend(std::unique_ptr<ProcessTree> processes) : processes_(std::move(processes)) {}
    std::unique_ptr<AudioStream> open(const LoopbackTarget& target, const std::atomic<bool>& stop) override {
        return std::make_unique<PulseCapture>(target, *processes_, stop);
    }

private:
    std::unique_ptr<ProcessTree> processes_;
};

} // namespace

std::unique_ptr<AudioBackend> makePlatformAudioBackend() {
    return std::make_unique<PulseBackend>(makePlatformProcessTree());
}

} // namespace kelvra
