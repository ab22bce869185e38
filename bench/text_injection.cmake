vk_bench(vk_bench_text_injection SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_injection_bench.cpp DEPS vk::text_injection_macos)
