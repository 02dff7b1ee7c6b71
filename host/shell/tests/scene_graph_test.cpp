/*
 * Pins down two mappings: from an OpenGL renderer string to the scene graph to use, and from a
 * finished choice to the log line that explains it.
 */
#include "shell/scene_graph.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

TEST(SceneGraphTest, SoftwareRenderersGetTheSoftwareSceneGraph) {
    struct Case {
        const char* renderer;
        SceneGraph expected;
    };
    // A mention of LLVM does not decide the case: the AMD and virgl strings contain it and still
    // expect opengl, while llvmpipe and SWR expect software. LLVMPIPE in capitals shows that
    // letter case must not matter.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", SceneGraph::software},
        {"softpipe", SceneGraph::software},
        {"Software Rasterizer", SceneGraph::software},
        {"SWR (LLVM 12.0.0, 256 bits)", SceneGraph::software},
        {"Google SwiftShader", SceneGraph::software},
        {"GDI Generic", SceneGraph::software},
        {"Microsoft Basic Render Driver", SceneGraph::software},
        {"Apple Software Renderer", SceneGraph::software},
        {"LLVMPIPE", SceneGraph::software},
        {"", SceneGraph::software}, // no OpenGL context at all
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", SceneGraph::opengl},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", SceneGraph::opengl},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", SceneGraph::opengl},
        {"virgl (LLVM 15.0.6)", SceneGraph::opengl}, // a virtual machine's GPU passed through
        {"Apple M1", SceneGraph::opengl},
    };
    for (const Case& c : cases) EXPECT_EQ(sceneGraphFor(c.renderer), c.expected) << c.renderer;
}

TEST(SceneGraphTest, TheLogLineSaysWhatWasChosenAndWhy) {
    EXPECT_EQ(describe({SceneGraph::software, "llvmpipe (LLVM 15.0.6, 256 bits)", false}),
              "scene graph: software (OpenGL renderer: llvmpipe (LLVM 15.0.6, 256 bits))");
    EXPECT_EQ(describe({SceneGraph::software, "", false}), "scene graph: software (no OpenGL context)");
    // With the last field true, the line gives the environment as the reason instead of a renderer
    // or a missing context.
    EXPECT_EQ(describe({SceneGraph::opengl, "", true}), "scene graph: OpenGL (set by the environment)");
}

} // namespace
} // namespace kelvra
