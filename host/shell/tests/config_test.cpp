// The compiled-in configuration: the main window table, the policy, which pages a window may open,
// and the start-up argument rule.
#include "lib.h"
#include "shell/app_config.h"
#include "shell/window_services.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace kelvra {
namespace {

// One real Brotli-packed page for the asset tables below. The tests look at paths, MIME types and
// sizes, so both entries can share the same bytes.
struct PackedPage {
    std::string text = "<!doctype html><html><head></head><body></body></html>";
    std::vector<std::uint8_t> packed;
    PackedPage() {
        // BrotliEncoderMaxCompressedSize gives the worst case for this input length, so the output
        // fits in one call.
        packed.resize(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        // In and out: it goes in as the buffer's capacity and comes back as the packed length, to
        // which the vector is then cut.
        std::size_t size = packed.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, packed.data());
        packed.resize(size);
    }
};

// Built on the first call, which lets the initialiser of kEntries below use it. The static lives
// until program exit, so the data pointers stored in the table stay valid.
const PackedPage& page() {
    static const PackedPage p;
    return p;
}

// The two entries differ in path and MIME type, which is what tells a page a window may open from
// a script it may not.
const EmbeddedAsset kEntries[] = {
    {"/index.html", "text/html", page().packed.data(), page().packed.size(), page().text.size()},
    {"/assets/app.js", "text/javascript", page().packed.data(), page().packed.size(), page().text.size()},
};

// Pins the compiled-in values one by one, with an empty dev server so that the embedded table is
// in use.
TEST(AppConfig, mainWindowTable) {
    const AppConfig c = buildAppConfig(AssetTable(kEntries), "");
    EXPECT_EQ(c.productName, "Kelvra Zav");
    EXPECT_EQ(c.version, "0.1.8");
    EXPECT_EQ(c.identifier, "app.kelvra.vid");
    const WindowConfig& w = c.mainWindow;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Kelvra Zav");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.minWidth, 980);
    EXPECT_EQ(w.minHeight, 620);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.alwaysOnTop || w.fullscreen || w.maximized);
    EXPECT_EQ(w.background.r, 0x1a);
    EXPECT_EQ(w.background.g, 0x1b);
    EXPECT_EQ(w.background.b, 0x1e);
}

TEST(AppConfig, refusesAnEmbeddedUiWithoutIndex) {
    // Only the script entry is left, so the table holds no /index.html.
    const EmbeddedAsset onlyScript[] = {kEntries[1]};
    EXPECT_THROW(buildAppConfig(AssetTable(onlyScript), ""), std::runtime_error);
    // A development build takes its pages from the dev server instead.
    EXPECT_NO_THROW(buildAppConfig(AssetTable(onlyScript), "http://127.0.0.1:1420"));
}

// Looks for each directive with its full value as a substring, so the order of the directives is
// free.
TEST(AppConfig, policyHasEveryDirective) {
    const std::string csp = contentSecurityPolicy();
    for (const char* directive :
         {"default-src 'self'", "script-src 'self' 'wasm-unsafe-eval'", "style-src 'self' 'unsafe-inline'",
          "img-src 'self' data: blob:", "media-src 'self' blob: mediastream:", "font-src 'self' data:",
          "worker-src 'self' blob:", "object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-src 'none'"})
        EXPECT_NE(csp.find(directive), std::string::npos) << directive;
    EXPECT_NE(csp.find("connect-src 'self' kelvra://app http: ws: wss:"), std::string::npos);
    // "wasm-" is 5 characters long. The first match of the shorter text must therefore lie inside
    // the longer one; a bare 'unsafe-eval' placed earlier would give a smaller index.
    EXPECT_EQ(csp.find("unsafe-eval'"), csp.find("wasm-unsafe-eval'") + 5); // only the wasm form
}

struct PageCase {
    const char* url;
    const char* expected; // empty: refused
};

class OwnPages : public ::testing::TestWithParam<PageCase> {};

// value_or turns a refusal into an empty string, so one comparison covers accepted and refused
// addresses.
TEST_P(OwnPages, onlyEmbeddedHtml) {
    const AppConfig c = buildAppConfig(AssetTable(kEntries), "");
    const auto got = ownPageUrl(c, GetParam().url);
    EXPECT_EQ(got.value_or(""), GetParam().expected) << GetParam().url;
}

// Accepted forms are relative, rooted and absolute, and dot segments are resolved before the
// lookup. Refused are a script, an unknown page, another scheme or host, the IPC path and empty
// input.
INSTANTIATE_TEST_SUITE_P(
    Urls, OwnPages,
    ::testing::Values(PageCase{"index.html?popout=screen%3A1", "kelvra://app/index.html?popout=screen%3A1"},
                      PageCase{"/index.html", "kelvra://app/index.html"},
                      PageCase{"kelvra://app/index.html?popout=x", "kelvra://app/index.html?popout=x"},
                      PageCase{"./assets/../index.html", "kelvra://app/index.html"}, PageCase{"assets/app.js", ""},
                      PageCase{"nope.html", ""}, PageCase{"https://example.com/index.html", ""},
                      PageCase{"kelvra://evil/index.html", ""}, PageCase{"javascript:alert(1)", ""},
                      PageCase{"file:///etc/passwd", ""}, PageCase{"/.kelvra/ipc/set_close_to_tray", ""},
                      PageCase{"", ""}));

struct ArgsCase {
    std::vector<std::string> args;
    bool minimized;
};

class MinimizedFlag : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(MinimizedFlag, wholeArgumentCaseSensitive) {
    EXPECT_EQ(startedMinimized(GetParam().args), GetParam().minimized);
}

// The flag counts at any position but must match exactly: other capitals, an attached value, a
// single dash or a leading blank leave it unset.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, MinimizedFlag,
    ::testing::Values(ArgsCase{{"/usr/bin/kelvra-zav"}, false}, ArgsCase{{"/usr/bin/kelvra-zav", "--minimized"}, true},
                      ArgsCase{{"kelvra-zav", "--verbose", "--minimized"}, true},
                      ArgsCase{{"kelvra-zav", "--Minimized"}, false}, ArgsCase{{"kelvra-zav", "--minimized=1"}, false},
                      ArgsCase{{"kelvra-zav", "-minimized"}, false}, ArgsCase{{"kelvra-zav", " --minimized"}, false},
                      ArgsCase{{"--minimized"}, true} /* the program path is scanned too */));

} // namespace
} // namespace kelvra
