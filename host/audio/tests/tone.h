// Tone detection for the sound tests: the power of one frequency in a block of samples (Goertzel),
// relative to the block's whole power.
#pragma once

#include <cmath>
#include <span>

namespace kelvra::testing {

// Share (0…1) of the block's power that lies at `hz`, for mono samples at `rate`.
inline double toneShare(std::span<const float> mono, double hz, double rate = 48000.0) {
    if (mono.empty()) return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    double total = 0.0;
    for (const float sample : mono) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        total += static_cast<double>(sample) * sample;
    }
    const double power =
        previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    if (total <= 0.0) return 0.0;
    // A pure tone of the block's length puts N/2 · Σx² into its bin.
    return power / (static_cast<double>(mono.size()) / 2.0 * total);
}

} // namespace kelvra::testing
