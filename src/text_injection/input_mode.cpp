#include "text_injection/input_mode.hpp"

namespace vk::text_injection {

std::string_view input_mode_text(InputMode mode) {
    switch (mode) {
        case InputMode::Auto: return "auto";
        case InputMode::SimulatedTyping: return "simulated_typing";
        case InputMode::ClipboardPaste: return "clipboard_paste";
    }
    return "auto";
}

std::string_view input_mode_name(InputMode mode) {
    switch (mode) {
        case InputMode::Auto: return "Auto";
        case InputMode::SimulatedTyping: return "SimulatedTyping";
        case InputMode::ClipboardPaste: return "ClipboardPaste";
    }
    return "Auto";
}

std::optional<InputMode> parse_input_mode(std::string_view text) {
    if (text == "auto") return InputMode::Auto;
    if (text == "simulated_typing") return InputMode::SimulatedTyping;
    if (text == "clipboard_paste" || text == "apple_script_paste") return InputMode::ClipboardPaste;
    return std::nullopt;
}

}  // namespace vk::text_injection
