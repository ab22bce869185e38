#pragma once
// keyboard_peer ble (see ble_peer_cli.cpp); `argv` holds the arguments after "ble".

namespace vk::peers::keyboard {

[[nodiscard]] int run_ble_peer(int argc, char** argv);

}  // namespace vk::peers::keyboard
