// A capture loop's wake-up on Linux: an eventfd the capture thread polls beside its own event
// source (the X connection, the PipeWire loop). Posting is safe from any thread.
#pragma once

#include "screen/seams.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvra {

// The wake-up itself; `pending()` tells the loop a quit was posted.
class EventfdWakeup final : public CaptureWakeup {
public:
    EventfdWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw CaptureError(std::string("Failed to create the capture wake-up: ") + std::strerror(errno));
    }
    ~EventfdWakeup() override { ::close(fd_); }
    EventfdWakeup(const EventfdWakeup&) = delete;
    EventfdWakeup& operator=(const EventfdWakeup&) = delete;

    Post postQuit(std::string& error) noexcept override {
        const std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return Post::posted;
        if (errno == EAGAIN) return Post::posted; // the counter is full: a quit is already pending
        error = std::string("eventfd: ") + std::strerror(errno);
        return Post::failed;
    }
    int fd() const { return fd_; }
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_;
};

} // namespace kelvra
