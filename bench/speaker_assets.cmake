# The keyboard model and in-memory link are test peers; the bench build has no
# tests, so it adds their folder itself.
if(NOT TARGET vk_peer_keyboard_speaker_link)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/peers/keyboard ${CMAKE_BINARY_DIR}/bench_peers/keyboard)
endif()
vk_bench(vk_bench_speaker_assets
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_assets_bench.cpp
  DEPS vk::speaker_assets_sync vk_peer_keyboard_speaker_link)
target_compile_options(vk_bench_speaker_assets PRIVATE -Wno-mismatched-new-delete)
