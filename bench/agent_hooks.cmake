vk_bench(vk_bench_agent_hooks SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_hooks_bench.cpp
         DEPS vk::agent_integration vk::codex_hook_probe vk::base_json)
