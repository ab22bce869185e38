# The speaker links against the keyboard peers (test peers: the bench build
# has no tests, so it adds their folder itself).
if(NOT TARGET vk_peer_keyboard_speaker_hid)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/peers/keyboard ${CMAKE_BINARY_DIR}/bench_peers/keyboard)
endif()
vk_bench(vk_bench_speaker_transport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_transport_bench.cpp
  DEPS vk::speaker_assets_transport vk::speaker_assets_sync vk_peer_keyboard_speaker_hid vk_peer_keyboard_speaker_tcp
       vk_peer_keyboard_hid vk::platform)
target_compile_options(vk_bench_speaker_transport PRIVATE -Wno-mismatched-new-delete)
