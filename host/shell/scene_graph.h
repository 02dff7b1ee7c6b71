// How the windows' Qt Quick scenes (the web views) are drawn. Where OpenGL is a software rasteriser
// (no GPU, a virtual machine, a remote desktop), drawing the web engine's finished frames through it
// costs several times what Qt Quick's own software renderer costs for the same frames: the
// rasteriser's threads took about 0.4 of a core for a page showing a 30 frames a second share. There
// the software renderer is chosen; with a real GPU, OpenGL stays.
#pragma once

#include <string>
#include <string_view>

namespace kelvra {

enum class SceneGraph { opengl, software };

// Whether an OpenGL renderer name (GL_RENDERER) is a rasteriser running on the CPU.
bool isSoftwareRasteriser(std::string_view renderer);

// The scene graph for what OpenGL says of itself: `renderer` empty when no context could be made.
SceneGraph sceneGraphFor(std::string_view renderer);

struct SceneGraphChoice {
    SceneGraph graph = SceneGraph::opengl;
    std::string renderer; // what OpenGL named itself; empty when it was not asked or had no context
    bool fromEnvironment = false; // the user's environment chose (QT_QUICK_BACKEND, QSG_RHI_BACKEND)
};

// Once, after the application object exists and before the first window: unless the environment
// already chooses Qt Quick's backend, asks OpenGL for its renderer and sets the scene graph.
SceneGraphChoice chooseSceneGraph();

// One line for the log: what was chosen and why.
std::string describe(const SceneGraphChoice& choice);

} // namespace kelvra
