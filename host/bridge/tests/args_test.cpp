// Strict argument decoding: each row is one arguments text and what one decoder makes of it.
#include "bridge/args.h"
#include "bridge/testing/decode_outcome.h"
#include "screen/utf8_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvra {
namespace {

using testing::argsOf;
using testing::expectOutcome;

// A decoder applied to one key, rendered as text so every row compares one string.
using Decode = std::function<std::string(Args&)>;

// One row of the table. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct DecodeCase {
    const char* name;
    const char* args;
    Decode decode;
    const char* expected; // the decoded value, or "error: <substring of the error text>"
};

// Parsing and decoding share one try block, so a text that is no object and a bad value both come
// back as "error: " plus the message. Only CommandError is turned into text; another exception
// type leaves the function and fails the test.
std::string run(const DecodeCase& c) {
    try {
        JsonArgs args = argsOf(c.args, "some_command");
        return c.decode(args);
    } catch (const CommandError& e) {
        return std::string("error: ") + e.what();
    }
}

// Each decoder below reads one fixed key, so a row has to spell that key in its arguments: a u32
// row without "fps" tests the missing-key error whatever else it holds.
const Decode u32 = [](Args& a) { return std::to_string(a.u32("fps")); };
const Decode u64 = [](Args& a) { return std::to_string(a.u64("seq")); };
// An absent key and a null both give "none". std::to_string promotes the 8-bit value to int, so
// 255 is printed as a number and not as a character.
const Decode u8 = [](Args& a) {
    const auto q = a.optionalU8("quality");
    return q ? std::to_string(*q) : std::string("none");
};
const Decode optU32 = [](Args& a) {
    const auto w = a.optionalU32("wait");
    return w ? std::to_string(*w) : std::string("none");
};
// The result is spelled out as a word, because std::to_string would turn a bool into "1" or "0".
const Decode boolean = [](Args& a) { return a.boolean("enabled") ? std::string("true") : std::string("false"); };
const Decode str = [](Args& a) { return a.string("mode"); };

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, decodes) {
    const DecodeCase& c = GetParam();
    expectOutcome(run(c), c.expected);
}

