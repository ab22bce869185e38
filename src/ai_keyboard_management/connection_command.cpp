/*
 * Answers the page's connection poll. It awaits the keyboard's presence observation for the
 * preferred name, then takes the device-I/O state from the firmware admission, update and recovery
 * states in AppState and joins both into one snapshot. The JSON codec writes that snapshot through
 * write_connection_snapshot and never reads one.
 */
#include "ai_keyboard_management/connection_command.hpp"

#include "ai_keyboard_connection/connection.hpp"
#include "base/async/task.hpp"
#include "firmware_admission/device_io.hpp"

namespace vk::ai_keyboard_management {

async::Task<ai_keyboard_connection::AiKeyboardConnectionSnapshot> get_ai_keyboard_connection_state(
    std::string preferred_device_name, std::shared_ptr<state::AppState> state) {
    auto observed = co_await ai_keyboard_connection::observe_ai_keyboard_connection(std::move(preferred_device_name));
    // The device-I/O state is read only after the observation has finished, so it reflects the
    // firmware states at reply time. `state` and its three firmware members must be non-null,
    // since all of them are dereferenced here.
    auto device_io =
        firmware_admission::device_io_state(*state->firmware_admission, *state->firmware_update, *state->firmware_recovery);
    co_return ai_keyboard_connection::AiKeyboardConnectionSnapshot{std::move(observed), std::move(device_io)};
}

}  // namespace vk::ai_keyboard_management

namespace vk::json {

void Codec<ai_keyboard_connection::AiKeyboardConnectionSnapshot>::write(
    Writer& w, const ai_keyboard_connection::AiKeyboardConnectionSnapshot& snapshot) {
    ai_keyboard_connection::write_connection_snapshot(w, snapshot);
}

}  // namespace vk::json
