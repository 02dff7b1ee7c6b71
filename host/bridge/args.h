// Strict decoding of one call's arguments object.
//
// The arguments arrive as JSON text. They are parsed once by a SAX pass that builds the value and
// remembers every key that occurred twice in the same object (the DOM alone would silently keep the
// last one), so decoders that must refuse repeated keys can do so.
#pragma once

#include "bridge/command.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

struct ParsedArgs {
    Json value;                            // the arguments object (an empty object for empty text)
    std::vector<std::string> repeatedKeys; // JSON pointers of keys seen twice, e.g. "/strokes/0/color"
};

// Parses the arguments text. Throws CommandError naming the command when the text is not JSON or
// not an object.
ParsedArgs parseArgs(std::string_view command, std::string_view text);

class JsonArgs final : public Args {
public:
    JsonArgs(std::string_view command, ParsedArgs parsed);

    std::uint32_t u32(std::string_view key) override;
    std::uint64_t u64(std::string_view key) override;
    std::optional<std::uint8_t> optionalU8(std::string_view key) override;
    std::optional<std::uint32_t> optionalU32(std::string_view key) override;
    bool boolean(std::string_view key) override;
    std::string string(std::string_view key) override;
    const Json& raw(std::string_view key) override;
    const Json& required(std::string_view key, std::string_view expected) override;
    std::vector<std::string> repeatedKeysUnder(std::string_view key) override;
    [[noreturn]] void fail(std::string_view key, std::string_view detail) override;

private:
    // `v` (the value under `key`) as an integer from 0 to `max`; fails naming the key otherwise.
    std::uint64_t unsignedValue(std::string_view key, const Json& v, std::uint64_t max, const char* expected);

    std::string command_;
    ParsedArgs parsed_;
};

// A short description of a JSON value for error texts: `floating point 1.5`, `string "30"`.
std::string describeJson(const Json& value);

} // namespace kelvra
