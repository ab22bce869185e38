#pragma once
// get_ai_keyboard_connection_state: the keyboard's bounded presence
// observation joined with whether firmware work holds its device I/O, for the
// page's poll. It takes no keyboard lock and no deadline of its own: the
// observation bounds itself and never fails.

#include "ai_keyboard_connection/observation.hpp"
#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "state/app_state.hpp"

#include <memory>
#include <string>

namespace vk::ai_keyboard_management {

[[nodiscard]] async::Task<ai_keyboard_connection::AiKeyboardConnectionSnapshot> get_ai_keyboard_connection_state(
    std::string preferred_device_name, std::shared_ptr<state::AppState> state);

}  // namespace vk::ai_keyboard_management

namespace vk::json {

// The snapshot as the page reads it (written only).
template <>
struct Codec<ai_keyboard_connection::AiKeyboardConnectionSnapshot> {
    static Status read(const Value&, ai_keyboard_connection::AiKeyboardConnectionSnapshot&, const ReadOptions&) {
        return std::unexpected(errors::custom("the connection snapshot is not read"));
    }
    static void write(Writer& w, const ai_keyboard_connection::AiKeyboardConnectionSnapshot& snapshot);
};

}  // namespace vk::json
