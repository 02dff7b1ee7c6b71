/*
 * Runs one capture thread per source id and serves its encoded frames to callers. Starting
 * resolves the target, spawns a thread that opens a backend stream, and puts the session in the
 * table only after that thread reports success. The stream then feeds FrameHandler, which drops
 * early frames and publishes the rest to the slot in SessionShared, where frame requests read
 * them. Stopping takes the session out of the table first, then raises halt, posts the wake-up and
 * joins. The table lock is released before anything that blocks on a capture thread.
 */
#include "screen/capture.h"

#include "screen/thread_name.h"
#include "screen/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

namespace kelvra {

// The newline is joined to the text so that the line goes out in one fwrite and output from two
// threads does not split it.
void writeDiagnosticLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// CaptureParams and FrameHandler

CaptureParams CaptureParams::from(std::uint32_t maxWidth, std::uint32_t maxHeight, std::uint32_t fps,
                                  std::optional<std::uint8_t> quality) {
    CaptureParams params;
    params.maxWidth = maxWidth;
    params.maxHeight = maxHeight;
    // The lower bound keeps interval() from dividing by zero: 0 becomes 1 and gives 1000 ms, 120
    // becomes 60 and gives 16 ms.
    params.fps = std::clamp<std::uint32_t>(fps, 1, 60);
    params.quality = quality ? clampQuality(*quality) : std::uint8_t{72};
    return params;
}

FrameHandler::FrameHandler(const CaptureParams& params, std::shared_ptr<SessionShared> shared, Clock clock)
    : interval_(params.interval()), params_(params), shared_(std::move(shared)),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })) {
    lastAccepted_ = clock_() - std::chrono::seconds(1); // the first frame is always accepted
}

void FrameHandler::frameArrived(FrameSource& frame) {
    std::lock_guard lock(mutex_);
    if (shared_->halt.load(std::memory_order_relaxed)) return;
    const SteadyClock::time_point now = clock_();
    // A clock reading behind the last accepted time counts as zero elapsed, so the frame is
    // dropped. At 30 fps the interval is 33 ms: a frame after 20 ms is dropped, one after 34 ms
    // goes on.
    const SteadyClock::duration elapsed = now > lastAccepted_ ? now - lastAccepted_ : SteadyClock::duration::zero();
    if (elapsed < interval_) return; // too early: dropped before any pixel work

    const PixelView view = frame.read();
    // An unreadable picture comes back as an empty view. Returning before lastAccepted_ moves
    // means the next frame does not have to wait out an interval for it.
    if (view.width < 2 || view.height < 2 || view.data == nullptr) return;
    const std::uint8_t* pixels = unpadRows(view, scratch_, WorkerPool::shared());
    // Pacing counts from arrival, not from the end of encoding, so encoding time is not added to
    // the interval.
    lastAccepted_ = now;
    encodeAndPublish(pixels, {view.width, view.height}, params_.maxWidth, params_.maxHeight, params_.quality, scratch_,
                     shared_->slot);
}

void FrameHandler::itemClosed() {
    std::lock_guard lock(mutex_);
    // Set before the waits end, because a woken frame request looks at closed to choose its
    // answer.
    shared_->closed.store(true);
    shared_->slot.endWaits();
}

SteadyClock::time_point FrameHandler::lastAccepted() const {
    std::lock_guard lock(mutex_);
    return lastAccepted_;
}

// ---------------------------------------------------------------------------------------------
// ScreenCapture

ScreenCapture::ScreenCapture(SourcePlatform& sources, CaptureBackend& backend, WindowRegistry& registry,
                             DiagnosticSink diagnostics)
    : sources_(sources, registry), backend_(backend), diagnostics_(std::move(diagnostics)) {}

struct ScreenCapture::CaptureThread {
    std::thread thread;
    // Set by the capture thread before it reports a successful start; read by stoppers after.
    std::shared_ptr<CaptureWakeup> wakeup;
    // Raised as the thread's last step; a stop that sees it no longer needs to post a quit.
    std::atomic<bool> finished{false};
    // Written by the capture thread before it ends; read after joining it.
    enum class Outcome { ok, error, crashed } outcome = Outcome::ok;
    std::string error;

    ~CaptureThread() {
        if (thread.joinable()) thread.detach(); // only when a stop gave up waiting for it
    }
};

