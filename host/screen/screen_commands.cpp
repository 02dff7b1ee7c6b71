/*
 * Builds the capture service over this platform's seams and offers it to the page as commands.
 * Each command reads its arguments by name, calls the service and turns the result into JSON;
 * screen_frame hands on the service's answer unchanged. The lambdas share one plain pointer to the
 * service and keep no state of their own. The id that start_screen takes is also the one that
 * screen_frame and stop_screen expect.
 */
#include "screen/screen_commands.h"

namespace kelvra {

// Members are initialised in the order of their declaration, so both seams exist by the time they
// are dereferenced for capture_.
PlatformScreenCapture::PlatformScreenCapture()
    : sources_(makePlatformSourcePlatform()), backend_(makePlatformCaptureBackend()),
      capture_(std::make_unique<ScreenCapture>(*sources_, *backend_, WindowRegistry::instance())) {}

PlatformScreenCapture::~PlatformScreenCapture() = default;

Json screenInfoJson(const ScreenInfo& screen) {
    Json out = Json::object();
    out["id"] = screen.id;
    out["name"] = screen.name;
    out["width"] = screen.width;
    out["height"] = screen.height;
    out["primary"] = screen.primary;
    return out;
}

// Gives one of three shapes, told apart by "kind": the system's dialog, a window or a screen.
Json captureSourceJson(const CaptureSource& source) {
    Json out = Json::object();
    // Stands for the dialog itself and not for something to capture. Monitor ids start at 1, so 0
    // cannot be mistaken for a source; "windows" appears in this shape only.
    if (source.picker) {
        out["kind"] = "portal";
        out["id"] = 0;
        out["name"] = "";
        out["width"] = 0;
        out["height"] = 0;
        out["windows"] = source.pickerWindows;
        return out;
    }
    out["kind"] = source.window ? "window" : "screen";
    out["id"] = source.id;
    out["name"] = source.name;
    // The key is left out, not sent as null, when the application's name is not known.
    if (source.window && source.appName) out["appName"] = *source.appName;
    out["width"] = source.width;
    out["height"] = source.height;
    if (!source.window) out["primary"] = source.primary;
    if (source.window) out["pid"] = source.pid;
    return out;
}

// "physical" is the same for every source and is not read from the bounds.
Json sourceBoundsJson(const SourceBounds& bounds) {
    Json out = Json::object();
    out["x"] = bounds.x;
    out["y"] = bounds.y;
    out["width"] = bounds.width;
    out["height"] = bounds.height;
    out["physical"] = true;
    return out;
}

void bindScreenCommands(CommandTable& table, ScreenCapture& capture) {
    ScreenCapture* service = &capture;
    table.add("list_screens", [service](Args&, const CallContext&) -> Answer {
        Json out = Json::array();
        for (const ScreenInfo& screen : service->listScreens()) out.push_back(screenInfoJson(screen));
        return out;
    });
    table.add("list_sources", [service](Args&, const CallContext&) -> Answer {
        Json out = Json::array();
        for (const CaptureSource& source : service->listSources()) out.push_back(captureSourceJson(source));
        return out;
    });
    // Opens the system's own source dialog (Wayland): "screen" or "window" for what it added to the
    // sources, null when the user cancelled.
    table.add("pick_source", [service](Args&, const CallContext&) -> Answer {
        // Blocks until the user answered. There is no default branch, so a compiler can point out
        // a choice added to the enum but not handled here.
        switch (service->pickWithSystemDialog()) {
        case SystemChoice::monitor:
            return Json("screen");
        case SystemChoice::window:
            return Json("window");
        case SystemChoice::cancelled:
            break;
        }
        return Json(nullptr);
    });
    table.add("source_bounds", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t id = args.u32("id");
        return sourceBoundsJson(service->sourceBounds(id));
    });
    table.add("start_screen", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t id = args.u32("id");
        const std::uint32_t maxWidth = args.u32("maxWidth");
        const std::uint32_t maxHeight = args.u32("maxHeight");
        const std::uint32_t fps = args.u32("fps");
        // An absent quality is passed on as absent, leaving the choice to CaptureParams::from().
        const std::optional<std::uint8_t> quality = args.optionalU8("quality");
        service->start(id, CaptureParams::from(maxWidth, maxHeight, fps, quality));
        return Json(nullptr);
    });
    table.add("screen_frame", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t id = args.u32("id");
        const std::uint32_t since = args.u32("since");
        // How long to wait for a frame other than `since`, in ms (absent: answer at once).
        const std::uint32_t wait = args.optionalU32("wait").value_or(0);
        // With since 7 and wait 50, this asks for a frame other than 7 and allows up to 50 ms for
        // one to come.
        return service->frame(id, since, std::chrono::milliseconds(wait));
    });
    table.add("stop_screen", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t id = args.u32("id");
        service->stop(id);
        return Json(nullptr);
    });
}

} // namespace kelvra
