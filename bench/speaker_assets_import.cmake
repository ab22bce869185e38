vk_bench(vk_bench_speaker_assets_import SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_assets_import_bench.cpp
  DEPS vk::speaker_assets_import vk::base_process vk::base_time)
