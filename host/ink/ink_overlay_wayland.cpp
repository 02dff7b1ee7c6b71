// Ink overlays on Wayland: one layer-shell surface per overlay on the overlay layer (above every
// window and panel), anchored to the top-left corner of the output the source lies on and placed by
// its margins; exclusive zone -1 (nothing moves for it), no keyboard interactivity, and an empty input
// region, so the compositor never focuses it and every pointer event reaches what lies below. The
// picture is a shared-memory buffer (ARGB8888, premultiplied like the rasteriser's pixels), the
// compositor blends it.
//
// The overlays have a Wayland connection of their own, so that the requests and events of Qt's
// connection are never mixed with theirs. Everything runs on the UI thread and nothing waits for the
// compositor once connected: requests are flushed as they are made, and the connection's events are
// read and dispatched when its socket becomes readable (a socket notifier of the UI thread's event
// loop). A surface shows nothing until the compositor has configured it; a picture given before that
// is attached on the configure event.
//
// Desktop coordinates are the compositor's layout coordinates: an output's place is its logical
// position and size (xdg-output; wlroots compositors send 0, 0 as every wl_output's position), a
// source's place a point in that space, and sizes are the pictures' pixels (divided by the output's
// integer scale for the surface's size, where they divide by it; a picture that does not is shown
// at scale 1).
#include "ink/ink_overlay_linux.h"

// The generated header names a parameter `namespace`, a C++ keyword.
#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace
#include "xdg-output-unstable-v1-client-protocol.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvra {
namespace {

constexpr const char* kNamespace = "KelvraVidInk";
// Pictures a surface may hold at once: the one on screen, one the compositor has not let go of yet,
// and the one being painted.
constexpr std::size_t kMaxBuffers = 3;

template <typename T, void (*Destroy)(T*)> struct Deleter {
    void operator()(T* p) const {
        if (p != nullptr) Destroy(p);
    }
};
template <typename T, void (*Destroy)(T*)> using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

using Display = Owned<wl_display, wl_display_disconnect>;
using Registry = Owned<wl_registry, wl_registry_destroy>;
using Compositor = Owned<wl_compositor, wl_compositor_destroy>;
using Shm = Owned<wl_shm, wl_shm_destroy>;
using LayerShell = Owned<zwlr_layer_shell_v1, zwlr_layer_shell_v1_destroy>;
using Surface = Owned<wl_surface, wl_surface_destroy>;
using LayerSurface = Owned<zwlr_layer_surface_v1, zwlr_layer_surface_v1_destroy>;
using Region = Owned<wl_region, wl_region_destroy>;
using WlBuffer = Owned<wl_buffer, wl_buffer_destroy>;
using WlOutput = Owned<wl_output, wl_output_destroy>;
using XdgOutputManager = Owned<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy>;
using XdgOutput = Owned<zxdg_output_v1, zxdg_output_v1_destroy>;

struct Output {
    std::uint32_t name = 0; // the registry's name of the global
    WlOutput output;
    XdgOutput logical;
    std::int32_t x = 0, y = 0;          // layout position (logical)
    std::int32_t width = 0, height = 0; // logical size; until known, the current mode's over the scale
    std::int32_t scale = 1;
    bool sized = false; // the logical size is known

    bool holds(std::int64_t px, std::int64_t py) const {
        return width > 0 && px >= x && py >= y && px < x + width && py < y + height;
    }
};

// A picture in shared memory, and whether the compositor still reads it.
class ShmBuffer {
public:
    static std::unique_ptr<ShmBuffer> make(wl_shm* shm, int width, int height) {
        const std::size_t stride = 4 * static_cast<std::size_t>(width);
        const std::size_t size = stride * static_cast<std::size_t>(height);
        const int fd = memfd_create("kelvra-ink", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return nullptr;
        }
        void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pixels == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        auto buffer = std::unique_ptr<ShmBuffer>(new ShmBuffer(pixels, size, width, height));
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
        buffer->buffer_.reset(wl_shm_pool_create_buffer(pool, 0, width, height, static_cast<std::int32_t>(stride),
                                                        WL_SHM_FORMAT_ARGB8888));
        wl_shm_pool_destroy(pool); // the buffer keeps the memory
        close(fd);
        static const wl_buffer_listener listener{[](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy_ = false; }};
        wl_buffer_add_listener(buffer->buffer_.get(), &listener, buffer.get());
        return buffer;
    }
    ~ShmBuffer() { munmap(pixels_, size_); }
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;

