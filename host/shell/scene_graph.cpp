/*
 * Decides whether Qt Quick draws through OpenGL or its own software renderer, by asking a
 * throwaway OpenGL context for its renderer name. The name is matched against known CPU
 * rasterisers, and a match or an empty name selects software. A backend set in the environment
 * skips the probe. The result carries what describe() needs for its log line.
 */
#include "shell/scene_graph.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <cctype>

namespace kelvra {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// What the CPU rasterisers call themselves: Mesa's (llvmpipe, softpipe, the old swrast, OpenSWR),
// Google's SwiftShader, Windows' GDI and WARP renderers, Apple's.
constexpr std::array<std::string_view, 8> kSoftwareNames = {
    "llvmpipe", "softpipe", "software rasterizer", "swr (", "swiftshader", "gdi generic", "microsoft basic render",
    "apple software renderer"};

// Each failure returns an empty string, which sceneGraphFor() takes as a reason for software. The
// name is copied while the context is current, because the driver owns the text glGetString
// returns.
std::string openGlRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::string renderer = name != nullptr ? std::string(name) : std::string();
    context.doneCurrent();
    return renderer;
}

} // namespace

bool isSoftwareRasteriser(std::string_view renderer) {
    const std::string name = lowered(renderer);
    // A substring match on the lowered name, so the entries in the table must be lower case:
    // "llvmpipe (LLVM)" becomes "llvmpipe (llvm)" and contains "llvmpipe".
    return std::any_of(kSoftwareNames.begin(), kSoftwareNames.end(),
                       [&name](std::string_view known) { return name.find(known) != std::string::npos; });
}

SceneGraph sceneGraphFor(std::string_view renderer) {
    return renderer.empty() || isSoftwareRasteriser(renderer) ? SceneGraph::software : SceneGraph::opengl;
}

SceneGraphChoice chooseSceneGraph() {
    SceneGraphChoice choice;
    choice.fromEnvironment =
        !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    // With the environment in charge, OpenGL is never asked and renderer stays empty, which here
    // does not mean that no context could be made.
    if (!choice.fromEnvironment) {
        choice.renderer = openGlRenderer();
        if (sceneGraphFor(choice.renderer) == SceneGraph::software)
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // What Qt Quick was asked for (its graphicsApi() names only the hardware interfaces before a
    // window exists).
    const bool software = QQuickWindow::sceneGraphBackend() == QLatin1String("software") ||
                          qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software");
    choice.graph = software ? SceneGraph::software : SceneGraph::opengl;
    return choice;
}

std::string describe(const SceneGraphChoice& choice) {
    std::string line = choice.graph == SceneGraph::software ? "scene graph: software" : "scene graph: OpenGL";
    // Tested before the renderer, since an empty name would otherwise be reported as a missing
    // OpenGL context.
    if (choice.fromEnvironment) return line + " (set by the environment)";
    return line + (choice.renderer.empty() ? " (no OpenGL context)" : " (OpenGL renderer: " + choice.renderer + ")");
}

} // namespace kelvra
