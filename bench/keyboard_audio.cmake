vk_bench(vk_bench_keyboard_audio SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_audio_bench.cpp
  DEPS vk::ai_keyboard_audio vk_peer_keyboard_wifi vk::platform vk::base_async)
