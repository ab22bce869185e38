vk_bench(vk_bench_async SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/async_bench.cpp DEPS vk::base_async)
