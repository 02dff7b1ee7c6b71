/*
 * Lists monitors and windows as capture sources and runs capture sessions, one per source id, each
 * on its own thread. Listing gives windows their ids through the registry; starting a capture or
 * asking for bounds turns an id back into a handle and checks that the window is still there. The
 * capture thread hands frames to a FrameHandler, which paces them, encodes them and publishes them
 * into the shared slot that frame() reads. A stop takes the session out of the table first, then
 * sets the halt flag, wakes the thread and waits for it with a time limit.
 */
#include "screen/windows.h"

#include "screen/thread_name.h"
#include "screen/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

namespace kelvra {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Each pass checks one whole character. The lead byte fixes the number of continuation bytes
    // and, for some leads, a narrower range for the second byte: E0 80 80 fails because 80 is
    // below A0.
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        // C0 and C1 could only start overlong forms of ASCII, so they fall through to the
        // rejection, as do stray continuation bytes and F5 to FF.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;  // no overlong forms
            if (c == 0xED) high = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;  // no overlong forms
            if (c == 0xF4) high = 0x8F; // nothing above U+10FFFF
        } else {
            return false;
        }
        // The length is tested before p[1] is read: E2 82 at the end of the text leaves 2 bytes
        // with extra 2, so it is rejected.
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += extra + 1;
    }
    return true;
}

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at byte `i`; a lead byte without its continuation bytes is taken
// as a character of its own.
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (i + static_cast<std::size_t>(extra) >= text.size()) extra = 0;
    // The mask keeps the payload bits of the lead byte: E3 80 80 gives 3, then 0xC0, then 0x3000,
    // the ideographic space.
    char32_t value = extra == 0 ? c : c & (0x3FU >> extra);
    for (int k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    length = static_cast<std::size_t>(extra) + 1;
    return value;
}

} // namespace

