/*
 * Runs one capture thread per shared source and keeps the running captures in a table keyed by
 * source id. A start resolves whose sound to take, ends an earlier capture of the same id,
 * launches the thread and waits for its one-time report before the session enters the table. From
 * then on the thread fills the session's buffer while polls empty it, and the two share only that
 * buffer and a stop flag. Sessions leave the table under its lock but are joined after it is
 * released, so a slow capture does not block the other commands.
 */
#include "audio/audio_capture.h"

#include "screen/thread_name.h"

#include <future>
#include <system_error>

namespace kelvra {
namespace {

constexpr std::string_view kUnavailable = "AUDIO_UNAVAILABLE";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimAscii(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string unavailable(std::string_view description) {
    const std::string_view trimmed = trimAscii(description);
    // A blank description gives the bare code without a colon; " device lost\n" gives
    // "AUDIO_UNAVAILABLE: device lost".
    if (trimmed.empty()) return std::string(kUnavailable);
    return std::string(kUnavailable) + ": " + std::string(trimmed);
}

// What the capture thread reports to its starter: nothing on success, the page's text otherwise.
using StartReport = std::optional<std::string>;

void runCaptureThread(std::uint32_t sourceId, AudioBackend& backend, LoopbackTarget target,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PcmBuffer> buffer,
                      std::promise<StartReport> started, AudioTable::DiagnosticLine diagnostics) {
    setCurrentThreadName("screen-audio-" + std::to_string(sourceId));
    std::unique_ptr<AudioStream> stream;
    try {
        stream = backend.open(target, *stop);
    } catch (const std::exception& e) {
        started.set_value(unavailable(e.what()));
        return;
    }
    // Releases the waiting starter, so later failures can only go to the diagnostic line.
    started.set_value(std::nullopt);
    try {
        stream->run(*buffer, *stop);
    } catch (const AudioCaptureEnded& e) {
        diagnostics(e.what());
    } catch (const std::exception& e) {
        diagnostics(std::string("захват звука демонстрации остановлен: ") + e.what());
    }
    // The stream goes before the end is marked, so nothing can be appended afterwards. This is
    // also reached after a failed run, which lets the page see the end.
    stream.reset();
    buffer->markEnded();
}

} // namespace

std::string normaliseAudioMode(std::string_view mode) {
    std::string out(trimAscii(mode));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool capturesProcess(const LoopbackTarget& target, ProcessTree& tree, std::optional<ProcessId> process) {
    if (!process) return !target.includeTree;
    // With target {100, true}, a child of 100 gives true == true and is captured; with {100,
    // false} the same child gives true == false and is left out.
    return isInProcessTree(tree, target.process, *process) == target.includeTree;
}

AudioTable::AudioTable(AudioBackend& backend, WindowProcessLookup lookupWindowProcess, ProcessId hostProcess,
                       DiagnosticLine diagnostics)
    : backend_(backend), lookupWindowProcess_(std::move(lookupWindowProcess)), hostProcess_(hostProcess),
      diagnostics_(std::move(diagnostics)) {}

AudioTable::~AudioTable() {
    std::map<std::uint32_t, AudioSession> sessions;
    {
        std::lock_guard lock(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& [id, session] : sessions) finish(std::move(session));
}

LoopbackTarget AudioTable::targetFor(std::uint32_t sourceId, std::string_view mode) const {
    const std::string normalised = normaliseAudioMode(mode);
    if (normalised == "system") return LoopbackTarget{hostProcess_, false};
    if (normalised == "app") {
        // No value means the window is unknown, while 0 means it exists but its owner is not
        // reported.
        const std::optional<ProcessId> owner = lookupWindowProcess_(sourceId);
        if (!owner) throw CommandError("Окно не найдено");
        // A window the desktop does not say whose it is: its sound cannot be told from the others'.
        if (*owner == 0) {
            throw CommandError(std::string(kUnavailable) + ": рабочий стол не сообщает, какой программе принадлежит окно");
        }
        return LoopbackTarget{*owner, true};
    }
    throw CommandError("Неизвестный режим звука");
}

void AudioTable::finish(AudioSession session) {
    // The flag must be set before the join, since the capture loop returns only on it or on its
    // own failure.
    session.stop->store(true);
    if (session.thread.joinable()) session.thread.join();
}

void AudioTable::start(std::uint32_t sourceId, std::string_view mode) {
    // Resolved first, so a bad mode or a missing window throws while the existing capture keeps
    // running.
    const LoopbackTarget target = targetFor(sourceId, mode);
    stop(sourceId);

    AudioSession session{std::make_shared<std::atomic<bool>>(false), std::make_shared<PcmBuffer>(), {}};
    std::promise<StartReport> started;
    std::future<StartReport> report = started.get_future();
    const auto deadline = std::chrono::steady_clock::now() + startTimeout_;
    try {
        // The thread shares ownership of the flag and buffer but only refers to the backend, which
        // must therefore outlive the join.
        session.thread = std::thread(runCaptureThread, sourceId, std::ref(backend_), target, session.stop,
                                     session.buffer, std::move(started), diagnostics_);
    } catch (const std::system_error& e) {
        throw CommandError(e.what());
    }

    // Stays in place unless a report arrives in time; an empty report means success.
    StartReport outcome = std::string(kUnavailable) + ": таймаут запуска";
    if (report.wait_until(deadline) == std::future_status::ready) {
        try {
            outcome = report.get();
        } catch (const std::future_error&) {
            // the thread ended without reporting: answered like a time-out
        }
    }
    if (outcome) {
        // Joining waits for the backend to notice the flag, so a timed-out start can last longer
        // than the timeout.
        finish(std::move(session));
        throw CommandError(*outcome);
    }

    std::optional<AudioSession> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = sessions_[sourceId];
        // A slot just created by the lookup has a null flag, which tells it from a live session.
        if (slot.stop) replaced = std::move(slot); // another start of this id inserted meanwhile
        slot = std::move(session);
    }
    if (replaced) finish(std::move(*replaced));
}

Bytes AudioTable::chunk(std::uint32_t sourceId, std::uint32_t since) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(sourceId);
    if (found == sessions_.end()) throw CommandError("Захват звука не запущен");
    // Taken under the table's lock, so the session cannot be removed during the read. A capture
    // that ended by itself stays listed until stopped, so its last samples and end marker can
    // still be fetched.
    return found->second.buffer->takeChunk(since);
}

// An id without a session is silently accepted, which lets a start call this unconditionally.
void AudioTable::stop(std::uint32_t sourceId) {
    std::optional<AudioSession> session;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = sessions_.find(sourceId); found != sessions_.end()) {
            session = std::move(found->second);
            sessions_.erase(found);
        }
    }
    if (session) finish(std::move(*session));
}

std::size_t AudioTable::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

} // namespace kelvra
