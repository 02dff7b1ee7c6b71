/*
 * Turns the JSON text of one call's arguments into a checked object and hands out typed values
 * from it. parseArgs runs a SAX pass whose handlers rebuild the value and note repeated keys; the
 * result moves into a JsonArgs, which looks keys up on demand. Typed getters go through required
 * or do their own lookup where null is allowed, and every refusal in them ends in fail, which
 * throws a CommandError naming key and command. References returned by required point into the
 * JsonArgs, so they must not outlive it.
 */
#include "bridge/args.h"

#include "screen/utf8_text.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kelvra {
namespace {

// JSON pointer escaping of one reference token (RFC 6901).
std::string pointerToken(std::string_view key) {
    // Escapes in a single pass, so the '~' written for a '/' is not escaped again: "a/b~c" becomes
    // "a~1b~0c".
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Builds the DOM like nlohmann's own parser (the last of two equal keys wins) and records where a key
// was repeated. Containers on the stack stay valid: a parent only grows again after its child closed.
class RecordingSax final : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::vector<std::string> repeated;
    std::string errorText;

    // Each handler returns true to keep the parser going; only parse_error returns false.
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& top = frames_.back();
        // Must run before the key is moved into the frame and before its value is inserted, as
        // contains would otherwise find the new entry itself. In {"a":[{"b":1,"b":2}]} the second
        // "b" is recorded as "/a/0/b". A key seen three times is recorded twice, and repeats
        // inside a value that a later equal key replaces stay in the list.
        if (top.node->contains(k)) repeated.push_back(path() + "/" + pointerToken(k));
        top.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The text is kept for parseArgs, which raises its own error once sax_parse has returned
        // false.
        errorText = e.what();
        return false;
    }

private:
    struct Frame {
        // Not owned: points at root or at a container inside it.
        Json* node;
        std::string key; // current key when the node is an object
    };

    // JSON pointer of the innermost open container, built only when a key repeats: every parent
    // still holds the key of the child open inside it (or has that child as its last element).
    std::string path() const {
        std::string out;
        // Stops before the innermost frame, whose key the caller appends. Writing i + 1 on the
        // left avoids the wraparound that size() - 1 would give on an empty stack.
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& parent = frames_[i];
            out += '/';
            out += parent.node->is_array() ? std::to_string(parent.node->size() - 1) : pointerToken(parent.key);
        }
        return out;
    }

    // Inserts a value into the current container (or makes it the root); returns where it landed.
    Json* insert(Json value) {
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame& top = frames_.back();
        if (top.node->is_array()) {
            top.node->push_back(std::move(value));
            return &top.node->back();
        }
        // Finds the old entry or creates a null one; the assignment then replaces whatever was
        // there, which is how the last of two equal keys wins.
        Json& slot = (*top.node)[top.key];
        slot = std::move(value);
        return &slot;
    }

    bool put(Json value) {
        insert(std::move(value));
        return true;
    }

    bool open(Json container) {
        // The frame must hold the address of the inserted container, not of the parameter, which
        // is gone when this returns.
        Json* node = insert(std::move(container));
        frames_.push_back(Frame{node, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

// At most `limit` bytes of UTF-8 `text`, never ending inside a character.
std::string utf8Prefix(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte dropped. While it is a continuation byte the cut lies inside a
    // character, so it moves back to that character's lead byte. With limit 37 and a two-byte
    // character at 36 and 37, the result is 36 bytes long.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    return text.substr(0, end);
}

// `text` with every byte that does not belong to a whole UTF-8 character replaced by U+FFFD (the
// parser's "last read" excerpt can end inside a character).
std::string wholeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length promised by the lead byte; 0 marks a continuation byte that has no lead. This is
        // only a first guess, and isValidUtf8 decides on the whole sequence.
        const std::size_t length = lead < 0x80U ? 1 : lead >= 0xF0U ? 4 : lead >= 0xE0U ? 3 : lead >= 0xC0U ? 2 : 0;
        if (length != 0 && i + length <= text.size() && isValidUtf8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Steps one byte only, so a valid character right after a broken one is still found. A
            // three-byte character cut to two bytes at the end yields two U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool isInteger(const Json& v) { return v.is_number_integer(); } // signed or unsigned storage

// The value of an integer JSON number when it lies in [0, max]; nothing otherwise.
std::optional<std::uint64_t> unsignedInRange(const Json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    return std::nullopt; // negative, "-0" included (the parser keeps it as a signed integer)
}

} // namespace

std::string describeJson(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean " + value.dump();
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return "integer " + value.dump();
    case Json::value_t::number_float:
        return "floating point " + value.dump();
    case Json::value_t::string: {
        std::string text = value.dump();
        // The dump includes the quotes, so a string of 50 plain letters is 52 bytes and shows as
        // the opening quote, 36 letters and "...", with no closing quote.
        if (text.size() > 40) text = utf8Prefix(text, 37) + "...";
        return "string " + text;
    }
    case Json::value_t::array:
        return "array";
    case Json::value_t::object:
        return "object";
    default:
        return "value";
    }
}

ParsedArgs parseArgs(std::string_view command, std::string_view text) {
    ParsedArgs parsed;
    // Blank text counts as a call without arguments, so missing keys are reported later by the
    // getters instead of as a syntax error here.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        parsed.value = Json::object();
        return parsed;
    }
    RecordingSax sax;
    // The final true makes the parser refuse anything but whitespace after the value, such as "{}
    // x".
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::ordered_json::input_format_t::json, true);
    if (!ok) throw CommandError("invalid args for command `" + std::string(command) + "`: " + wholeUtf8(sax.errorText));
    if (!sax.root.is_object())
        throw CommandError("invalid args for command `" + std::string(command) + "`: expected a JSON object, got " +
                           describeJson(sax.root));
    parsed.value = std::move(sax.root);
    parsed.repeatedKeys = std::move(sax.repeated);
    return parsed;
}

