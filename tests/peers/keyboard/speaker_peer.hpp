#pragma once
// keyboard_peer speaker (speaker_peer.cpp).

namespace vk::peers::keyboard {

int speaker_peer_main(int argc, char** argv);

}  // namespace vk::peers::keyboard
