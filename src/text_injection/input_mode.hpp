#pragma once
// The user's choice of how final text reaches other applications, stored as
// "input_mode" in "config.json".

#include "base/json/json.hpp"

#include <cstdint>
#include <string_view>

namespace vk::text_injection {

// In memory the variant number; stored as its settings text.
enum class InputMode : std::uint8_t {
    Auto = 0,            // "auto"
    SimulatedTyping = 1, // "simulated_typing"
    ClipboardPaste = 2,  // "clipboard_paste"
};

// Exact, case-sensitive texts (also read as {"text": null}). "apple_script_paste",
// what older versions stored for clipboard paste, is read but never written.
// Unknown texts are refused with the accepted ones in this order.
inline auto describe(json::tag<InputMode>) {
    return json::enumeration<InputMode>({
        {"auto", InputMode::Auto},
        {"simulated_typing", InputMode::SimulatedTyping},
        {"apple_script_paste", InputMode::ClipboardPaste, json::read_only},
        {"clipboard_paste", InputMode::ClipboardPaste},
    });
}

// The name log lines print: "Auto", "SimulatedTyping", "ClipboardPaste".
[[nodiscard]] std::string_view input_mode_name(InputMode mode);

}  // namespace vk::text_injection
