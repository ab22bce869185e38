vk_bench(vk_bench_tidewire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tidewire_bench.cpp DEPS vk::tidewire vk::platform)
