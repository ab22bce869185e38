vk_bench(vk_bench_recording_edit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recording_edit_bench.cpp
  DEPS vk::recording_session vk::shell_testing vk::settings)
# Asio's coroutine frame allocator pair, as in the recording session's own targets.
target_compile_options(vk_bench_recording_edit PRIVATE -Wno-mismatched-new-delete)
