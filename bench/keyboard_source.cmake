vk_bench(vk_bench_keyboard_source SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_source_bench.cpp
  DEPS vk::app vk_peer_keyboard_wifi vk_peer_keyboard_ble_audio vk_peer_keyboard_gatt vk::peer_speech_service
       vk::peer_platform_server vk::shell_testing)