void ScreenCapture::start(std::uint32_t id, const CaptureParams& params) {
    std::optional<Session> previous;
    {
        std::lock_guard lock(tableMutex_);
        if (const auto found = table_.find(id); found != table_.end()) {
            if (found->second.params == params) return; // reused as it is, even when closed
            // Taken out under the lock and stopped after it, since a stop can block for seconds.
            // If that stop throws, this start fails and the id is left without a session.
            previous = std::move(found->second);
            table_.erase(found);
        }
    }
    if (previous) stopSession(std::move(*previous));

    const CaptureTarget target = sources_.resolve(id);
    auto shared = std::make_shared<SessionShared>();
    auto thread = std::make_shared<CaptureThread>();
    std::promise<std::optional<std::string>> started;
    std::future<std::optional<std::string>> report = started.get_future();

    CaptureBackend& backend = backend_;
    // The thread keeps a raw pointer to its own record: the record outlives the thread because
    // whoever joins it (a stop, or this start on failure) holds a reference.
    CaptureThread* self = thread.get();
    try {
        // Apart from self and the backend, the lambda owns what it uses, because this call can
        // time out and return while the thread is still opening its stream.
        thread->thread = std::thread([self, shared, params, target, &backend, started = std::move(started)]() mutable {
            setCurrentThreadName("cap-" + std::to_string(target.id));
            // Decides where an exception goes: before the report it becomes the caller's error,
            // afterwards the promise is used up and the failure is kept in outcome for the stop to
            // read.
            bool reported = false;
            try {
                FrameHandler handler(params, shared);
                std::unique_ptr<CaptureStream> stream = backend.open(target, params.interval());
                // Stored before set_value, whose hand-over to the waiting future makes the write
                // visible to later stoppers.
                self->wakeup = stream->wakeup();
                reported = true;
                started.set_value(std::nullopt);
                stream->run(handler, shared->halt);
            } catch (const CaptureError& e) {
                if (!reported) {
                    started.set_value(std::string(e.what()));
                } else {
                    self->outcome = CaptureThread::Outcome::error;
                    self->error = e.what();
                }
            } catch (const std::exception& e) {
                if (!reported) {
                    started.set_value(std::string("Failed to initialize the capture thread: ") + e.what());
                } else {
                    self->outcome = CaptureThread::Outcome::crashed;
                }
            } catch (...) {
                if (!reported) {
                    started.set_value(std::string("Failed to initialize the capture thread"));
                } else {
                    self->outcome = CaptureThread::Outcome::crashed;
                }
            }
            self->finished.store(true);
        });
    } catch (const std::system_error& e) {
        throw CommandError(std::string("Failed to initialize the capture thread: ") + e.what());
    }

    if (report.wait_for(startTimeout_) != std::future_status::ready) {
        // The platform did not answer in time. The thread is told to end as soon as it can and is
        // joined in the background; this start fails so that the caller is not held any longer.
        shared->halt.store(true);
        abandonStartingThread(std::move(thread));
        diagnostics_("поток захвата экрана не сообщил о запуске за " + std::to_string(startTimeout_.count()) + " мс");
        throw CommandError("Захват экрана не запустился вовремя");
    }
    if (std::optional<std::string> failure = report.get()) {
        thread->thread.join();
        throw CommandError(*failure);
    }

    std::optional<Session> replaced;
    {
        std::lock_guard lock(tableMutex_);
        // operator[] makes an empty entry for a new id, so a null thread tells it from a session
        // stored by a start that ran at the same time. The later one to get here keeps the entry
        // and stops the other.
        auto& slot = table_[id];
        if (slot.thread) replaced = std::move(slot); // another start of this id won the race
        slot = Session{params, std::move(shared), std::move(thread)};
    }
    if (replaced) {
        try {
            stopSession(std::move(*replaced));
        } catch (const CommandError&) {
            // the diagnostic line is written; this start still succeeded
        }
    }
}

Bytes ScreenCapture::frame(std::uint32_t id, std::uint32_t since, std::chrono::milliseconds wait) {
    std::shared_ptr<SessionShared> shared;
    {
        std::lock_guard lock(tableMutex_);
        const auto found = table_.find(id);
        if (found == table_.end()) throw CommandError("Захват экрана не запущен");
        // Holding its own reference keeps the slot alive if a stop erases the session during the
        // wait.
        shared = found->second.shared;
        if (waitsEnded_) wait = {};
    }
    if (shared->closed.load()) throw CommandError("SOURCE_CLOSED");
    if (wait > std::chrono::milliseconds::zero()) {
        shared->slot.waitNewer(since, std::min(wait, maxFrameWait_));
        // The state can change during the sleep, so both flags are read after it; a closed source
        // is reported ahead of a stop.
        if (shared->closed.load()) throw CommandError("SOURCE_CLOSED");
        if (shared->halt.load()) throw CommandError("Захват экрана не запущен");
    }
    return shared->slot.record(since);
}

