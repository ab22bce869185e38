vk_bench(vk_bench_agent_hook SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_hook_bench.cpp
         DEPS vk::peer_agent_listener vk::agent_integration vk::base_process)
add_dependencies(vk_bench_agent_hook vellumkey)
target_compile_definitions(vk_bench_agent_hook PRIVATE VK_VELLUMKEY_EXE="$<TARGET_FILE:vellumkey>")
