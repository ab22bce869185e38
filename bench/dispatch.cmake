vk_bench(vk_bench_dispatch
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_bench.cpp
  DEPS vk::ipc vk::shell_testing)
