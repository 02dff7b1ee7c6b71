/*
 * Turns the JSON list stored under one argument key into InkStroke values, checking shape and
 * types as it goes. Duplicate fields are looked for first, then each element is read in list
 * order, its three fields located before any is converted. Every problem goes to args.fail with
 * the stroke's index, and the code after those calls relies on them not returning. Values are not
 * range-checked here: colour text, alpha and coordinates pass through as given.
 */
#include "ink/ink_stroke.h"

#include "bridge/args.h"

#include <string>
#include <utility>

namespace kelvra {

std::vector<InkStroke> decodeInkStrokes(Args& args, std::string_view key) {
    const Json& list = args.required(key, "an array of strokes");
    if (!list.is_array()) args.fail(key, "invalid type: " + describeJson(list) + ", expected an array of strokes");

    // A stroke field given twice: its pointer is "/<index>/<field>" below the list.
    for (const std::string& pointer : args.repeatedKeysUnder(key)) {
        // For "/2/color", rest is "2/color", index "2" and field "color". A pointer with no second
        // slash names no field and is skipped; a deeper one such as "/2/points/0" leaves
        // "points/0", which matches none of the names.
        const std::string rest = pointer.substr(1);
        const auto slash = rest.find('/');
        if (slash == std::string::npos) continue;
        const std::string index = rest.substr(0, slash);
        const std::string field = rest.substr(slash + 1);
        if (field == "color" || field == "alpha" || field == "points")
            args.fail(key, "stroke " + index + ": duplicate field `" + field + "`");
    }

    const auto number = [&](const Json& v, const std::string& where) -> float {
        if (!v.is_number()) args.fail(key, where + ": invalid type: " + describeJson(v) + ", expected a number");
        return static_cast<float>(v.get<double>());
    };

    std::vector<InkStroke> strokes;
    strokes.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i];
        const std::string where = "stroke " + std::to_string(i);
        const Json* color = nullptr;
        const Json* alpha = nullptr;
        const Json* points = nullptr;
        if (item.is_array()) {
            if (item.size() != 3)
                args.fail(key, where + ": invalid length " + std::to_string(item.size()) +
                                   ", expected an array of 3 elements [color, alpha, points]");
            // The array form is positional, so this order is part of the accepted input.
            color = &item[0];
            alpha = &item[1];
            points = &item[2];
        } else if (item.is_object()) {
            // Keys other than these three are ignored. The first letter alone picks the target
            // pointer, so a new field needs a distinct initial or another test.
            for (const char* field : {"color", "alpha", "points"}) {
                const auto it = item.find(field);
                if (it == item.end()) args.fail(key, where + ": missing field `" + field + "`");
                (field[0] == 'c' ? color : field[0] == 'a' ? alpha : points) = &*it;
            }
        } else {
            args.fail(key, where + ": invalid type: " + describeJson(item) + ", expected an object or an array");
        }
        if (!color->is_string())
            args.fail(key, where + ": field `color`: invalid type: " + describeJson(*color) + ", expected a string");
        InkStroke stroke;
        stroke.color = color->get<std::string>();
        stroke.alpha = number(*alpha, where + ": field `alpha`");
        if (!points->is_array())
            args.fail(key, where + ": field `points`: invalid type: " + describeJson(*points) +
                               ", expected an array of numbers");
        stroke.points.reserve(points->size());
        // An odd number of values is accepted, as is an empty list.
        for (std::size_t p = 0; p < points->size(); ++p)
            stroke.points.push_back(number((*points)[p], where + ": points[" + std::to_string(p) + "]"));
        strokes.push_back(std::move(stroke));
    }
    return strokes;
}

} // namespace kelvra
