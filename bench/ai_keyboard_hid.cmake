vk_bench(vk_bench_ai_keyboard_hid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ai_keyboard_hid_bench.cpp DEPS vk::ai_keyboard_hid)
