// The rasteriser figure shared by the ink benchmarks: 64 wavy strokes of 800 points across a
// 3840×2160 overlay, painted once and then redrawn `repeats` times (15 unless told); and the CPU
// clocks the benchmarks read.
#pragma once

#include "ink/ink_raster.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kelvra {

inline std::vector<InkStroke> wavyInkStrokes(int count, int points, float top, float height) {
    std::vector<InkStroke> strokes;
    for (int s = 0; s < count; ++s) {
        InkStroke stroke{"#ff3b30", 0.8F, {}};
        const float y0 = top + height * static_cast<float>(s) / static_cast<float>(count);
        for (int p = 0; p < points; ++p) {
            const float t = static_cast<float>(p) / static_cast<float>(points - 1);
            stroke.points.push_back(0.05F + 0.9F * t);
            stroke.points.push_back(y0 + 0.02F * std::sin(40.0F * t + static_cast<float>(s)));
        }
        strokes.push_back(std::move(stroke));
    }
    return strokes;
}

// CPU time another process (an X server the benchmark started) has used so far, from /proc.
inline double otherProcessCpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall time and the thread's own CPU time (less disturbed by other work on a shared machine). One
// rasteriser paints every time, as an overlay redraws: the first picture is a new one, the later
// ones reuse its memory.
inline void printRasteriserFigures(int repeats = 15) {
    const auto strokes = wavyInkStrokes(64, 800, 0.05F, 0.9F);
    InkRasteriser rasteriser;
    std::vector<double> wall, cpu;
    double firstWall = 0, firstCpu = 0;
    for (int i = 0; i < std::max(1, repeats) + 1; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMs();
        const InkImage* image = rasteriser.paint(3840, 2160, strokes);
        const double cpuMs = threadCpuMs() - cpuStart;
        const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (image == nullptr) std::printf("rasterise failed\n");
        if (i == 0) {
            firstWall = wallMs;
            firstCpu = cpuMs;
            continue;
        }
        cpu.push_back(cpuMs);
        wall.push_back(wallMs);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("rasterise 64 strokes x 800 points, 3840x2160: first picture %.2f ms (CPU %.2f ms); redraws: "
                "median %.2f ms, best %.2f ms, worst %.2f ms; CPU median %.2f ms, best %.2f ms\n",
                firstWall, firstCpu, wall[wall.size() / 2], wall.front(), wall.back(), cpu[cpu.size() / 2],
                cpu.front());
}

} // namespace kelvra