    void paint(const InkImage& image) {
        const std::size_t rowBytes = 4 * static_cast<std::size_t>(width_);
        auto* out = static_cast<std::uint8_t*>(pixels_);
        for (int y = 0; y < height_; ++y)
            std::memcpy(out + static_cast<std::size_t>(y) * rowBytes,
                        image.data() + static_cast<std::ptrdiff_t>(y) * image.stride(), rowBytes);
    }
    bool fits(int width, int height) const { return width == width_ && height == height_; }
    bool busy() const { return busy_; }
    // Attached to a surface: the compositor reads it until it releases it.
    wl_buffer* attach() {
        busy_ = true;
        return buffer_.get();
    }
    // The surface it was attached to is gone, and with it the compositor's hold.
    void drop() { busy_ = false; }

private:
    ShmBuffer(void* pixels, std::size_t size, int width, int height)
        : pixels_(pixels), size_(size), width_(width), height_(height) {}
    void* pixels_;
    std::size_t size_;
    int width_, height_;
    bool busy_ = false;
    WlBuffer buffer_;
};

class WaylandInkPlatform;

class WaylandInkWindow final : public InkOverlayWindow {
public:
    WaylandInkWindow(WaylandInkPlatform& platform, std::uint64_t handle) : platform_(platform), handle_(handle) {}
    ~WaylandInkWindow() override;
    WaylandInkWindow(const WaylandInkWindow&) = delete;
    WaylandInkWindow& operator=(const WaylandInkWindow&) = delete;

    bool present(const InkImage& image, std::int64_t x, std::int64_t y) override;
    void reassert(const InkBounds& bounds) override;
    std::uint64_t handle() const override { return handle_; }

    // A surface on the output holding `bounds`' top-left corner, placed at `bounds`, not yet
    // configured; false when no output holds it.
    bool open(const InkBounds& bounds);
    void configured(std::uint32_t serial);
    void closedByCompositor() { closed_ = true; }
    void outputGone(const Output* output) {
        if (output == output_) closed_ = true;
    }

private:
    // The surface's place at `bounds`; a new surface when it must move to another output (or the
    // compositor closed it). False when no output holds the place.
    bool place(const InkBounds& bounds);
    // The output's scale, where the picture's size divides by it (a compositor refuses a buffer that
    // does not); else 1.
    std::int32_t scaleFor(const InkBounds& bounds) const {
        const std::int32_t scale = output_->scale;
        return bounds.width % scale == 0 && bounds.height % scale == 0 ? scale : 1;
    }
    void close();
    void show(ShmBuffer& buffer);

    WaylandInkPlatform& platform_;
    const std::uint64_t handle_;
    Surface surface_;
    LayerSurface layer_;
    const Output* output_ = nullptr;
    bool configured_ = false;
    bool closed_ = false;
    InkBounds placed_;
    std::vector<std::unique_ptr<ShmBuffer>> buffers_;
    ShmBuffer* shown_ = nullptr;   // the picture last presented
    bool waiting_ = false;         // `shown_` waits for the surface's first configure
};

class WaylandInkPlatform final : public InkOverlayPlatform {
public:
    WaylandInkPlatform() {
        connect();
        layerShellOffered_ = layerShell_ != nullptr; // read from any thread: never changes afterwards
    }
    ~WaylandInkPlatform() override { release(); }

