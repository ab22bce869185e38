# The speaker page's keyboard commands over the page path (the shell's
# in-process page, the dispatcher) against the keyboard peers.
if(NOT TARGET vk_peer_keyboard_speaker_hid)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/peers/keyboard ${CMAKE_BINARY_DIR}/bench_peers/keyboard)
endif()
vk_bench(vk_bench_speaker_commands
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_commands_bench.cpp
  DEPS vk::speaker_assets_commands vk::shell_testing vk::ipc vk::macos_hid_probe vk::platform vk_peer_keyboard_speaker_hid
       vk_peer_keyboard_hid vk_peer_keyboard_speaker_tcp vk_peer_keyboard_wifi)
target_compile_options(vk_bench_speaker_commands PRIVATE -Wno-mismatched-new-delete)
