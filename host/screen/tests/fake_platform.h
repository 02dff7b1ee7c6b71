// Fakes of the two platform seams for the core's unit tests: a scripted desktop and a capture
// backend whose streams deliver frames the test pushes.
#pragma once

#include "screen/seams.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kelvra::testing {

// One window of the scripted desktop. Tests edit these fields directly and FakeSources answers
// from them at the time of each call. A window with listed set to false is left out of the
// enumeration, yet it can still be described by handle and still supplies its process's image
// name.
struct FakeWindow {
    WindowHandle handle = 0;
    WindowFacts facts;
    std::optional<std::string> image;
    std::optional<DesktopRect> rect;
    bool listed = true; // among the current top-level windows
};

class FakeSources final : public SourcePlatform {
public:
    std::vector<MonitorDesc> monitorList;
    std::vector<FakeWindow> windows;
    std::pair<std::int64_t, std::int64_t> origin{0, 0};
    ProcessId own = 4242;
    // Makes both enumerations and the dialog throw, while lookups by handle or process go on
    // answering.
    bool failEnumeration = false;
    // The system's dialog, where the fake desktop has one: what it offers, and the window it adds
    // (or nothing: cancelled) when shown.
    std::optional<SystemPicker> picker;
    std::optional<FakeWindow> dialogChoice;
    int dialogs = 0;

    std::vector<MonitorDesc> monitors() override {
        if (failEnumeration) throw EnumerationError("An X11 call failed: RRGetMonitors (error 1)");
        return monitorList;
    }
    std::vector<WindowHandle> topLevelWindows() override {
        if (failEnumeration) throw EnumerationError("An X11 call failed: QueryTree (error 3)");
        std::vector<WindowHandle> out;
        for (const auto& w : windows) {
            if (w.listed) out.push_back(w.handle);
        }
        return out;
    }
    WindowFacts describeWindow(WindowHandle handle) override { return find(handle).facts; }
    std::optional<std::string> processImageName(ProcessId process) override {
        // The first window of the process decides, listed or not. If its image is empty the answer
        // is empty too, even when a later window of the same process has one.
        for (const auto& w : windows) {
            if (w.facts.process == process) return w.image;
        }
        return std::nullopt;
    }
    std::optional<DesktopRect> windowRect(WindowHandle handle) override { return find(handle).rect; }
    std::pair<std::int64_t, std::int64_t> virtualOrigin() override { return origin; }
    ProcessId ownProcessId() override { return own; }
    std::optional<SystemPicker> systemPicker() override { return picker; }
    SystemChoice pickWithSystemDialog() override {
        // Counted before the outcome is known, so failed and cancelled dialogs are included.
        ++dialogs;
        if (failEnumeration) throw EnumerationError("Системный выбор источника не удался: Start: the request failed");
        if (!dialogChoice) return SystemChoice::cancelled;
        // The choice is copied and stays set, so each further successful dialog appends another
        // window with the same handle, and find keeps returning the first. Appending may also move
        // the vector's storage, which invalidates references obtained from find earlier.
        windows.push_back(*dialogChoice);
        return SystemChoice::window;
    }

    FakeWindow& find(WindowHandle handle) {
        for (auto& w : windows) {
            if (w.handle == handle) return w;
        }
        // A handle the test never set up is a mistake in the test, so it gets a different
        // exception type from the scripted EnumerationError.
        throw std::logic_error("no such fake window");
    }
};

// How a fake stream behaves once it runs.
enum class StreamScript { frames, firstFrameOnly, failStart, closeAtOnce, errorAtOnce, crashAtOnce, ignoreQuit };

class FakeFrame final : public FrameSource {
public:
    FakeFrame(std::uint32_t width, std::uint32_t height, std::uint8_t shade)
        : width_(width), height_(height), pixels_(std::size_t{width} * height * 4, shade) {}
    PixelView read() override {
        ++reads;
        // The view points into this frame's own buffer and must not outlive it. Rows are tightly
        // packed: a 64 by 32 frame has a stride of 256 bytes and 8192 bytes in all.
        return PixelView{pixels_.data(), pixels_.size(), width_, height_, std::size_t{width_} * 4};
    }
    int reads = 0;

private:
    std::uint32_t width_, height_;
    Bytes pixels_;
};

