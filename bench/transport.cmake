vk_bench(vk_bench_transport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport_bench.cpp
  DEPS vk::transport vk::state vk::shell_testing)
