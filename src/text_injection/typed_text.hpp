#pragma once
// What may reach another application as typed or pasted text. A final text
// comes from the speech service; typed into a terminal, an ESC sequence in it
// would drive the terminal, and a NUL or a bidirectional override can make
// what lands differ from what the user sees.

#include <cstddef>
#include <string>
#include <string_view>

namespace vk::text_injection {

struct TypedText {
    std::string text;
    // How many characters were left out.
    std::size_t dropped = 0;
};

// The text without C0 control characters other than tab and line feed, DEL,
// the C1 controls (U+0080 to U+009F: a terminal that honours them reads U+009B
// as ESC [), and the explicit bidirectional formatting characters (U+202A to
// U+202E, U+2066 to U+2069). Everything else, invalid UTF-8 included, is kept as it is.
[[nodiscard]] TypedText typed_text(std::string_view text);

// The text that typing and paste deliver (typed_text), with a warning that
// counts what was left out; `road` names the delivery in that line.
[[nodiscard]] TypedText deliverable_text(std::string_view text, std::string_view road);

}  // namespace vk::text_injection
