# The probe's figure talks to the fake Codex app-server; a build without the
# tests' tree brings that one peer in itself.
if(NOT TARGET codex_app_server_peer)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/peers/codex_app_server ${CMAKE_CURRENT_BINARY_DIR}/codex_app_server_peer)
endif()
vk_bench(vk_bench_agent_integration SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_integration_bench.cpp
         DEPS vk_agent_integration vk_codex_hook_probe vk_platform vk_base_async)
add_dependencies(vk_bench_agent_integration codex_app_server_peer)
target_compile_definitions(vk_bench_agent_integration PRIVATE
  VK_CODEX_APP_SERVER_PEER="$<TARGET_FILE:codex_app_server_peer>")
