vk_bench(vk_bench_event_tap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_tap_bench.cpp DEPS vk::hotkey_engine vk::shell_testing)
