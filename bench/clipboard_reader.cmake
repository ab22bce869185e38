vk_bench(vk_bench_clipboard_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clipboard_reader_bench.cpp
  DEPS vk::clipboard_reader_helper)
