// libFuzzer target for the bridge's argument decoding and dispatch: the duplicate-key SAX pass, every
// JsonArgs accessor, the ink stroke list and the dispatcher's permission check and lookup.
// An error text built from valid input must be valid UTF-8.
//
// Input: first byte picks the calling window, the rest splits at the first NUL into the command
// name and the arguments text (without a NUL the command is "ink_show").
#include "bridge/args.h"
#include "bridge/dispatcher.h"
#include "ink/ink_stroke.h"
#include "screen/utf8_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace kelvra;

const Dispatcher& table() {
    static const Dispatcher dispatcher = [] {
        Dispatcher d;
        d.add("start_screen", [](Args& a, const CallContext&) -> Answer {
            a.u32("id");
            a.u32("maxWidth");
            a.u32("maxHeight");
            a.u32("fps");
            a.optionalU8("quality");
            return nullptr;
        });
        d.add("screen_frame", [](Args& a, const CallContext&) -> Answer {
            const std::uint32_t mixed = a.u32("id") ^ a.u32("since") ^ a.optionalU32("wait").value_or(0);
            return Bytes(4, static_cast<std::uint8_t>(mixed));
        });
        d.add("set_close_to_tray", [](Args& a, const CallContext&) -> Answer { return a.boolean("enabled"); });
        d.add("start_screen_audio", [](Args& a, const CallContext&) -> Answer {
            a.u32("sourceId");
            return a.string("mode");
        });
        d.add("ink_show", [](Args& a, const CallContext&) -> Answer {
            a.u32("id");
            a.u64("seq");
            return static_cast<std::uint64_t>(decodeInkStrokes(a, "strokes").size());
        });
        d.add("event:emit", [](Args& a, const CallContext&) -> Answer { return a.raw("payload"); });
        d.add("window:show", [](Args&, const CallContext&) -> Answer { return nullptr; });
        return d;
    }();
    return dispatcher;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view labels[] = {"main", "popout-0a1b2c3d", "popout-0A1B2C3D-x", ""};
    const std::string_view label = labels[data[0] % 4];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view command = nul == std::string_view::npos ? std::string_view("ink_show") : rest.substr(0, nul);
    const std::string_view argsText = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
    const Outcome out = table().dispatch(command, argsText, label);
    if (out.ok) {
        if (const Json* json = std::get_if<Json>(&out.answer)) (void)json->dump();
    } else if (out.error.empty()) {
        __builtin_trap(); // a failure always says why
    } else if (isValidUtf8(command) && isValidUtf8(argsText) && !isValidUtf8(out.error)) {
        __builtin_trap(); // an error text never cuts a character in half
    }
    return 0;
}
