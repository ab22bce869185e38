vk_bench(vk_bench_transport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport_bench.cpp
  DEPS vk::transport vk::transport_connect vk::state vk::ipc vk::peer_speech_service vk::peer_platform_server vk::shell_testing)
