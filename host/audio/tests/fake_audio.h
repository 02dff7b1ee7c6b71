// A capture mechanism driven by the test: the test appends samples, ends the capture, or makes the
// start fail or hang.
#pragma once

#include "audio/audio_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

class FakeAudioBackend final : public AudioBackend {
public:
    // How the next open behaves.
    std::optional<std::string> openError; // throw AudioError with this text
    bool hangUntilStopped = false;        // block until the starter gives up

    std::unique_ptr<AudioStream> open(const LoopbackTarget& target, const std::atomic<bool>& stop) override {
        {
            std::lock_guard lock(mutex_);
            targets.push_back(target);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            threadNames.emplace_back(name);
        }
        if (openError) throw AudioError(*openError);
        if (hangUntilStopped) {
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw AudioError("stopped");
        }
        return std::make_unique<Stream>(*this);
    }

    // Waits until a stream runs and appends to its buffer.
    void play(const std::vector<float>& samples) { runningBuffer().append(samples); }
    // The running capture ends by itself with this diagnostic line.
    void endCapture(std::string line) {
        std::lock_guard lock(mutex_);
        endLine_ = std::move(line);
        changed_.notify_all();
    }
    // Waits until exactly `count` streams run.
    void waitRunning(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_ == count; });
    }
    int stoppedStreams() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    std::vector<LoopbackTarget> targets;
    std::vector<std::string> threadNames;

private:
    class Stream final : public AudioStream {
    public:
        explicit Stream(FakeAudioBackend& backend) : backend_(backend) {}
        void run(PcmBuffer& buffer, const std::atomic<bool>& stop) override {
            std::unique_lock lock(backend_.mutex_);
            backend_.buffer_ = &buffer;
            ++backend_.running_;
            backend_.changed_.notify_all();
            while (!stop.load() && !backend_.endLine_) backend_.changed_.wait_for(lock, std::chrono::milliseconds(5));
            --backend_.running_;
            backend_.buffer_ = nullptr;
            backend_.changed_.notify_all();
            if (backend_.endLine_) {
                std::string line = *std::exchange(backend_.endLine_, std::nullopt);
                throw AudioCaptureEnded(line);
            }
            ++backend_.stopped_;
        }

    private:
        FakeAudioBackend& backend_;
    };

    PcmBuffer& runningBuffer() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return buffer_ != nullptr; });
        return *buffer_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    PcmBuffer* buffer_ = nullptr;
    int running_ = 0;
    int stopped_ = 0;
    std::optional<std::string> endLine_;
};

} // namespace kelvra::testing
