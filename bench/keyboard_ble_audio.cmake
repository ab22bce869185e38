vk_bench(vk_bench_keyboard_ble_audio SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_ble_audio_bench.cpp
  DEPS vk::ai_keyboard_audio_ble vk::ai_keyboard_ble_audio_probe vk_peer_keyboard_ble_audio vk_peer_keyboard_gatt
       vk::platform vk::base_async)
# GCC 12 pairs Asio's coroutine frame allocator with the wrong class operator
# delete when it inlines it; the pair is Asio's own and matches.
target_compile_options(vk_bench_keyboard_ble_audio PRIVATE -Wno-mismatched-new-delete)
