// Dispatch of one call: who may call what, exact names, decoding before the handler runs, and what
// the page receives.
#include "bridge/dispatcher.h"
#include "bridge/permissions.h"
#include "ink/ink_stroke.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kelvra {
namespace {

// A table bound the way features bind theirs; every handler counts its runs.
struct Fixture {
    // The handlers keep a pointer to this fixture, so it must stay where it was built. The atomic
    // member makes it non-copyable, which enforces that.
    Dispatcher table;
    std::atomic<int> ran{0};

    Fixture() {
        table.add("ink_show", [this](Args& a, const CallContext&) -> Answer {
            // The values are thrown away; the accessors are called for their checks, in the order
            // in which errors must be reported.
            a.u32("id");
            a.u64("seq");
            decodeInkStrokes(a, "strokes");
            // Counted after the last decoding step, so `ran` stays 0 when any argument is refused,
            // even though the handler was entered.
            ++ran;
            return nullptr;
        });
        table.add("start_screen", [this](Args& a, const CallContext&) -> Answer {
            a.u32("id");
            a.u32("maxWidth");
            a.u32("maxHeight");
            a.u32("fps");
            a.optionalU8("quality");
            ++ran;
            return nullptr;
        });
        table.add("screen_frame", [this](Args& a, const CallContext&) -> Answer {
            a.u32("id");
            a.u32("since");
            ++ran;
            return Bytes{1, 0, 0, 0};
        });
        table.add("stop_screen", [this](Args& a, const CallContext&) -> Answer {
            a.u32("id");
            // Counted before the throw, so a row can tell a handler that ran and failed from a
            // call that was stopped earlier.
            ++ran;
            throw CommandError("Захват экрана не запущен");
        });
        // Chosen to split the two permission lists: "window:close" is open to both kinds of
        // window, "window:hide" and "event:listen" to the main one only, and "window:set_title" to
        // pop-outs only. All four are bound, so a refusal must come from the permission check and
        // not from the lookup.
        for (const char* name : {"window:hide", "window:close", "window:set_title", "event:listen"}) {
            table.add(name, [this](Args&, const CallContext& call) -> Answer {
                ++ran;
                // Echoes the label, which shows that the handler sees the window given to
                // `dispatch`.
                return Json(std::string(call.windowLabel));
            });
        }
    }
};

struct CallCase {
    const char* name;
    const char* window;
    const char* command;
    const char* args;
    const char* expected; // "json:<dump>", "bytes:<count>" or "error:<substring>"
    // Means that the handler got past its decoding, not merely that it was called.
    bool handlerRuns;
};

// 24 characters: the prefix, 8 hex digits and the tail "-screen_7", whose underscore and digit are
// both permitted.
const char* const kPopout = "popout-0a1b2c3d-screen_7";

class DispatchTable : public ::testing::TestWithParam<CallCase> {};

TEST_P(DispatchTable, answers) {
    const CallCase& c = GetParam();
    // A fresh table for each row, so `ran` starts at 0 and counts this one call.
    Fixture f;
    const Outcome out = f.table.dispatch(c.command, c.args, c.window);
    std::string got;
    // `ok` is tested first, because a failure also carries an answer, a JSON null, and would
    // otherwise be rendered as "json:null".
    if (!out.ok)
        got = "error:" + out.error;
    else if (const auto* bytes = std::get_if<Bytes>(&out.answer))
        got = "bytes:" + std::to_string(bytes->size());
    else
        got = "json:" + std::get<Json>(out.answer).dump();
    const std::string expected = c.expected;
    if (expected.rfind("error:", 0) == 0) {
        ASSERT_FALSE(out.ok) << got;
        // Drops the 6 characters of "error:" and looks for the rest anywhere in the text.
        // "error:`fps`" therefore only asks that the message names that argument, whereas JSON and
        // byte rows must match in full.
        EXPECT_NE(got.find(expected.substr(6)), std::string::npos) << got;
    } else {
        EXPECT_EQ(got, expected);
    }
    // `ran` can only be 0 or 1 here, so comparing with 1 gives the flag directly.
    EXPECT_EQ(f.ran.load() == 1, c.handlerRuns);
}

// The rows follow the order of the checks in `dispatch`. "autostart:enable" from the main window
// passes the permission check but has no handler, so it is "not found", while "window:set_title"
// has a handler and is still "not allowed" there. Names are matched exactly, so one wrong letter,
// another letter case or a trailing space each miss. The extra `quality` sent to "stop_screen" is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Calls, DispatchTable,
    ::testing::Values(
        CallCase{"ink_show_ok", "main", "ink_show", R"({"id":1,"seq":2,"strokes":[]})", "json:null", true},
        CallCase{"ink_show_seq_fraction", "main", "ink_show", R"({"id":1,"seq":1.5,"strokes":[]})",
                 "error:invalid args `seq` for command `ink_show`", false},
        CallCase{"ink_show_negative_id", "main", "ink_show", R"({"id":-1,"seq":1,"strokes":[]})",
                 "error:invalid args `id` for command `ink_show`", false},
        CallCase{"ink_show_stroke_field_twice", "main", "ink_show",
                 R"({"id":1,"seq":1,"strokes":[{"color":"#000000","color":"#ffffff","alpha":1,"points":[]}]})",
                 "error:duplicate field `color`", false},
        CallCase{"start_screen_fps_string", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":"30"})", "error:`fps`", false},
        CallCase{"start_screen_fps_decimal", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":5.0})", "error:`fps`", false},
        CallCase{"start_screen_quality_absent", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":30})", "json:null", true},
        CallCase{"start_screen_quality_256", "main", "start_screen",
                 R"({"id":1,"maxWidth":1920,"maxHeight":1080,"fps":30,"quality":256})", "error:`quality`", false},
        CallCase{"byte_answer_is_raw", "main", "screen_frame", R"({"id":1,"since":0})", "bytes:4", true},
        CallCase{"handler_error_text_is_passed_as_is", "main", "stop_screen", R"({"id":1,"quality":90})",
                 "error:Захват экрана не запущен", true},
        CallCase{"one_letter_off_is_unknown", "main", "start_screem", "{}", "error:not found", false},
        CallCase{"letter_case_is_unknown", "main", "Start_Screen", "{}", "error:not found", false},
        CallCase{"trailing_space_is_unknown", "main", "ink_show ", "{}", "error:not found", false},
        CallCase{"popout_may_call_host_command", kPopout, "ink_show", R"({"id":1,"seq":2,"strokes":[]})", "json:null",
                 true},
        CallCase{"popout_may_close_itself", kPopout, "window:close", "{}", "json:\"popout-0a1b2c3d-screen_7\"", true},
        CallCase{"popout_may_set_title", kPopout, "window:set_title", "{}", "json:\"popout-0a1b2c3d-screen_7\"", true},
        CallCase{"popout_refused_hide", kPopout, "window:hide", "{}", "error:not allowed", false},
        CallCase{"popout_refused_events", kPopout, "event:listen", "{}", "error:not allowed", false},
        CallCase{"main_may_hide", "main", "window:hide", "{}", "json:\"main\"", true},
        CallCase{"main_refused_set_title", "main", "window:set_title", "{}", "error:not allowed", false},
        CallCase{"unknown_label_refused_services", "devtools", "window:close", "{}", "error:not allowed", false},
        CallCase{"unknown_label_may_call_host_command", "devtools", "screen_frame", R"({"id":1,"since":0})", "bytes:4",
                 true},
        CallCase{"allowed_but_unbound_service_is_unknown", "main", "autostart:enable", "{}", "error:not found", false},
        CallCase{"arguments_not_an_object", "main", "ink_show", "[1]", "error:expected a JSON object", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, refusesBindingANameTwice) {
    Dispatcher table;
    table.add("set_close_to_tray", [](Args&, const CallContext&) -> Answer { return nullptr; });
    // The handler is valid both times, so the repeated name is the only possible reason for the
    // throw.
    EXPECT_THROW(table.add("set_close_to_tray", [](Args&, const CallContext&) -> Answer { return nullptr; }),
                 std::logic_error);
}

struct LabelCase {
    const char* label;
    bool popout;
};

class PopoutLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PopoutLabels, recognised) { EXPECT_EQ(isPopoutLabel(GetParam().label), GetParam().popout) << GetParam().label; }

// The refused labels each break one rule: 7 digits instead of 8, "g" as a digit, a dash with
// nothing after it, a space in the tail, a tail without its dash, and a capital in the prefix. The
// last two lack the prefix altogether.
INSTANTIATE_TEST_SUITE_P(Labels, PopoutLabels,
                         ::testing::Values(LabelCase{"popout-0a1b2c3d", true}, LabelCase{"popout-0A1B2C3D-x", true},
                                           LabelCase{"popout-deadbeef-user_1-screen-1073741824", true},
                                           LabelCase{"popout-0a1b2c3", false}, LabelCase{"popout-0a1b2c3g", false},
                                           LabelCase{"popout-0a1b2c3d-", false},
                                           LabelCase{"popout-0a1b2c3d-a b", false},
                                           LabelCase{"popout-0a1b2c3dx", false}, LabelCase{"Popout-0a1b2c3d", false},
                                           LabelCase{"main", false}, LabelCase{"", false}));

TEST(PopoutLabels, atMostEightyCharacters) {
    // The base is 16 characters, so 64 letters bring it to the permitted 80 and 65 to the refused
    // 81. "k" is valid in a tail, so only the length can decide.
    const std::string base = "popout-0a1b2c3d-";
    EXPECT_TRUE(isPopoutLabel(base + std::string(80 - base.size(), 'k')));
    EXPECT_FALSE(isPopoutLabel(base + std::string(81 - base.size(), 'k')));
}

} // namespace
} // namespace kelvra