// The result is a view into the caller's text and must not outlive it; text of white space alone
// gives an empty view. The two scans cannot cross, since the second one stops at begin.
std::string_view trimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 1;
        if (!isWhiteSpace(decodeAt(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1; // step back to the first byte of the last character
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 1;
        if (!isWhiteSpace(decodeAt(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void writeDiagnosticLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    // Line and line feed go out in one call, so output from another thread cannot land between
    // them.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// WindowRegistry

WindowRegistry& WindowRegistry::instance() {
    static WindowRegistry registry;
    return registry;
}

// A handle seen before keeps its id, so a window has the same id from one listing to the next.
// Neither this function nor refresh() locks mutex_ itself, unlike the lookups below.
std::uint32_t WindowRegistry::Scan::idFor(WindowHandle handle) {
    WindowRegistry& r = registry_;
    if (const auto found = r.byHandle_.find(handle); found != r.byHandle_.end()) return found->second;
    const std::uint32_t id = r.counter_ <= 0xBFFFFFFFU ? r.counter_ + kFirstWindowId : 0xFFFFFFFFU;
    // At 0xBFFFFFFF the counter stops growing, so adding kFirstWindowId gives the same id from
    // then on rather than wrapping round to lower ones.
    if (r.counter_ <= 0xBFFFFFFEU) ++r.counter_;
    r.byHandle_.emplace(handle, id);
    return id;
}

void WindowRegistry::Scan::refresh(std::uint32_t id, WindowHandle handle, ProcessId process) {
    registry_.byId_[id] = Entry{handle, process};
}

std::optional<WindowHandle> WindowRegistry::lookupWindow(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end()) return std::nullopt;
    return found->second.handle;
}

std::optional<ProcessId> WindowRegistry::lookupWindowProcess(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end()) return std::nullopt;
    return found->second.process;
}

// ---------------------------------------------------------------------------------------------
// CaptureParams and FrameHandler

CaptureParams CaptureParams::from(std::uint32_t maxWidth, std::uint32_t maxHeight, std::uint32_t fps,
                                  std::optional<std::uint8_t> quality) {
    CaptureParams params;
    params.maxWidth = maxWidth;
    params.maxHeight = maxHeight;
    // Keeps the rate between 1 and 60: 0 becomes 1 and 240 becomes 60. A missing quality becomes
    // 72.
    params.fps = std::clamp<std::uint32_t>(fps, 1, 60);
    params.quality = quality ? clampQuality(*quality) : std::uint8_t{72};
    return params;
}

FrameHandler::FrameHandler(const CaptureParams& params, std::shared_ptr<SessionShared> shared, Clock clock)
    : interval_(params.interval()), params_(params), shared_(std::move(shared)),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })) {
    lastAccepted_ = clock_() - std::chrono::seconds(1); // the first frame is always accepted
}

// Holds mutex_ from start to end, so frames are handled one at a time and itemClosed() waits for
// the one in progress.
void FrameHandler::frameArrived(FrameSource& frame) {
    std::lock_guard lock(mutex_);
    if (shared_->halt.load(std::memory_order_relaxed)) return;
    const SteadyClock::time_point now = clock_();
    // A clock reading before lastAccepted_ counts as zero elapsed time instead of a negative span.
    const SteadyClock::duration elapsed = now > lastAccepted_ ? now - lastAccepted_ : SteadyClock::duration::zero();
    if (elapsed < interval_) return; // too early: dropped before any pixel work

    const PixelView view = frame.read();
    if (view.width < 2 || view.height < 2 || view.data == nullptr) return;
    const std::uint8_t* pixels = unpadRows(view, scratch_, WorkerPool::shared());
    // Set only after the frame proved usable, so a frame without pixels does not delay the next
    // one. The time is that of the arrival, not of the finished encoding, which keeps encoding
    // time from stretching the interval.
    lastAccepted_ = now;
    encodeAndPublish(pixels, {view.width, view.height}, params_.maxWidth, params_.maxHeight, params_.quality,
                     scratch_, shared_->slot);
}

void FrameHandler::itemClosed() {
    std::lock_guard lock(mutex_);
    shared_->closed.store(true);
}

SteadyClock::time_point FrameHandler::lastAccepted() const {
    std::lock_guard lock(mutex_);
    return lastAccepted_;
}

// ---------------------------------------------------------------------------------------------
// ScreenCapture: sources

ScreenCapture::ScreenCapture(SourcePlatform& sources, CaptureBackend& backend, WindowRegistry& registry,
                             DiagnosticSink diagnostics)
    : sources_(sources), backend_(backend), registry_(registry), diagnostics_(std::move(diagnostics)) {}

std::vector<MonitorDesc> ScreenCapture::monitors() {
    try {
        return sources_.monitors();
    } catch (const EnumerationError& e) {
        throw CommandError(e.what());
    }
}

MonitorDesc ScreenCapture::monitorAt(std::uint32_t id) {
    if (id == 0) throw CommandError("The monitor index must be greater than zero.");
    std::vector<MonitorDesc> list = monitors();
    // Ids count from 1 in list order: with two monitors, 2 gives list[1] and 3 is refused.
    if (id > list.size()) throw CommandError("Failed to find the specified monitor.");
    return std::move(list[id - 1]);
}

// An id in the registry is not enough, because its window may have closed since the listing; the
// handle must also be among the current top-level windows.
WindowHandle ScreenCapture::listedWindow(std::uint32_t id) {
    const std::optional<WindowHandle> handle = registry_.lookupWindow(id);
    if (!handle) throw CommandError("Окно не найдено");
    const std::vector<WindowHandle> current = currentTopLevelWindows();
    if (std::find(current.begin(), current.end(), *handle) == current.end()) throw CommandError("Окно не найдено");
    return *handle;
}

std::vector<ScreenInfo> ScreenCapture::listScreens() {
    std::vector<MonitorDesc> list = monitors();
    std::vector<ScreenInfo> out;
    out.reserve(list.size());
    for (auto& monitor : list) out.push_back(std::move(monitor.info));
    return out;
}

std::vector<WindowHandle> ScreenCapture::currentTopLevelWindows() {
    try {
        return sources_.topLevelWindows();
    } catch (const EnumerationError& e) {
        throw CommandError(e.what());
    }
}

std::vector<CaptureSource> ScreenCapture::listSources() {
    std::vector<CaptureSource> out;
    for (auto& screen : listScreens()) {
        CaptureSource source;
        source.window = false;
        source.id = screen.id;
        source.name = std::move(screen.name);
        source.width = screen.width;
        source.height = screen.height;
        source.primary = screen.primary;
        out.push_back(std::move(source));
    }
    const std::vector<WindowHandle> candidates = currentTopLevelWindows();
    const ProcessId own = sources_.ownProcessId();

    std::vector<CaptureSource> windows;
    {
        WindowRegistry::Scan scan = registry_.beginScan();
        for (const WindowHandle handle : candidates) {
            const WindowFacts facts = sources_.describeWindow(handle);
            const std::string_view name = trimWhiteSpace(facts.title);
            // Ids are given out after these checks, so skipped windows use up no numbers. Left out
            // are windows with process 0, those of this process, hidden or minimised ones, those
            // under 2 pixels a side and those whose title is blank.
            if (facts.process == 0 || facts.process == own || facts.minimised || facts.hidden || facts.width < 2 ||
                facts.height < 2 || name.empty()) {
                continue;
            }
            const std::uint32_t id = scan.idFor(handle);
            scan.refresh(id, handle, facts.process);
            CaptureSource source;
            source.window = true;
            source.id = id;
            source.name = std::string(name);
            if (auto image = sources_.processImageName(facts.process); image && !trimWhiteSpace(*image).empty()) {
                source.appName = std::move(image);
            }
            source.width = facts.width;
            source.height = facts.height;
            source.pid = facts.process;
            windows.push_back(std::move(source));
        }
        // Windows with equal names are ordered by id, so their order does not depend on how the
        // platform enumerates them.
        std::sort(windows.begin(), windows.end(), [](const CaptureSource& a, const CaptureSource& b) {
            if (const int order = a.name.compare(b.name); order != 0) return order < 0; // byte-wise
            return a.id < b.id;
        });
    }
    for (auto& window : windows) out.push_back(std::move(window));
    return out;
}

namespace {

std::int32_t saturate32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

} // namespace

SourceBounds ScreenCapture::sourceBounds(std::uint32_t id) {
    std::optional<DesktopRect> rect;
    if (!isWindowId(id)) {
        rect = monitorAt(id).rect;
        if (!rect) throw CommandError("Не удалось узнать размер экрана");
    } else {
        rect = sources_.windowRect(listedWindow(id));
        if (!rect) throw CommandError("Не удалось узнать размер окна");
    }
    // Bounds are relative to the origin of the virtual desktop: with the origin at -1920, a
    // monitor from -1920 to 0 becomes 0 to 1920. desktopX and desktopY keep the unshifted values.
    const auto [originX, originY] = sources_.virtualOrigin();
    const std::int32_t left = saturate32(rect->left - originX);
    const std::int32_t top = saturate32(rect->top - originY);
    const std::int32_t right = saturate32(rect->right - originX);
    const std::int32_t bottom = saturate32(rect->bottom - originY);
    // The difference is taken in 64 bits, because edges at both limits of 32 bits are 4294967295
    // apart; the result is then clamped to 2147483647.
    const std::int32_t width = saturate32(std::int64_t{right} - left);
    const std::int32_t height = saturate32(std::int64_t{bottom} - top);
    if (width < 2 || height < 2) throw CommandError("Источник слишком мал");
    SourceBounds bounds;
    bounds.x = left;
    bounds.y = top;
    bounds.width = static_cast<std::uint32_t>(width);
    bounds.height = static_cast<std::uint32_t>(height);
    bounds.desktopX = rect->left;
    bounds.desktopY = rect->top;
    return bounds;
}

// ---------------------------------------------------------------------------------------------
// ScreenCapture: sessions

struct ScreenCapture::CaptureThread {
    std::thread thread;
    // Set by the capture thread before it reports a successful start; read by stoppers after.
    std::shared_ptr<CaptureWakeup> wakeup;
    // Set as the last step of the thread, so that a stop need not wake a thread that has already
    // left its loop.
    std::atomic<bool> finished{false};
    // Written by the capture thread before it ends; read after joining it.
    enum class Outcome { ok, error, crashed } outcome = Outcome::ok;
    std::string error;

    ~CaptureThread() {
        if (thread.joinable()) thread.detach(); // only when a stop gave up waiting for it
    }
};

CaptureTarget ScreenCapture::resolve(std::uint32_t id) {
    CaptureTarget target;
    target.id = id;
    if (isWindowId(id)) {
        const WindowHandle handle = listedWindow(id);
        const WindowFacts facts = sources_.describeWindow(handle);
        // A minimised or hidden window is refused with the same text that frame() gives for a
        // closed source.
        if (facts.minimised || facts.hidden) throw CommandError("SOURCE_CLOSED");
        target.window = true;
        target.windowHandle = handle;
        return target;
    }
    const MonitorDesc monitor = monitorAt(id);
    target.monitorHandle = monitor.handle;
    if (monitor.rect) target.monitorRect = *monitor.rect;
    return target;
}

void ScreenCapture::start(std::uint32_t id, const CaptureParams& params) {
    std::optional<Session> previous;
    {
        std::lock_guard lock(tableMutex_);
        if (const auto found = table_.find(id); found != table_.end()) {
            if (found->second.params == params) return; // reused as it is, even when closed
            previous = std::move(found->second);
            table_.erase(found);
        }
    }
    // Stopped outside the lock, because a stop can block for a while and frames of other ids must
    // stay readable meanwhile. If it throws, no new session is started, and the old one is already
    // out of the table.
    if (previous) stopSession(std::move(*previous));

    const CaptureTarget target = resolve(id);
    auto shared = std::make_shared<SessionShared>();
    auto thread = std::make_shared<CaptureThread>();
    std::promise<std::optional<std::string>> started;
    std::future<std::optional<std::string>> report = started.get_future();

    CaptureBackend& backend = backend_;
    // The thread keeps a raw pointer to its own record: the record outlives the thread because
    // whoever joins it (a stop, or this start on failure) holds a reference.
    CaptureThread* self = thread.get();
    try {
        thread->thread = std::thread([self, shared, params, target, &backend, started = std::move(started)]() mutable {
            setCurrentThreadName("cap-" + std::to_string(target.id));
            bool reported = false;
            try {
                FrameHandler handler(params, shared);
                std::unique_ptr<CaptureStream> stream = backend.open(target, params.interval());
                // Stored before the promise is set, so start() has the wake-up in place by the
                // time it enters the session into the table.
                self->wakeup = stream->wakeup();
                // From here on a failure can no longer go to start(), which gets its answer next;
                // it is kept in outcome for stopSession() to report.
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

    // Waits for the thread's answer; no value means that the stream opened. A thread that reported
    // a failure is about to end, so joining it is brief.
    if (std::optional<std::string> failure = report.get()) {
        thread->thread.join();
        throw CommandError(*failure);
    }

    std::optional<Session> replaced;
    {
        std::lock_guard lock(tableMutex_);
        auto& slot = table_[id];
        // The table makes an empty session when the id is free, so a set thread means that a
        // concurrent start got in while the lock was released. The later one takes its place, and
        // the earlier one is stopped below.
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

// Holds the table lock while the record is made, so a stop cannot remove the session meanwhile. A
// closed source stays in the table and gives SOURCE_CLOSED until it is stopped or started with
// other parameters.
Bytes ScreenCapture::frame(std::uint32_t id, std::uint32_t since) {
    std::lock_guard lock(tableMutex_);
    const auto found = table_.find(id);
    if (found == table_.end()) throw CommandError("Захват экрана не запущен");
    if (found->second.shared->closed.load()) throw CommandError("SOURCE_CLOSED");
    return found->second.shared->slot.record(since);
}

// Taking the session out under the lock means that one caller alone stops it; a second stop finds
// nothing and returns.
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

void ScreenCapture::stopSession(Session session) {
    session.shared->halt.store(true);
    CaptureThread& capture = *session.thread;

    // Ask the loop to return; its wake-up may not be ready yet in a backend that makes it late.
    bool asked = false;
    // Up to 40 tries, 25 ms apart, give the loop about one second to accept the request. Even if
    // none gets through, the wait below still runs, since the halt flag is set and may end the
    // thread by itself.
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

    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread helper;
    try {
        // std::thread has no join with a time limit, so a helper does the join and this function
        // waits for its promise instead. The helper's copy of session.thread keeps the record
        // alive if this function gives up first.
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
    // Read only after the join, when the thread can no longer write the outcome. A capture error
    // is just written as a diagnostic, while a crash is also thrown to the caller.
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

std::size_t ScreenCapture::sessionCount() const {
    std::lock_guard lock(tableMutex_);
    return table_.size();
}

ScreenCapture::~ScreenCapture() {
    std::map<std::uint32_t, Session> sessions;
    {
        std::lock_guard lock(tableMutex_);
        sessions.swap(table_);
    }
    for (auto& [id, session] : sessions) {
        // An exception leaving a destructor would end the program, and one failed stop must not
        // keep the other sessions from being stopped.
        try {
            stopSession(std::move(session));
        } catch (const CommandError&) {
            // already written as a diagnostic line
        }
    }
}

} // namespace kelvra
