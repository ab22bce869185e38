vk_bench(vk_bench_input SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_bench.cpp
  DEPS vk::input vk::ipc vk::transport vk::transport_connect vk::peer_speech_service vk::peer_platform_server vk::shell_testing)
