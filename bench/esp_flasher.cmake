vk_bench(vk_bench_esp_flasher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/esp_flasher_bench.cpp
  DEPS vk::esp_flasher vk_peer_keyboard_serial vk::platform_serial GTest::gtest)