    std::unique_ptr<InkOverlayWindow> create(const InkBounds& bounds) override {
        // A broken connection is replaced only once no window of it is left.
        if (!usable() && (!windows_.empty() || !connect())) return nullptr;
        auto window = std::make_unique<WaylandInkWindow>(*this, ++lastHandle_);
        windows_.push_back(window.get());
        if (!window->open(bounds)) return nullptr;
        flush();
        return window;
    }

    bool available() const override { return layerShellOffered_; }

    wl_compositor* compositor() const { return compositor_.get(); }
    wl_shm* shm() const { return shm_.get(); }
    zwlr_layer_shell_v1* layerShell() const { return layerShell_.get(); }
    bool usable() const { return display_ && layerShell_ && wl_display_get_error(display_.get()) == 0; }

    const Output* outputAt(std::int64_t x, std::int64_t y) const {
        for (const auto& output : outputs_)
            if (output->holds(x, y)) return output.get();
        return nullptr;
    }

    void windowGone(WaylandInkWindow* window) {
        windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
        flush();
    }

    // Sends what was requested; whatever the socket cannot take now goes when it can.
    void flush() {
        if (!display_) return;
        if (wl_display_flush(display_.get()) < 0 && errno == EAGAIN && writable_) writable_->setEnabled(true);
    }

private:
    // Every object of the connection, then the connection.
    void release() {
        notifier_.reset();
        writable_.reset();
        outputs_.clear();
        outputManager_.reset();
        layerShell_.reset();
        shm_.reset();
        compositor_.reset();
        registry_.reset();
        display_.reset();
    }

    bool connect() {
        release();
        display_.reset(wl_display_connect(nullptr));
        if (!display_) return false;
        registry_.reset(wl_display_get_registry(display_.get()));
        static const wl_registry_listener listener{
            [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
                static_cast<WaylandInkPlatform*>(data)->global(name, interface, version);
            },
            [](void* data, wl_registry*, std::uint32_t name) { static_cast<WaylandInkPlatform*>(data)->globalGone(name); }};
        wl_registry_add_listener(registry_.get(), &listener, this);
        // Once, on connecting: the globals, then the outputs' first description (and their logical
        // places, asked for in the first round).
        if (wl_display_roundtrip(display_.get()) < 0 || wl_display_roundtrip(display_.get()) < 0) {
            release();
            return false;
        }
        const int fd = wl_display_get_fd(display_.get());
        notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { dispatch(); });
        writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        writable_->setEnabled(false);
        QObject::connect(writable_.get(), &QSocketNotifier::activated, [this] {
            writable_->setEnabled(false);
            flush();
        });
        return compositor_ && shm_ && layerShell_;
    }

    // Reads what the socket holds without waiting, and runs the listeners.
    void dispatch() {
        wl_display* d = display_.get();
        while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
        pollfd ready{wl_display_get_fd(d), POLLIN, 0};
        if (poll(&ready, 1, 0) > 0) {
            wl_display_read_events(d);
        } else {
            wl_display_cancel_read(d);
        }
        wl_display_dispatch_pending(d);
        flush();
        if (wl_display_get_error(d) != 0) notifier_->setEnabled(false); // the next create connects again
    }

