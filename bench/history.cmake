vk_bench(vk_bench_history SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/history_bench.cpp DEPS vk::storage)
