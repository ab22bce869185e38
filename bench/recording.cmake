vk_bench(vk_bench_recording SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recording_bench.cpp
  DEPS vk_app vk_peer_speech_service vk_peer_platform_server vk_shell_testing)
