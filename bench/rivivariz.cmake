vk_bench(vk_bench_rivivariz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rivivariz_bench.cpp
  DEPS vk::rivivariz vk_peer_agent_listener vk_shell_testing)
