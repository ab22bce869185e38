vk_bench(vk_bench_firmware_update SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/firmware_update_bench.cpp
  DEPS vk::firmware_update vk_peer_keyboard_firmware vk_peer_keyboard_hid vk::platform)
