# libsoxr is only the benchmark's yardstick for the resampler.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
vk_bench(vk_bench_audio SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp DEPS vk::audio PkgConfig::SOXR)
