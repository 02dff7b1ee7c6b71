// Ink overlays: one borderless, transparent, click-through, always-on-top window per shared source,
// showing the live strokes that viewers draw on it.
//
// Owns the sequence table (highest accepted `seq` per id, only grows) and the overlay table (one
// record per shown overlay). Owning thread: the UI thread. Every method runs there, one call at a
// time, in the order the commands posted them; nothing here is locked.
//
// Platform-neutral. The window itself is a seam (`InkOverlayPlatform`), with this build's
// implementation made by `makePlatformInkOverlays()` (ink_overlay_linux.cpp: X11 windows or Wayland
// layer-shell surfaces, chosen at run time).
#pragma once

#include "ink/ink_cover.h"
#include "ink/ink_raster.h"
#include "ink/ink_stroke.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelvra {

// Limits applied to every show before anything else.
inline constexpr std::size_t kMaxInkStrokes = 64;
inline constexpr std::size_t kMaxInkCoordinates = 1600;
// Bounds are read again only when this long has passed since the last draw or re-placement.
inline constexpr std::chrono::milliseconds kInkBoundsRefresh{200};

// Where an overlay sits: its source's bounds in the platform's desktop coordinates, physical pixels.
struct InkBounds {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const InkBounds&, const InkBounds&) = default;
};

// One overlay window. Destroying the object destroys the window.
class InkOverlayWindow {
public:
    virtual ~InkOverlayWindow() = default;
    // Shows `image` as the window's whole picture at (x, y), sized to the image, topmost, not
    // activated. False when it could not be shown; the previous picture then stays.
    virtual bool present(const InkImage& image, std::int64_t x, std::int64_t y) = 0;
    // Places the window topmost at `bounds`, shown, not activated; the picture is unchanged.
    virtual void reassert(const InkBounds& bounds) = 0;
    // The platform's handle of the window (what the capture leaves out).
    virtual std::uint64_t handle() const = 0;
};

class InkOverlayPlatform {
public:
    virtual ~InkOverlayPlatform() = default;
    // A new, not yet shown overlay window at `bounds`; nothing when it cannot be made.
    virtual std::unique_ptr<InkOverlayWindow> create(const InkBounds& bounds) = 0;
    // Whether this desktop can show overlays at all (a Wayland compositor without layer shell cannot).
    // Fixed once the platform is made; safe to read from any thread.
    virtual bool available() const { return true; }
};

// The part of the desktop one overlay paints (desktop coordinates): its window, rectangles that
// contain every pixel of its strokes, and the spans of pixels its picture actually paints in them
// (ink_cover.h). The spans are shared, never changed once published.
struct InkCover {
    std::uint64_t window = 0;
    std::vector<InkRect> areas;
    std::shared_ptr<const std::vector<InkSpan>> painted;
    friend bool operator==(const InkCover&, const InkCover&) = default;
};

// The limits: the first 64 valid strokes, each cut to 1600 coordinates and to an even count (at
// least one point), opacity in (0, 1] and finite, every kept coordinate finite.
std::vector<InkStroke> cleanInkStrokes(std::vector<InkStroke> strokes);

// Same picture: same count, and per stroke equal alpha, byte-equal colour, equal coordinates.
bool sameInkPicture(const std::vector<InkStroke>& a, const std::vector<InkStroke>& b);

class InkOverlays {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The bounds of a source id; nothing when they cannot be read.
    using BoundsLookup = std::function<std::optional<InkBounds>(std::uint32_t id)>;
    // Told the covers of every overlay whenever a picture, a position or the set changes; a picture
    // about to be shown is covered before it appears, and the old one until it is gone (while both
    // may be on screen, a window has two covers: the old and the new).
    using CoversChanged = std::function<void(const std::vector<InkCover>&)>;

    InkOverlays(InkOverlayPlatform& platform, BoundsLookup bounds, CoversChanged coversChanged = {}, Clock clock = {});
    ~InkOverlays();
    InkOverlays(const InkOverlays&) = delete;
    InkOverlays& operator=(const InkOverlays&) = delete;

    void show(std::uint32_t id, std::uint64_t seq, std::vector<InkStroke> strokes);
    void hide(std::uint32_t id, std::uint64_t seq);

    // Whether this desktop can show the overlays (InkOverlayPlatform::available). Any thread.
    bool available() const { return platform_.available(); }

    // What is on screen (tests).
    std::size_t overlayCount() const { return overlays_.size(); }
    std::optional<InkBounds> placedBounds(std::uint32_t id) const;
    const std::vector<InkStroke>* shownStrokes(std::uint32_t id) const;
    std::optional<std::uint64_t> windowOf(std::uint32_t id) const;

private:
    struct Overlay {
        std::vector<InkStroke> strokes;
        std::chrono::steady_clock::time_point placedAt;
        std::unique_ptr<InkOverlayWindow> window;
        InkRasteriser raster; // keeps the window's picture between redraws
        InkBounds bounds;
        InkCover cover;
    };

    bool acceptSequence(std::uint32_t id, std::uint64_t seq);
    void create(std::uint32_t id, std::vector<InkStroke> strokes);
    void update(std::uint32_t id, Overlay& overlay, std::vector<InkStroke> strokes);
    // Every overlay's cover, and `coming` (an overlay about to change its picture) beside them.
    void publishCovers(std::optional<InkCover> coming = std::nullopt) const;

    InkOverlayPlatform& platform_;
    const BoundsLookup bounds_;
    const CoversChanged coversChanged_;
    const Clock clock_;
    std::map<std::uint32_t, std::uint64_t> sequences_;
    std::map<std::uint32_t, Overlay> overlays_;
};

// The cover of `window` showing `strokes`, painted as `image`, at `bounds`.
InkCover inkCover(std::uint64_t window, const std::vector<InkStroke>& strokes, const InkImage& image,
                  const InkBounds& bounds);

// This build's overlay windows.
std::unique_ptr<InkOverlayPlatform> makePlatformInkOverlays();

} // namespace kelvra
