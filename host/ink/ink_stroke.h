// The ink strokes the page sends with `ink_show`, and their strict decoder.
#pragma once

#include "bridge/command.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// One stroke of ink, as decoded from the page (object or three-element array form).
struct InkStroke {
    std::string color;
    float alpha = 0.0F;
    std::vector<float> points;
};

// The stroke list under `key`. Each stroke is an object {color, alpha, points} (other fields are
// ignored, but none of these three may be given twice) or an array [color, alpha, points]. Throws
// CommandError naming the key, the stroke and the field that is wrong.
std::vector<InkStroke> decodeInkStrokes(Args& args, std::string_view key);

} // namespace kelvra