class FakeWakeup final : public CaptureWakeup {
public:
    // Scripted failures are used up first, then the not-ready answers, and only then is the quit
    // posted. With failuresLeft 1 and notReadyLeft 2, four calls give failed, notReady, notReady,
    // posted, and attempts ends at 4.
    Post postQuit(std::string& error) noexcept override {
        std::lock_guard lock(mutex);
        ++attempts;
        if (failuresLeft > 0) {
            --failuresLeft;
            error = "eventfd: fake failure";
            return Post::failed;
        }
        if (notReadyLeft > 0) {
            --notReadyLeft;
            return Post::notReady;
        }
        quit = true;
        changed.notify_all();
        return Post::posted;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;
    int attempts = 0;
    int failuresLeft = 0;
    int notReadyLeft = 0;
};

class FakeStream final : public CaptureStream {
public:
    FakeStream(StreamScript script, std::shared_ptr<FakeWakeup> wakeup, std::chrono::milliseconds hang)
        : script_(script), wakeup_(std::move(wakeup)), hang_(hang) {}
    std::shared_ptr<CaptureWakeup> wakeup() override { return wakeup_; }
    void run(CaptureEvents& events, const std::atomic<bool>& halt) override {
        switch (script_) {
        case StreamScript::closeAtOnce:
            events.itemClosed();
            return;
        case StreamScript::errorAtOnce:
            throw CaptureError("Frame handler error: read-back failed");
        case StreamScript::crashAtOnce:
            throw std::runtime_error("boom");
        case StreamScript::ignoreQuit:
            // Looks at neither the quit flag nor halt, so the stream ends only when the hang time
            // is over.
            std::this_thread::sleep_for(hang_);
            return;
        default:
            break;
        }
        // Deliver a small frame every 2 ms until asked to quit.
        std::uint8_t shade = 0;
        for (;;) {
            {
                // The lock is confined to this block, so postQuit can get in while a frame is
                // being delivered.
                std::unique_lock lock(wakeup_->mutex);
                if (wakeup_->changed.wait_for(lock, std::chrono::milliseconds(2), [this] { return wakeup_->quit; }))
                    return;
            }
            // Halt only silences the stream; the loop still runs until the quit is posted.
            if (halt.load()) continue;
            // The shade doubles as the count of frames sent: it becomes 1 after the first and then
            // stays there, as nothing more is delivered.
            if (script_ == StreamScript::firstFrameOnly && shade > 0) continue;
            FakeFrame frame(64, 32, shade++);
            events.frameArrived(frame);
        }
    }

private:
    StreamScript script_;
    std::shared_ptr<FakeWakeup> wakeup_;
    std::chrono::milliseconds hang_;
};

class FakeBackend final : public CaptureBackend {
public:
    std::unique_ptr<CaptureStream> open(const CaptureTarget& target, std::chrono::milliseconds interval) override {
        StreamScript script;
        std::shared_ptr<FakeWakeup> wakeup = std::make_shared<FakeWakeup>();
        {
            std::lock_guard lock(mutex);
            ++opened;
            lastTarget = target;
            lastInterval = interval;
            script = nextScript;
            // Each stream gets its own copy of the failure budgets, so one session's retries do
            // not use up the next one's.
            wakeup->failuresLeft = quitFailures;
            wakeup->notReadyLeft = quitNotReady;
            // Recorded before the failStart throw, so a failed open also counts and leaves a
            // wakeup here. The shared ownership lets a test inspect a wakeup after its stream is
            // gone.
            wakeups.push_back(wakeup);
        }
        if (script == StreamScript::failStart) throw CaptureError("Graphics capture error: no such item");
        return std::make_unique<FakeStream>(script, wakeup, hang);
    }
    int openCount() {
        std::lock_guard lock(mutex);
        return opened;
    }
    std::mutex mutex;
    int opened = 0;
    CaptureTarget lastTarget;
    std::chrono::milliseconds lastInterval{0};
    StreamScript nextScript = StreamScript::frames;
    int quitFailures = 0;
    int quitNotReady = 0;
    std::chrono::milliseconds hang{0};
    std::vector<std::shared_ptr<FakeWakeup>> wakeups;
};

} // namespace kelvra::testing
