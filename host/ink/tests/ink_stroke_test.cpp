// Strict decoding of the ink strokes: each row is one stroke list and what the decoder makes of it.
#include "bridge/args.h"
#include "bridge/testing/decode_outcome.h"
#include "ink/ink_stroke.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

using testing::argsOf;
using testing::expectOutcome;

// Checks decodeInkStrokes from the request text to the decoded strokes. renderStrokes wraps a
// row's JSON in an ink_show request, decodes it and writes the strokes, or the refusal, back as
// one line, so that a single test body can compare accepted and refused input alike with the
// expected text. A separate test covers a repeated key beside the stroke list, which a table row
// cannot express because it supplies the list alone.
struct StrokeCase {
    const char* name;
    const char* strokes;  // the value of "strokes"
    const char* expected; // "<n> strokes: <color>/<alpha>/<points>;..." or "error: <substring>"
};

std::string renderStrokes(const char* strokesJson) {
    try {
        // The row goes in as raw JSON, without quotes, so it may be something other than a list:
        // "null" gives {"id":1,"seq":2,"strokes":null}.
        JsonArgs args = argsOf(std::string(R"({"id":1,"seq":2,"strokes":)") + strokesJson + "}", "ink_show");
        const auto strokes = decodeInkStrokes(args, "strokes");
        std::string out = std::to_string(strokes.size()) + " strokes:";
        for (const InkStroke& s : strokes) {
            // A space comes before each stroke and a comma after each point, so a stroke without
            // points ends in its slash: "#000000/1.0/ x/0.25/1.0," is two strokes. The accepted
            // rows use numbers that a float holds exactly, such as 0.25, which keeps rounding
            // digits out of the text.
            out += " " + s.color + "/" + Json(s.alpha).dump() + "/";
            for (float p : s.points) out += Json(p).dump() + ",";
        }
        return out;
    } catch (const CommandError& e) {
        // Only CommandError counts as a refusal; an exception of another type leaves this function
        // and fails the test instead of matching an "error:" row.
        return std::string("error: ") + e.what();
    }
}

class StrokeTable : public ::testing::TestWithParam<StrokeCase> {};

TEST_P(StrokeTable, decodes) {
    const StrokeCase& c = GetParam();
    expectOutcome(renderStrokes(c.strokes), c.expected);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. Stroke indices in errors count from 0, so a fault in the second stroke reads
// "stroke 1".
INSTANTIATE_TEST_SUITE_P(
    InkStrokes, StrokeTable,
    ::testing::Values(
        StrokeCase{"empty_list", "[]", "0 strokes:"},
        StrokeCase{"object_form", R"([{"color":"#ff3b30","alpha":0.5,"points":[0.25,0.5]}])",
                   "1 strokes: #ff3b30/0.5/0.25,0.5,"},
        StrokeCase{"array_form", R"([["#00ff00",1,[0,1,0.5,0.5]]])", "1 strokes: #00ff00/1.0/0.0,1.0,0.5,0.5,"},
        StrokeCase{"mixed_forms", R"([["#000000",1,[]],{"points":[1],"alpha":0.25,"color":"x"}])",
                   "2 strokes: #000000/1.0/ x/0.25/1.0,"},
        StrokeCase{"extra_keys_ignored", R"([{"color":"#ffffff","alpha":1,"points":[],"width":3,"id":"a"}])",
                   "1 strokes: #ffffff/1.0/"},
        StrokeCase{"repeated_extra_key_ignored", R"([{"color":"#ffffff","alpha":1,"points":[],"id":1,"id":2}])",
                   "1 strokes: #ffffff/1.0/"},
        StrokeCase{"field_given_twice", R"([{"color":"#ffffff","alpha":1,"alpha":0.5,"points":[]}])",
                   "error: duplicate field `alpha`"},
        StrokeCase{"field_given_twice_in_second_stroke",
                   R"([["#000000",1,[]],{"color":"#ffffff","alpha":1,"points":[],"points":[1,2]}])",
                   "error: stroke 1: duplicate field `points`"},
        StrokeCase{"missing_field", R"([{"color":"#ffffff","points":[]}])", "error: missing field `alpha`"},
        StrokeCase{"array_form_too_short", R"([["#ffffff",1]])", "error: invalid length 2"},
        StrokeCase{"array_form_too_long", R"([["#ffffff",1,[],4]])", "error: invalid length 4"},
        StrokeCase{"color_not_string", R"([{"color":16777215,"alpha":1,"points":[]}])",
                   "error: field `color`: invalid type"},
        StrokeCase{"alpha_string", R"([{"color":"#ffffff","alpha":"1","points":[]}])",
                   "error: field `alpha`: invalid type"},
        StrokeCase{"alpha_null", R"([{"color":"#ffffff","alpha":null,"points":[]}])",
                   "error: field `alpha`: invalid type: null"},
        StrokeCase{"point_not_number", R"([{"color":"#ffffff","alpha":1,"points":[0.5,"0.5"]}])", "error: points[1]"},
        StrokeCase{"points_not_array", R"([{"color":"#ffffff","alpha":1,"points":"0,1"}])",
                   "error: field `points`: invalid type"},
        StrokeCase{"stroke_not_object", R"([42])", "error: stroke 0: invalid type"},
        StrokeCase{"list_not_array", R"({"color":"#ffffff","alpha":1,"points":[]})",
                   "error: expected an array of strokes"},
        StrokeCase{"list_null", "null", "error: invalid type: null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InkStrokes, repeatedTopLevelKeyOutsideStrokesDoesNotRefuseThem) {
    JsonArgs args = argsOf(R"({"id":1,"id":2,"strokes":[["#000000",1,[0,0]]]})", "ink_show");
    EXPECT_EQ(args.u32("id"), 2U); // the last one wins, as in any JSON object
    EXPECT_EQ(decodeInkStrokes(args, "strokes").size(), 1U);
}

} // namespace
} // namespace kelvra
