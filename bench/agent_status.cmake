vk_bench(vk_bench_agent_status SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_status_bench.cpp
         DEPS vk::agent_status)