// The limits come in pairs: 4294967295 (2^32 - 1) is accepted and 4294967296 is refused. `-0` is
// refused although its value is 0, since the minus sign makes the JSON library store a signed
// integer. `5.0` and `1e2` are whole numbers but are stored as floating point, so they fail as
// well. 2^64 fits no integer type of the library, and that row checks only that the error names
// the key. A string is not converted, so "30" is no number and "true" is no boolean.
INSTANTIATE_TEST_SUITE_P(
    Args, DecodeTable,
    ::testing::Values(DecodeCase{"u32_zero", R"({"fps":0})", u32, "0"},
                      DecodeCase{"u32_max", R"({"fps":4294967295})", u32, "4294967295"},
                      DecodeCase{"u32_above_max", R"({"fps":4294967296})", u32, "error: out of range"},
                      DecodeCase{"u32_negative", R"({"fps":-1})", u32, "error: out of range: integer -1"},
                      DecodeCase{"u32_negative_zero", R"({"fps":-0})", u32, "error: out of range: integer 0"},
                      DecodeCase{"u32_decimal_point", R"({"fps":5.0})", u32, "error: floating point"},
                      DecodeCase{"u32_exponent", R"({"fps":1e2})", u32, "error: floating point"},
                      DecodeCase{"u32_string", R"({"fps":"30"})", u32, "error: string \"30\""},
                      DecodeCase{"u32_bool", R"({"fps":true})", u32, "error: boolean"},
                      DecodeCase{"u32_missing", R"({})", u32, "error: missing required key"},
                      DecodeCase{"u32_null", R"({"fps":null})", u32, "error: null"},
                      DecodeCase{"u64_max", R"({"seq":18446744073709551615})", u64, "18446744073709551615"},
                      DecodeCase{"u64_above_max", R"({"seq":18446744073709551616})", u64, "error: `seq`"},
                      DecodeCase{"u64_fraction", R"({"seq":1.5})", u64, "error: floating point 1.5"},
                      DecodeCase{"u64_negative", R"({"seq":-1})", u64, "error: out of range"},
                      DecodeCase{"u64_negative_zero", R"({"seq":-0})", u64, "error: out of range"},
                      DecodeCase{"u8_negative_zero", R"({"quality":-0})", u8, "error: out of range"},
                      DecodeCase{"u8_absent", R"({})", u8, "none"},
                      DecodeCase{"u8_null", R"({"quality":null})", u8, "none"},
                      DecodeCase{"u8_max", R"({"quality":255})", u8, "255"},
                      DecodeCase{"u8_above_max", R"({"quality":256})", u8, "error: out of range"},
                      DecodeCase{"u8_fraction", R"({"quality":72.5})", u8, "error: floating point"},
                      DecodeCase{"optional_u32_absent", R"({})", optU32, "none"},
                      DecodeCase{"optional_u32_null", R"({"wait":null})", optU32, "none"},
                      DecodeCase{"optional_u32_max", R"({"wait":4294967295})", optU32, "4294967295"},
                      DecodeCase{"optional_u32_above_max", R"({"wait":4294967296})", optU32, "error: out of range"},
                      DecodeCase{"optional_u32_negative", R"({"wait":-5})", optU32, "error: out of range"},
                      DecodeCase{"optional_u32_string", R"({"wait":"50"})", optU32, "error: string \"50\""},
                      DecodeCase{"bool_true", R"({"enabled":true})", boolean, "true"},
                      DecodeCase{"bool_number", R"({"enabled":1})", boolean, "error: expected a boolean"},
                      DecodeCase{"bool_string", R"({"enabled":"true"})", boolean, "error: expected a boolean"},
                      DecodeCase{"string_utf8", R"({"mode":"система"})", str, "система"},
                      DecodeCase{"string_number", R"({"mode":1})", str, "error: expected a string"},
                      // A quote and 35 ASCII bytes, then a two-byte letter across the 37-byte cut: it goes whole.
                      DecodeCase{"error_text_keeps_utf8_whole",
                                 R"({"fps":"abcdefghijklmnopqrstuvwxyz012345678ж tail"})", u32,
                                 "error: string \"abcdefghijklmnopqrstuvwxyz012345678..., expected"},
                      DecodeCase{"extra_keys_ignored", R"({"fps":30,"quality":90,"stale":"x"})", u32, "30"},
                      DecodeCase{"key_is_exact", R"({"FPS":30})", u32, "error: missing required key"},
                      DecodeCase{"error_names_argument_and_command", R"({"fps":"30"})", u32,
                                 "error: invalid args `fps` for command `some_command`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Args, refusesTextThatIsNotAnObject) {
    // In turn: an array, a number, a string, an object cut off after its first colon, and an
    // object with single quotes. The first three are valid JSON and fail only because they are not
    // objects.
    for (const char* text : {"[1,2]", "42", "\"x\"", "{\"a\":", "{'a':1}"}) {
        EXPECT_THROW(argsOf(text), CommandError) << text;
    }
    // Empty text is accepted, so a call without arguments need not send "{}".
    EXPECT_NO_THROW(argsOf(""));
    // A parse error right after a lead byte: the excerpt in the text keeps UTF-8 whole.
    try {
        // The bytes C4 A4 form one two-byte letter, and the parser already gives up at C4. An
        // excerpt cut at that point would end in half a letter, which is not valid UTF-8.
        argsOf("{\"a\":\"b\"\xc4\xa4}");
        FAIL() << "accepted";
    } catch (const CommandError& e) {
        EXPECT_TRUE(isValidUtf8(e.what())) << e.what();
    }
    // Blanks around the object are allowed.
    EXPECT_NO_THROW(argsOf("  {}  "));
}

TEST(Args, decodesInTheOrderTheHandlerAsks) {
    // Both `id` and `seq` are bad: the first one decoded is the one reported.
    JsonArgs args = argsOf(R"({"id":-1,"seq":1.5})", "ink_show");
    // The arguments were parsed before this block, so an error caught below can come only from an
    // accessor.
    try {
        // This throws on -1, so the next line is not reached. If decoding did not fail here, the
        // error for 1.5 would name `seq` and the check below would fail.
        args.u32("id");
        args.u64("seq");
        FAIL() << "accepted";
    } catch (const CommandError& e) {
        // The backticks matter: a bare "id" would also be found inside the word "invalid" of the
        // standard error text.
        EXPECT_NE(std::string(e.what()).find("`id`"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace kelvra
