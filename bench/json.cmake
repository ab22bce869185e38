vk_bench(vk_bench_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp
         DEPS vk::base_json nlohmann_json::nlohmann_json)
