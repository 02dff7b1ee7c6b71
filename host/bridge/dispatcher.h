// The command table and the dispatch of one call: permission check, lookup by exact name, strict
// argument decoding (inside the handler, through Args), and the handler's answer or error.
//
// Commands are added once at start-up, before any call arrives; after that the table is only read,
// so calls may be dispatched from any thread at the same time.
#pragma once

#include "bridge/command.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kelvra {

// The result of one call: exactly one of a JSON answer, a byte answer or an error string.
struct Outcome {
    bool ok = false;
    Answer answer;     // when ok
    std::string error; // when !ok: the string the page's promise rejects with

    static Outcome success(Answer a) { return Outcome{true, std::move(a), {}}; }
    static Outcome failure(std::string e) { return Outcome{false, Json(nullptr), std::move(e)}; }
};

class Dispatcher final : public CommandTable {
public:
    // Adding a name twice is a programming error: throws std::logic_error.
    void add(std::string name, Handler handler) override;

    // Runs one call from the window labelled `windowLabel` (the host's own record of the caller).
    Outcome dispatch(std::string_view command, std::string_view argsJson, std::string_view windowLabel) const;

    bool has(std::string_view command) const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

} // namespace kelvra
