vk_bench(vk_bench_hotkey SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hotkey_bench.cpp DEPS vk::hotkey_engine)
