/*
 * Assembles the start-up configuration from constants and build macros, and refuses to return it
 * when the UI it would show cannot be loaded. The overload without parameters only supplies the
 * embedded assets and the compiled-in dev server to the other one.
 */
#include "shell/app_config.h"

#include "services/updater_config.h"

#include <stdexcept>

#ifndef KELVRA_DEFAULT_SERVER
#define KELVRA_DEFAULT_SERVER "http://127.0.0.1:8080"
#endif

#ifndef KELVRA_DEV_SERVER
// Empty selects the embedded UI.
#define KELVRA_DEV_SERVER ""
#endif

namespace kelvra {

// connect-src lists whole schemes because the user may choose another server at run time. In CSP
// matching, http: also covers https:.
std::string contentSecurityPolicy() {
    // The bridge is reached on the page's own origin (kAppOrigin + kIpcPath), so 'self' covers it.
    return "default-src 'self'; "
           "script-src 'self' 'wasm-unsafe-eval'; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob:; "
           "media-src 'self' blob: mediastream:; "
           "font-src 'self' data:; "
           "worker-src 'self' blob:; "
           "connect-src 'self' kelvra://app http: ws: wss:; "
           "object-src 'none'; "
           "base-uri 'none'; "
           "form-action 'none'; "
           "frame-src 'none'";
}

AppConfig buildAppConfig(AssetTable assets, std::string devServer) {
    AppConfig c;
    c.productName = "Kelvra Zav";
    c.version = KELVRA_APP_VERSION; // the project version in host/CMakeLists.txt, as the updater has it
    c.identifier = "app.kelvra.vid";

    WindowConfig& w = c.mainWindow;
    w.label = "main";
    w.page = "index.html";
    w.title = "Kelvra Zav";
    w.width = 1280;
    w.height = 800;
    w.minWidth = 980;
    w.minHeight = 620;
    w.center = true;
    w.visible = false; // shown by setup unless started with "--minimized"
    w.decorations = true;
    w.resizable = true;
    w.focus = true;
    w.background = Rgb{0x1a, 0x1b, 0x1e};

    c.contentSecurityPolicy = contentSecurityPolicy();
    c.assets = assets;
    c.devServer = std::move(devServer);
    c.defaultServer = KELVRA_DEFAULT_SERVER;

    // With a dev server the embedded files are not needed, so they go unchecked. Otherwise the
    // index page is decompressed once and discarded, which turns a damaged build into a start-up
    // error instead of a blank window.
    if (c.devServer.empty()) {
        const EmbeddedAsset* index = c.assets.find("/index.html");
        if (index == nullptr) throw std::runtime_error("the embedded UI has no /index.html");
        if (!AssetTable::read(*index)) throw std::runtime_error("the embedded /index.html is corrupt");
    }
    return c;
}

AppConfig buildAppConfig() { return buildAppConfig(AssetTable::embedded(), KELVRA_DEV_SERVER); }

} // namespace kelvra
