# Project-wide compile options, applied to every target made by vk_module().
add_library(vk_options INTERFACE)
target_compile_options(vk_options INTERFACE -Wall -Wextra -Wpedantic)
# fmt (the log's interface) and threads are everywhere; every target compiles
# with their definitions (-pthread defines _REENTRANT), so that one
# precompiled header fits them all.
target_link_libraries(vk_options INTERFACE fmt::fmt Threads::Threads)
target_compile_options(vk_options INTERFACE -pthread)
if(CMAKE_UNITY_BUILD)
  # A unity file includes the sources, so GCC takes each for a header and warns
  # about every type of an anonymous namespace used in a template's members.
  # GCC 12 inlines differently across the larger units and then reports values
  # held in std::optional as maybe uninitialized where they are not; kept as a
  # warning, not an error.
  target_compile_options(vk_options INTERFACE -Wno-subobject-linkage -Wno-error=maybe-uninitialized)
endif()
if(VK_WERROR)
  target_compile_options(vk_options INTERFACE -Werror)
endif()
if(VK_SANITIZE)
  target_compile_options(vk_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vk_options INTERFACE -fsanitize=address,undefined)
endif()
if(VK_TSAN)
  # Asio uses atomic_thread_fence, which GCC warns about under TSan.
  target_compile_options(vk_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(vk_options INTERFACE -fsanitize=thread)
endif()
# The link options of the program itself (vellumkey, src/app), whose short
# runs (the agent hook client's above all) are mostly the start of a process:
# the C++ runtime linked in, so that no start maps libstdc++ and libgcc_s or
# resolves their thousands of symbols (not under the sanitizers, whose
# runtimes bring the shared one), and the relative relocations packed (a few
# kilobytes for the loader to read instead of some 300), where the linker
# writes them in a form this system's loader takes (mold 1.10 leaves out the
# version that glibc asks for).
set(VK_PROGRAM_LINK_OPTIONS)
if(NOT VK_SANITIZE AND NOT VK_TSAN)
  list(APPEND VK_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc)
endif()
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
check_cxx_source_runs("int x; int* volatile p = &x; int main() { return p == &x ? 0 : 1; }" VK_LINKER_PACKS_RELATIVE_RELOCS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(VK_LINKER_PACKS_RELATIVE_RELOCS)
  list(APPEND VK_PROGRAM_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()

target_include_directories(vk_options INTERFACE
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/platform/include
  ${PROJECT_SOURCE_DIR})

# Precompiled headers: the standard library and fmt for the product code, and
# those with GoogleTest and GoogleMock for the test programs' own sources, each
# compiled once (in a host target of its own, with the flags of that kind of
# code) and reused by every module. GCC takes a precompiled header only with
# the -O level and code model it was made with, so there is one of each kind.
option(VK_PCH "Precompile the common headers once for the product code and once for the test code" ON)
set(VK_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <thread> <utility> <variant> <vector> <fmt/core.h> <fmt/format.h>)

# Makes the two host targets; called once, before the modules. A target whose
# flags no longer fit its precompiled header is warned about (an error in CI),
# instead of compiling the headers again unnoticed.
function(vk_pch_hosts)
  if(NOT VK_PCH)
    return()
  endif()
  target_compile_options(vk_options INTERFACE -Winvalid-pch)
  set(empty ${CMAKE_BINARY_DIR}/vk_pch_host.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "// Only carries the precompiled header.\n")
  endif()
  add_library(vk_pch_product OBJECT ${empty})
  target_link_libraries(vk_pch_product PRIVATE vk_options)
  target_precompile_headers(vk_pch_product PRIVATE ${VK_PCH_COMMON})
  if(VK_BUILD_TESTS)
    # Test programs are executables: position-independent as one (-fPIE).
    add_library(vk_pch_tests OBJECT ${empty})
    set_target_properties(vk_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vk_pch_tests PRIVATE -fPIE)
    target_link_libraries(vk_pch_tests PRIVATE vk_options GTest::gmock GTest::gtest)
    vk_test_code_options(vk_pch_tests)
    target_precompile_headers(vk_pch_tests PRIVATE ${VK_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# Gives `target` the precompiled header of its kind (product or tests).
function(vk_use_pch target kind)
  if(VK_PCH)
    target_precompile_headers(${target} REUSE_FROM vk_pch_${kind})
  endif()
endfunction()

# vk_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SOURCES_EXCLUDE <files>...])
#
# Builds every *.cpp in the calling folder except *_test.cpp into the static
# library vk_<name> (alias vk::<name>), and every *_test.cpp into the test
# program vk_<name>_tests, whose GoogleTest cases are registered with CTest.
# A folder with headers only becomes an INTERFACE library.
function(vk_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SOURCES_EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  foreach(excl IN LISTS ARG_SOURCES_EXCLUDE)
    list(REMOVE_ITEM lib_sources ${CMAKE_CURRENT_SOURCE_DIR}/${excl})
  endforeach()

  set(target vk_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_link_libraries(${target} PUBLIC vk_options ${ARG_DEPS})
    vk_use_pch(${target} product)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE vk_options ${ARG_DEPS})
  endif()
  add_library(vk::${name} ALIAS ${target})
  # The module graph for scripts/check-includes: target|folder|DEPS|TEST_DEPS.
  vk_record_module(${target} ${CMAKE_CURRENT_SOURCE_DIR} "${ARG_DEPS}" "${ARG_TEST_DEPS}")

  if(VK_BUILD_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    vk_test_code_options(${target}_tests)
    vk_use_pch(${target}_tests tests)
    gtest_discover_tests(${target}_tests
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# The compile options of a test program's own sources. With VK_UNOPTIMISED_TESTS
# they compile at -O0 (after the build type's flags, so it wins): a quarter less
# compile time than -O2, and the test code runs little enough that it does not
# matter. The product code they test, the peers and the program keep the build
# type's level (the ci preset's -Og).
function(vk_test_code_options target)
  if(VK_UNOPTIMISED_TESTS)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# Records one line of the module graph (see vk_module).
function(vk_record_module target folder deps test_deps)
  string(REPLACE ";" "," deps "${deps}")
  string(REPLACE ";" "," test_deps "${test_deps}")
  set_property(GLOBAL APPEND PROPERTY VK_MODULE_GRAPH "${target}|${folder}|${deps}|${test_deps}")
endfunction()

# Writes the module graph to <build>/module_graph.txt; called once, at the end.
function(vk_write_module_graph)
  get_property(lines GLOBAL PROPERTY VK_MODULE_GRAPH)
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/module_graph.txt "${text}\n")
endfunction()

# vk_test_program(<name> SOURCES ... DEPS ...): a GoogleTest program outside a module folder.
function(vk_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VK_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vk_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vk_test_code_options(${name})
  vk_use_pch(${name} tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# vk_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program under bench/.
function(vk_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vk_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  # `vk_benches` builds every benchmark program and only what they need.
  if(NOT TARGET vk_benches)
    add_custom_target(vk_benches)
  endif()
  add_dependencies(vk_benches ${name})
endfunction()
