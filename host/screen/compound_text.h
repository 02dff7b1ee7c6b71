// X11 Compound Text (properties of type COMPOUND_TEXT, what Xlib writes for a window title that
// plain Latin-1 cannot carry) to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

// The text up to the first NUL (a property may hold a list; a title is its first element), as
// UTF-8. Understands the ISO 2022 designations of the standard character sets (ASCII, the ISO 8859
// right halves, TIS-620, JIS X0201, and GB 2312, JIS X0208, JIS X0212, KS C 5601 and CNS 11643
// planes 1 and 2 in either half), UTF-8 segments (ESC % G … ESC % @), extended segments of the
// encodings Xlib names there (koi8-r, big5-0, …) and direction marks (dropped). Nothing when the
// text uses anything else or is malformed: such a title is as good as unreadable.
std::optional<std::string> compoundTextToUtf8(std::string_view text);

} // namespace kelvra
