vk_bench(vk_bench_agent_hooks SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_hooks_bench.cpp
         DEPS vk_agent_integration vk_codex_hook_probe vk_base_json)