JsonArgs::JsonArgs(std::string_view command, ParsedArgs parsed) : command_(command), parsed_(std::move(parsed)) {}

void JsonArgs::fail(std::string_view key, std::string_view detail) {
    throw CommandError("invalid args `" + std::string(key) + "` for command `" + command_ +
                       "`: " + std::string(detail));
}

const Json& JsonArgs::required(std::string_view key, std::string_view expected) {
    const auto it = parsed_.value.find(key);
    // fail never returns, so the iterator is dereferenced only when the key exists.
    if (it == parsed_.value.end()) fail(key, "missing required key, expected " + std::string(expected));
    if (it->is_null()) fail(key, "invalid type: null, expected " + std::string(expected));
    return *it;
}

std::uint64_t JsonArgs::unsignedValue(std::string_view key, const Json& v, std::uint64_t max, const char* expected) {
    const auto n = unsignedInRange(v, max);
    if (!n)
        fail(key, (isInteger(v) ? "out of range: " : "invalid type: ") + describeJson(v) + ", expected " + expected);
    return *n;
}

std::uint32_t JsonArgs::u32(std::string_view key) {
    constexpr const char* expected = "an integer from 0 to 4294967295";
    // The cast loses nothing, since the value has already been checked against the 32-bit maximum.
    return static_cast<std::uint32_t>(
        unsignedValue(key, required(key, expected), std::numeric_limits<std::uint32_t>::max(), expected));
}

std::uint64_t JsonArgs::u64(std::string_view key) {
    constexpr const char* expected = "an integer from 0 to 18446744073709551615";
    return unsignedValue(key, required(key, expected), std::numeric_limits<std::uint64_t>::max(), expected);
}

std::optional<std::uint8_t> JsonArgs::optionalU8(std::string_view key) {
    constexpr const char* expected = "null or an integer from 0 to 255";
    const auto it = parsed_.value.find(key);
    // Absent and null both mean no value, but a present value of the wrong type or size still
    // fails.
    if (it == parsed_.value.end() || it->is_null()) return std::nullopt;
    return static_cast<std::uint8_t>(unsignedValue(key, *it, 255, expected));
}

std::optional<std::uint32_t> JsonArgs::optionalU32(std::string_view key) {
    constexpr const char* expected = "null or an integer from 0 to 4294967295";
    const auto it = parsed_.value.find(key);
    if (it == parsed_.value.end() || it->is_null()) return std::nullopt;
    return static_cast<std::uint32_t>(unsignedValue(key, *it, std::numeric_limits<std::uint32_t>::max(), expected));
}

bool JsonArgs::boolean(std::string_view key) {
    const Json& v = required(key, "a boolean");
    if (!v.is_boolean()) fail(key, "invalid type: " + describeJson(v) + ", expected a boolean");
    return v.get<bool>();
}

std::string JsonArgs::string(std::string_view key) {
    const Json& v = required(key, "a string");
    if (!v.is_string()) fail(key, "invalid type: " + describeJson(v) + ", expected a string");
    return v.get<std::string>();
}

std::vector<std::string> JsonArgs::repeatedKeysUnder(std::string_view key) {
    // The closing slash keeps "stroke" from matching "/strokes/0/color", and leaves out a repeat
    // of the key itself.
    const std::string prefix = "/" + pointerToken(key) + "/";
    std::vector<std::string> out;
    for (const std::string& pointer : parsed_.repeatedKeys) {
        // Keeps the slash, so the result is a pointer relative to the value: "/strokes/0/color"
        // under "strokes" gives "/0/color".
        if (pointer.compare(0, prefix.size(), prefix) == 0) out.push_back(pointer.substr(prefix.size() - 1));
    }
    return out;
}

const Json& JsonArgs::raw(std::string_view key) {
    // A shared null that outlives the call, so a reference can be returned for a missing key.
    // Callers cannot tell it from an explicit null.
    static const Json absent;
    const auto it = parsed_.value.find(key);
    return it == parsed_.value.end() ? absent : *it;
}

} // namespace kelvra
