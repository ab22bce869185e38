vk_bench(vk_bench_bounded_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bounded_log_bench.cpp
         DEPS vk::bounded_log spdlog::spdlog)
