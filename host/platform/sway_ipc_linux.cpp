#include "platform/sway_ipc_linux.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvra {
namespace {

// i3's IPC framing, which sway speaks: magic, payload length and message type (native byte order).
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;
constexpr std::size_t kHeader = sizeof kMagic + 8;
constexpr std::chrono::milliseconds kAnswerLimit{250};
constexpr std::size_t kMaxTree = 16U << 20;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & events) != 0;
}

bool readAll(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!ready(fd, POLLIN, deadline)) return false;
        const ssize_t got = read(fd, out, size);
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> getTree() {
    const char* path = std::getenv("SWAYSOCK");
    if (path == nullptr || *path == '\0') return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return std::nullopt;
    std::strcpy(address.sun_path, path);
    const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !ready(socket.get(), POLLOUT, deadline)) return std::nullopt;
    }
    char request[kHeader];
    const std::uint32_t length = 0, type = kGetTree;
    std::memcpy(request, kMagic, sizeof kMagic);
    std::memcpy(request + sizeof kMagic, &length, 4);
    std::memcpy(request + sizeof kMagic + 4, &type, 4);
    if (!ready(socket.get(), POLLOUT, deadline) || write(socket.get(), request, sizeof request) != sizeof request)
        return std::nullopt;
    char header[kHeader];
    if (!readAll(socket.get(), header, sizeof header, deadline) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, header + sizeof kMagic, 4);
    if (size > kMaxTree) return std::nullopt;
    std::string tree(size, '\0');
    if (!readAll(socket.get(), tree.data(), size, deadline)) return std::nullopt;
    return tree;
}

std::int64_t integer(const nlohmann::json& object, const char* key) {
    const auto v = object.find(key);
    return v != object.end() && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

void collect(const nlohmann::json& node, double scale, std::vector<SwayView>& out) {
    if (!node.is_object()) return;
    if (node.value("type", std::string()) == "output") {
        const auto s = node.find("scale");
        if (s != node.end() && s->is_number() && s->get<double>() > 0) scale = s->get<double>();
    }
    const auto pid = node.find("pid");
    const auto rect = node.find("rect");
    const auto inner = node.find("window_rect");
    if (pid != node.end() && pid->is_number_unsigned() && rect != node.end() && rect->is_object() &&
        inner != node.end() && inner->is_object()) {
        SwayView view;
        view.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
        const auto app = node.find("app_id");
        if (app != node.end() && app->is_string()) view.appId = app->get<std::string>();
        view.x = integer(*rect, "x") + integer(*inner, "x");
        view.y = integer(*rect, "y") + integer(*inner, "y");
        view.width = integer(*inner, "width");
        view.height = integer(*inner, "height");
        view.visible = node.value("visible", false);
        view.scale = scale;
        out.push_back(std::move(view));
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list == node.end() || !list->is_array()) continue;
        for (const auto& child : *list) collect(child, scale, out);
    }
}

} // namespace

bool swayIpcAvailable() {
    const char* path = std::getenv("SWAYSOCK");
    return path != nullptr && *path != '\0';
}

std::optional<std::vector<SwayView>> swayViewsIn(std::string_view tree) {
    const nlohmann::json root = nlohmann::json::parse(tree, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    std::vector<SwayView> out;
    collect(root, 1, out);
    return out;
}

std::optional<std::vector<SwayView>> swayViews() {
    const std::optional<std::string> tree = getTree();
    if (!tree) return std::nullopt;
    return swayViewsIn(*tree);
}

std::optional<std::uint32_t> swayWindowProcessOfSize(const std::vector<SwayView>& views, std::int64_t width,
                                                     std::int64_t height, std::uint32_t own) {
    std::optional<std::uint32_t> found;
    for (const SwayView& v : views) {
        const bool layoutSize = v.width == width && v.height == height;
        const bool pixelSize = std::llround(static_cast<double>(v.width) * v.scale) == width &&
                               std::llround(static_cast<double>(v.height) * v.scale) == height;
        if (v.pid == 0 || v.pid == own || !(layoutSize || pixelSize)) continue;
        if (found) return std::nullopt;
        found = v.pid;
    }
    return found;
}

} // namespace kelvra