void ScreenCapture::endFrameWaits() {
    std::lock_guard lock(tableMutex_);
    waitsEnded_ = true;
    for (auto& [id, session] : table_) session.shared->slot.endWaits();
}

void ScreenCapture::stop(std::uint32_t id) {
    std::optional<Session> session;
    {
        std::lock_guard lock(tableMutex_);
        const auto found = table_.find(id);
        if (found == table_.end()) return;
        session = std::move(found->second);
        table_.erase(found);
    }
    stopSession(std::move(*session));
}

void ScreenCapture::abandonStartingThread(std::shared_ptr<CaptureThread> thread) {
    try {
        std::thread([thread] {
            setCurrentThreadName("screen-stop");
            thread->thread.join();
        }).detach();
    } catch (const std::system_error&) {
        // The record detaches its thread when the last reference goes; it ends on its own.
    }
}

void ScreenCapture::stopSession(Session session) {
    // halt goes up before the waits end, so a woken frame request finds it and answers that
    // capture is not running.
    session.shared->halt.store(true);
    session.shared->slot.endWaits();
    CaptureThread& capture = *session.thread;

    // Ask the loop to return; its wake-up may not be ready yet in a backend that makes it late.
    bool asked = false;
    // Up to 40 tries 25 ms apart, about one second. finished cuts it short when the thread has
    // already ended, for instance after its source closed.
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (capture.finished.load()) {
            asked = true;
            break;
        }
        std::string error;
        const auto post = capture.wakeup ? capture.wakeup->postQuit(error) : CaptureWakeup::Post::notReady;
        if (post == CaptureWakeup::Post::posted) {
            asked = true;
            break;
        }
        if (post == CaptureWakeup::Post::failed) diagnostics_(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!asked) diagnostics_("остановка захвата экрана: не удалось остановить поток захвата");

    // std::thread has no timed join, so a helper does the join and fulfils a promise that can be
    // waited on with a limit. The promise is shared because the helper may outlive this call.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread helper;
    try {
        helper = std::thread([thread = session.thread, done] {
            setCurrentThreadName("screen-stop");
            thread->thread.join();
            done->set_value();
        });
    } catch (const std::system_error& e) {
        diagnostics_(std::string("не удалось дождаться остановки захвата экрана: ") + e.what());
        throw CommandError("не удалось остановить захват экрана");
    }
    if (ended.wait_for(stopTimeout_) != std::future_status::ready) {
        helper.detach(); // it finishes on its own whenever the capture thread does
        diagnostics_("поток захвата экрана не завершился за 3 с");
        throw CommandError("поток захвата экрана не завершился");
    }
    helper.join();
    // The join orders the thread's writes before this read. A capture error is only logged and the
    // stop succeeds; a crash also makes the stop throw.
    switch (capture.outcome) {
    case CaptureThread::Outcome::ok:
        return;
    case CaptureThread::Outcome::error:
        diagnostics_("захват экрана завершился с ошибкой: " + capture.error);
        return;
    case CaptureThread::Outcome::crashed:
        diagnostics_("поток захвата экрана упал");
        throw CommandError("поток захвата экрана упал");
    }
}

std::size_t ScreenCapture::frameWaitersForTest(std::uint32_t id) const {
    std::lock_guard lock(tableMutex_);
    const auto found = table_.find(id);
    return found == table_.end() ? 0 : found->second.shared->slot.waitingForTest();
}

// Sessions whose source has closed count too, since they stay in the table until stopped or
// replaced.
std::size_t ScreenCapture::sessionCount() const {
    std::lock_guard lock(tableMutex_);
    return table_.size();
}

ScreenCapture::~ScreenCapture() {
    std::map<std::uint32_t, Session> sessions;
    {
        std::lock_guard lock(tableMutex_);
        // Emptied in one swap so that the stops, each of which may block, run one after another
        // without the table lock.
        sessions.swap(table_);
    }
    for (auto& [id, session] : sessions) {
        try {
            stopSession(std::move(session));
        } catch (const CommandError&) {
            // already written as a diagnostic line
        }
    }
}

} // namespace kelvra
