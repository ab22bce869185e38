vk_bench(vk_bench_speaker_assets_import SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_assets_import_bench.cpp
  DEPS vk::speaker_assets_import vk_base_process vk_base_time)
