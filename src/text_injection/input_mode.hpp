#pragma once
// The user's choice of how final text reaches other applications, stored as
// "input_mode" in "config.json".

#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::text_injection {

// In memory the variant number; stored as its settings text.
enum class InputMode : std::uint8_t {
    Auto = 0,
    SimulatedTyping = 1,
    ClipboardPaste = 2,
};

// The settings text the writer emits: "auto", "simulated_typing", "clipboard_paste".
[[nodiscard]] std::string_view input_mode_text(InputMode mode);
// The name log lines print: "Auto", "SimulatedTyping", "ClipboardPaste".
[[nodiscard]] std::string_view input_mode_name(InputMode mode);
// Exact, case-sensitive. Also accepts "apple_script_paste", the text an older
// version wrote for what is now clipboard paste.
[[nodiscard]] std::optional<InputMode> parse_input_mode(std::string_view text);

}  // namespace vk::text_injection
