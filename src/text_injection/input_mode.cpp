/*
 * Maps each input mode to the name log lines print; a value outside the three variants prints as
 * "Auto".
 */
#include "text_injection/input_mode.hpp"

namespace vk::text_injection {

std::string_view input_mode_name(InputMode mode) {
    switch (mode) {
        case InputMode::Auto: return "Auto";
        case InputMode::SimulatedTyping: return "SimulatedTyping";
        case InputMode::ClipboardPaste: return "ClipboardPaste";
    }
    return "Auto";
}

}  // namespace vk::text_injection