    void global(std::uint32_t name, const char* interface, std::uint32_t version) {
        const std::string_view which(interface);
        if (which == wl_compositor_interface.name) {
            compositor_.reset(static_cast<wl_compositor*>(
                wl_registry_bind(registry_.get(), name, &wl_compositor_interface, std::min(version, 4U))));
        } else if (which == wl_shm_interface.name) {
            shm_.reset(static_cast<wl_shm*>(wl_registry_bind(registry_.get(), name, &wl_shm_interface, 1)));
        } else if (which == zwlr_layer_shell_v1_interface.name) {
            layerShell_.reset(static_cast<zwlr_layer_shell_v1*>(
                wl_registry_bind(registry_.get(), name, &zwlr_layer_shell_v1_interface, std::min(version, 3U))));
        } else if (which == wl_output_interface.name && version >= 2) {
            auto output = std::make_unique<Output>();
            output->name = name;
            output->output.reset(static_cast<wl_output*>(wl_registry_bind(registry_.get(), name, &wl_output_interface, 2)));
            static const wl_output_listener listener{
                [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                   const char*, const char*, std::int32_t) {
                    auto* o = static_cast<Output*>(data);
                    if (o->logical) return; // xdg-output's place is the one that counts
                    o->x = x;
                    o->y = y;
                },
                [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
                    auto* o = static_cast<Output*>(data);
                    if ((flags & WL_OUTPUT_MODE_CURRENT) == 0 || o->sized) return;
                    o->width = width / o->scale;
                    o->height = height / o->scale;
                },
                [](void*, wl_output*) {},
                [](void* data, wl_output*, std::int32_t scale) { static_cast<Output*>(data)->scale = std::max(scale, 1); },
                nullptr, nullptr}; // name and description: events of version 4, never sent at version 2
            wl_output_add_listener(output->output.get(), &listener, output.get());
            if (outputManager_) describe(*output);
            outputs_.push_back(std::move(output));
        } else if (which == zxdg_output_manager_v1_interface.name) {
            outputManager_.reset(static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry_.get(), name, &zxdg_output_manager_v1_interface, std::min(version, 3U))));
            for (const auto& output : outputs_) describe(*output);
        }
    }

    // The output's logical place, from xdg-output.
    void describe(Output& output) {
        if (output.logical) return;
        output.logical.reset(zxdg_output_manager_v1_get_xdg_output(outputManager_.get(), output.output.get()));
        static const zxdg_output_v1_listener listener{
            [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
                auto* o = static_cast<Output*>(data);
                o->x = x;
                o->y = y;
            },
            [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
                auto* o = static_cast<Output*>(data);
                o->width = width;
                o->height = height;
                o->sized = true;
            },
            [](void*, zxdg_output_v1*) {}, [](void*, zxdg_output_v1*, const char*) {},
            [](void*, zxdg_output_v1*, const char*) {}};
        zxdg_output_v1_add_listener(output.logical.get(), &listener, &output);
    }

    void globalGone(std::uint32_t name) {
        const auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o->name == name; });
        if (it == outputs_.end()) return;
        for (WaylandInkWindow* window : windows_) window->outputGone(it->get());
        outputs_.erase(it);
    }

    // Destroyed in reverse order: the notifiers before the connection they watch.
    Display display_;
    Registry registry_;
    Compositor compositor_;
    Shm shm_;
    LayerShell layerShell_;
    XdgOutputManager outputManager_;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> writable_;
    std::vector<WaylandInkWindow*> windows_;
    std::uint64_t lastHandle_ = 0;
    bool layerShellOffered_ = false; // as found on the first connection
};

WaylandInkWindow::~WaylandInkWindow() {
    close();
    platform_.windowGone(this);
}

void WaylandInkWindow::close() {
    layer_.reset();
    surface_.reset();
    for (auto& buffer : buffers_) buffer->drop();
    configured_ = false;
    closed_ = false;
    output_ = nullptr;
}

