vk_bench(vk_bench_recording SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recording_bench.cpp
  DEPS vk::app vk::peer_speech_service vk::peer_platform_server vk::shell_testing)
