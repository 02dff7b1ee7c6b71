// The command bridge as the rest of the host sees it: how a feature binds its commands, decodes its
// arguments strictly, answers, fails, and reaches the UI thread and the pages.
//
// Every feature module exposes one `bind…(CommandTable&, …)` function that adds its commands; the
// shell calls them all once, before the event loop starts. Nothing else registers commands.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvra {

// Ordered: answers keep the key order their handlers build (the page relies on documented orders).
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A handler answers either a JSON value (`nullptr` for commands without a result) or a raw byte
// record, which reaches the page as an ArrayBuffer with no JSON wrapping.
using Answer = std::variant<Json, Bytes>;

// A handler's own failure. `what()` is exactly the string the page's promise rejects with
// (a Russian sentence for the user or an upper-case code such as "SOURCE_CLOSED").
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Strict, ordered decoding of one call's arguments object. Each accessor decodes one key and throws
// CommandError with a text that names the argument and the command when the key is missing, null
// where a value is required, of the wrong JSON type or out of range. Handlers call the accessors in
// the command table's argument order, so the first failing argument is the one reported.
class Args {
public:
    virtual ~Args() = default;
    virtual std::uint32_t u32(std::string_view key) = 0;
    virtual std::uint64_t u64(std::string_view key) = 0;
    virtual std::optional<std::uint8_t> optionalU8(std::string_view key) = 0;
    virtual std::optional<std::uint32_t> optionalU32(std::string_view key) = 0;
    virtual bool boolean(std::string_view key) = 0;
    virtual std::string string(std::string_view key) = 0;
    // For decoders of structured arguments (the ink strokes): the value under `key`, failing as
    // above when it is missing or null (`expected` describes the wanted value, "an array of
    // strokes"); the object keys inside it that occurred twice, as JSON pointers relative to it
    // ("/0/color"; the value keeps the last one); and a failure of `key` with the standard text.
    virtual const Json& required(std::string_view key, std::string_view expected) = 0;
    virtual std::vector<std::string> repeatedKeysUnder(std::string_view key) = 0;
    [[noreturn]] virtual void fail(std::string_view key, std::string_view detail) = 0;
    // The raw JSON value under `key` (or null when absent) for services whose arguments are
    // free-form objects (window options, notification bodies). Still never trusted blindly.
    virtual const Json& raw(std::string_view key) = 0;
};

// Who is calling. The label comes from the host's own record of the calling window, never from
// anything the page sends.
struct CallContext {
    std::string_view command;
    std::string_view windowLabel;
};

using Handler = std::function<Answer(Args& args, const CallContext& call)>;

// Commands by name, compared byte for byte. Host commands are snake_case ("start_screen");
// shell services are "<service>:<operation>" ("autostart:enable", "window:show") and are checked
// against the calling window's permission set before their handler runs.
class CommandTable {
public:
    virtual ~CommandTable() = default;
    virtual void add(std::string name, Handler handler) = 0;
};

// Work for the UI thread (windows, overlays, tray). Posting never blocks and never waits for the
// task; a task posted after shut-down began is dropped.
class UiThread {
public:
    virtual ~UiThread() = default;
    virtual void post(std::function<void()> task) = 0;
};

// Host → page events (download progress, shortcut presses, window events). `target` is a window
// label, or empty for every window allowed to listen. Safe to call from any thread.
class HostEvents {
public:
    virtual ~HostEvents() = default;
    virtual void emit(std::string_view event, Json payload, std::string_view target = {}) = 0;
};

} // namespace kelvra