bool WaylandInkWindow::open(const InkBounds& bounds) {
    close();
    output_ = platform_.outputAt(bounds.x, bounds.y);
    if (output_ == nullptr) return false;
    surface_.reset(wl_compositor_create_surface(platform_.compositor()));
    // Click-through: an empty input region.
    const Region empty(wl_compositor_create_region(platform_.compositor()));
    wl_surface_set_input_region(surface_.get(), empty.get());
    layer_.reset(zwlr_layer_shell_v1_get_layer_surface(platform_.layerShell(), surface_.get(), output_->output.get(),
                                                        ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, kNamespace));
    static const zwlr_layer_surface_v1_listener listener{
        [](void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t, std::uint32_t) {
            static_cast<WaylandInkWindow*>(data)->configured(serial);
        },
        [](void* data, zwlr_layer_surface_v1*) { static_cast<WaylandInkWindow*>(data)->closedByCompositor(); }};
    zwlr_layer_surface_v1_add_listener(layer_.get(), &listener, this);
    zwlr_layer_surface_v1_set_anchor(layer_.get(),
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_.get(), -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_.get(), ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    placed_ = {};
    place(bounds);
    wl_surface_commit(surface_.get()); // the first commit carries no buffer: the compositor configures
    return true;
}

bool WaylandInkWindow::place(const InkBounds& bounds) {
    if (closed_ || output_ == nullptr || !output_->holds(bounds.x, bounds.y)) {
        if (platform_.outputAt(bounds.x, bounds.y) == nullptr) return false;
        if (!open(bounds)) return false;
        waiting_ = shown_ != nullptr; // the picture comes back on the new surface's configure
        return true;
    }
    if (bounds == placed_) return true;
    const std::int32_t scale = scaleFor(bounds);
    if (wl_surface_get_version(surface_.get()) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
        wl_surface_set_buffer_scale(surface_.get(), scale);
    zwlr_layer_surface_v1_set_size(layer_.get(), static_cast<std::uint32_t>(bounds.width / scale),
                                   static_cast<std::uint32_t>(bounds.height / scale));
    zwlr_layer_surface_v1_set_margin(layer_.get(), static_cast<std::int32_t>(bounds.y - output_->y), 0, 0,
                                     static_cast<std::int32_t>(bounds.x - output_->x));
    placed_ = bounds;
    return true;
}

void WaylandInkWindow::configured(std::uint32_t serial) {
    zwlr_layer_surface_v1_ack_configure(layer_.get(), serial);
    configured_ = true;
    if (waiting_ && shown_ != nullptr) {
        waiting_ = false;
        show(*shown_);
    } else {
        wl_surface_commit(surface_.get());
    }
}

void WaylandInkWindow::show(ShmBuffer& buffer) {
    wl_surface_attach(surface_.get(), buffer.attach(), 0, 0);
    wl_surface_damage(surface_.get(), 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(surface_.get());
}

bool WaylandInkWindow::present(const InkImage& image, std::int64_t x, std::int64_t y) {
    if (!platform_.usable()) return false;
    const int width = image.width(), height = image.height();
    if (!place({x, y, width, height})) return false;
    // A buffer the compositor no longer reads, of this size; the others of an old size go.
    std::erase_if(buffers_, [&](const auto& b) { return !b->fits(width, height) && !b->busy() && b.get() != shown_; });
    ShmBuffer* free = nullptr;
    for (const auto& b : buffers_)
        if (b->fits(width, height) && !b->busy() && b.get() != shown_) free = b.get();
    if (free == nullptr) {
        if (buffers_.size() >= kMaxBuffers) return false; // the previous picture stays
        auto made = ShmBuffer::make(platform_.shm(), width, height);
        if (!made) return false;
        free = made.get();
        buffers_.push_back(std::move(made));
    }
    free->paint(image);
    shown_ = free;
    if (configured_) {
        show(*free);
    } else {
        waiting_ = true;
        wl_surface_commit(surface_.get()); // the new place, still without a buffer
    }
    platform_.flush();
    return platform_.usable();
}

void WaylandInkWindow::reassert(const InkBounds& bounds) {
    if (!platform_.usable()) return;
    const bool reopened = closed_ || output_ == nullptr || !output_->holds(bounds.x, bounds.y);
    if (!place(bounds)) return;
    if (!reopened && configured_) wl_surface_commit(surface_.get());
    platform_.flush();
}

} // namespace

std::unique_ptr<InkOverlayPlatform> makeWaylandInkOverlays() { return std::make_unique<WaylandInkPlatform>(); }

} // namespace kelvra
