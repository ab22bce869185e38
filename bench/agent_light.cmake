vk_bench(vk_bench_agent_light SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_light_bench.cpp
         DEPS vk::base_process vk::base_json vk::base_time vk::platform)
add_dependencies(vk_bench_agent_light vellumkey)
target_compile_definitions(vk_bench_agent_light PRIVATE VK_VELLUMKEY_EXE="$<TARGET_FILE:vellumkey>")
