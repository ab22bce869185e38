vk_bench(vk_bench_input SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_bench.cpp DEPS vk::input vk::ipc vk::shell_testing)
