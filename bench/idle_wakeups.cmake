vk_bench(vk_bench_idle_wakeups SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/idle_wakeups_bench.cpp
         DEPS vk::base_process vk::base_time)
add_dependencies(vk_bench_idle_wakeups vellumkey)
target_compile_definitions(vk_bench_idle_wakeups PRIVATE VK_VELLUMKEY_EXE="$<TARGET_FILE:vellumkey>")
