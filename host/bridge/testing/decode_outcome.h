// Test helpers for tables of argument decoding: the arguments object of a JSON text, and the check
// of one row's outcome.
#pragma once

#include "bridge/args.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvra::testing {

inline JsonArgs argsOf(std::string_view text, std::string_view command = "cmd") {
    return JsonArgs(command, parseArgs(command, text));
}

// `expected` is the rendered value, or "error: <substring of the error text>".
inline void expectOutcome(const std::string& got, const std::string& expected) {
    if (expected.rfind("error: ", 0) == 0) {
        ASSERT_EQ(got.rfind("error: ", 0), 0U) << "accepted: " << got;
        EXPECT_NE(got.find(expected.substr(7)), std::string::npos) << got;
    } else {
        EXPECT_EQ(got, expected);
    }
}

} // namespace kelvra::testing
