// Everything the host needs to start, compiled in: identity, the main window, the content security
// policy of every page, and where the UI's files come from. Nothing is read at run time.
#pragma once

#include "shell/assets.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// One web-view window: the main window comes from the configuration, pop-outs from webview:create.
struct WindowConfig {
    std::string label;
    std::string page; // embedded page with optional query, e.g. "index.html?popout=abc"
    std::string title;
    int width = 800, height = 600;
    std::optional<int> minWidth, minHeight;
    bool center = true;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool focus = true;
    bool alwaysOnTop = false;
    bool fullscreen = false;
    bool maximized = false;
    Rgb background{0x1a, 0x1b, 0x1e};
};

struct AppConfig {
    std::string productName;
    std::string version;
    std::string identifier;
    WindowConfig mainWindow;
    std::string contentSecurityPolicy;
    AssetTable assets{{}};
    std::string devServer;     // non-empty in development builds: the UI comes from this server
    std::string defaultServer; // the community server the page uses until the user chooses another
};

// The URL scheme and origin every page of the program is served from.
inline constexpr const char* kAppScheme = "kelvra";
inline constexpr const char* kAppHost = "app";
inline constexpr const char* kAppOrigin = "kelvra://app";
// Bridge calls are requests to this path of the page's own origin.
inline constexpr const char* kIpcPath = "/.kelvra/ipc/";

// Builds the configuration with the asset table linked into the executable. Throws
// std::runtime_error when it is unusable (for example no "/index.html" among the embedded files).
AppConfig buildAppConfig();

// Same, from an explicit asset table and dev server (tests).
AppConfig buildAppConfig(AssetTable assets, std::string devServer);

std::string contentSecurityPolicy();

} // namespace kelvra
