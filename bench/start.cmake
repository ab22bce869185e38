vk_bench(vk_bench_start SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/start_bench.cpp
         DEPS vk::peer_agent_listener vk::agent_integration vk::base_process)
add_dependencies(vk_bench_start vellumkey)
target_compile_definitions(vk_bench_start PRIVATE VK_VELLUMKEY_EXE="$<TARGET_FILE:vellumkey>")
