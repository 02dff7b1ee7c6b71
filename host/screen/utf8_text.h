// UTF-8 text checks shared by the source listings of every platform.
#pragma once

#include <string>
#include <string_view>

namespace kelvra {

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view text);
// Removes leading and trailing Unicode white space.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace kelvra
