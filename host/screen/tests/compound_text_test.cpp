// Window titles in Compound Text: the encodings Xlib writes, and what makes a title unreadable.
#include "screen/compound_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvra {
namespace {

using namespace std::string_literals;

// One title and its expected reading. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct CompoundCase {
    const char* name;
    // A string and not a plain pointer, because one title contains a zero byte; its literal needs
    // the `s` suffix to keep what follows.
    std::string text;
    // No value means the whole title is unreadable, which is different from an empty title.
    // Readable text before the fault is not returned.
    std::optional<std::string> utf8;
};

class CompoundTextTable : public ::testing::TestWithParam<CompoundCase> {};

TEST_P(CompoundTextTable, decodes) { EXPECT_EQ(compoundTextToUtf8(GetParam().text), GetParam().utf8); }

// The two bytes after "%/1" give a segment's length in their low seven bits: 80 8D is 0 × 128 +
// 13, covering "koi8-r" (6), the 02 separator (1) and six letters, so the "!" after it is ordinary
// text. The same two-byte character can be written in either half: 46 7C and C6 FC are both 日, but
// mixing halves within one character is refused. Some literals are split because a hex escape
// would otherwise swallow the digits or letters after it.
INSTANTIATE_TEST_SUITE_P(
    Titles, CompoundTextTable,
    ::testing::Values(
        CompoundCase{"ascii", "Terminal", "Terminal"},
        CompoundCase{"empty", "", ""},
        CompoundCase{"latin1_right_half_from_the_start", "caf\xE9", "café"},
        CompoundCase{"cyrillic", "\x1B-L\xBF\xE0\xD8\xD2\xD5\xE2, \xDC\xD8\xE0", "Привет, мир"},
        // What Xlib (xprop -set WM_NAME in a UTF-8 locale) writes for a title of five scripts.
        CompoundCase{"xlib_mixed_scripts",
                     "\x1B-L\xBF\xE0\xD8\xD2\xD5\xE2, \xDC\xD8\xE0 \x1B-F\xC5\xEB\xEB\xDC\xE4\xE1 "
                     "\x1B$(BF|K\\8l\x1B(B \x1B-L\xF1\x1B-b\xA4 caf\x1B-A\xE9",
                     "Привет, мир Ελλάδα 日本語 ё€ café"},
        CompoundCase{"greek", "\x1B-F\xE1\xE2\xE3", "αβγ"},
        CompoundCase{"hebrew", "\x1B-H\xF9\xEC\xE5\xED", "שלום"},
        CompoundCase{"thai", "\x1B-T\xA1", "ก"},
        CompoundCase{"latin2", "\x1B-B\xB9", "š"},
        CompoundCase{"jis_x0208_right_half", "\x1B$)B\xC6\xFC\xCB\xDC", "日本"},
        CompoundCase{"gb2312_left_half", "\x1B$(A\x56\x50\x4E\x44", "中文"},
        CompoundCase{"ksc5601_right_half", "\x1B$)C\xC7\xD1\xB1\xDB", "한글"},
        CompoundCase{"jis_x0212", "\x1B$)D\xAA\xA1\xB0\xA1", "Á丂"},
        CompoundCase{"cns11643_plane1", "\x1B$)G\xC4\xA1", "一"},
        CompoundCase{"jis_roman", "\x1B(J\\100~", "¥100‾"},
        CompoundCase{"jis_katakana", "\x1B)I\xB1\xB2", "ｱｲ"},
        CompoundCase{"ascii_back_after_two_byte_set", "\x1B$(BF|\x1B(B ok", "日 ok"},
        CompoundCase{"utf8_segment", "\x1B%G\xF0\x9F\x98\x80\x1B%@ ok", "😀 ok"},
        CompoundCase{"utf8_segment_to_the_end", "a \x1B%G\xE2\x9C\x93", "a ✓"},
        CompoundCase{"extended_segment_koi8r", "\x1B%/1\x80\x8Dkoi8-r\x02\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        CompoundCase{"extended_segment_name_in_capitals", "\x1B%/1\x80\x8DKOI8-R\x02\xF0\xD2\xC9\xD7\xC5\xD4!",
                     "Привет!"},
        CompoundCase{"direction_marks_dropped", "\x9B" "2]abc\x9B]", "abc"},
        CompoundCase{"tab_and_newline_kept", "a\tb\nc", "a\tb\nc"},
        CompoundCase{"first_element_of_a_list", "first\0second"s, "first"},
        CompoundCase{"unknown_96_set", "\x1B-Z\xC0", std::nullopt},
        CompoundCase{"unknown_escape", "\x1B#1\x30x", std::nullopt},
        CompoundCase{"escape_cut_short", "ab\x1B$", std::nullopt},
        CompoundCase{"control_character", "a\x07", std::nullopt},
        CompoundCase{"delete", "a\x7F", std::nullopt},
        CompoundCase{"c1_control", "a\x85", std::nullopt},
        CompoundCase{"two_byte_character_cut_short", "\x1B$)B\xC6", std::nullopt},
        CompoundCase{"two_byte_character_across_halves", "\x1B$)B\xC6\x41", std::nullopt},
        CompoundCase{"unassigned_two_byte_character", "\x1B$)B\xA9\xA1", std::nullopt},
        CompoundCase{"a0_in_a_94_set", "\x1B)I\xA0", std::nullopt},
        CompoundCase{"katakana_out_of_range", "\x1B)I\xE0", std::nullopt},
        CompoundCase{"unknown_extended_segment", "\x1B%/1\x80\x85" "abc\x02x", std::nullopt},
        CompoundCase{"extended_segment_past_the_end", "\x1B%/1\x80\x8Dkoi8-r\x02\xF0", std::nullopt},
        CompoundCase{"invalid_utf8_segment", "\x1B%G\xC0\xAF\x1B%@", std::nullopt},
        CompoundCase{"unknown_direction", "\x9B" "3]abc", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kelvra
