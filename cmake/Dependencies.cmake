# Every library comes from Debian's packages (see scripts/deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
# fmt::fmt is fmt's compiled part built here (cmake/fmt/format.cpp) instead of
# Debian's libfmt.so, and spdlog is used header-only (src/base/log): the two
# shared libraries were C++ and kept libstdc++.so in every start of the
# program. Defined before the packages are looked for, so that spdlog's
# package takes this fmt::fmt as its dependency. FMT_SHARED stays as Debian's
# headers were built with it: on this system it only marks the API's symbols
# visible.
add_library(vk_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt/format.cpp)
target_compile_definitions(vk_fmt PUBLIC FMT_SHARED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES vk_fmt)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
if(VK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libsodium from its static archive: a start then maps one shared object less.
find_library(VK_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${SODIUM_LIBRARY_DIRS} REQUIRED)
set_target_properties(PkgConfig::SODIUM PROPERTIES INTERFACE_LINK_LIBRARIES "${VK_SODIUM_ARCHIVE};Threads::Threads")
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# The headers only (vk_<name>_headers) of the libraries that the program
# opens on first use, each through its one loader (see src/base/dynlib),
# instead of linking them, so that no start maps them and their dependencies:
# FFmpeg (decoding an imported sound, a hundred libraries with its codecs),
# libcurl (HTTPS requests, thirty), libarchive (unpacking an update bundle),
# PortAudio, hidapi and libserialport (the real device back ends, when a
# world file chooses them), SQLite (the history), libopus (the keyboard's
# Bluetooth audio) and libplist (property lists, src/base/plist).
foreach(lib FFMPEG CURL ARCHIVE PORTAUDIO HIDAPI SERIALPORT SQLite3 OPUS PLIST)
  string(TOLOWER ${lib} name)
  add_library(vk_${name}_headers INTERFACE)
  if(${lib}_INCLUDE_DIRS)
    target_include_directories(vk_${name}_headers SYSTEM INTERFACE ${${lib}_INCLUDE_DIRS})
  endif()
  target_compile_options(vk_${name}_headers INTERFACE ${${lib}_CFLAGS_OTHER})
endforeach()
if(VK_BUILD_TESTS)
  # The recognising speech-service peer (its en-us model comes with pocketsphinx-en-us).
  # Debian's pocketsphinx.pc also names /usr/include/sphinxbase, which no package
  # ships; an imported target would refuse it, so only existing folders are kept.
  pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx)
  add_library(vk_pocketsphinx INTERFACE)
  foreach(dir IN LISTS POCKETSPHINX_INCLUDE_DIRS)
    if(EXISTS ${dir})
      target_include_directories(vk_pocketsphinx SYSTEM INTERFACE ${dir})
    endif()
  endforeach()
  target_link_libraries(vk_pocketsphinx INTERFACE ${POCKETSPHINX_LINK_LIBRARIES})
endif()

# Boost.Asio is used header-only with C++20 coroutines.
add_library(vk_asio INTERFACE)
target_link_libraries(vk_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vk_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_BEAST_USE_STD_STRING_VIEW)
