vk_bench(vk_bench_rivivariz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rivivariz_bench.cpp
  DEPS vk::rivivariz vk::peer_agent_listener vk::shell_testing)
