# Shared compile settings and the helpers every engine area uses.

add_library(vantorel_flags INTERFACE)
target_compile_options(vantorel_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# GCC 12 reports a coroutine frame's own operator delete as mismatched with the allocation it
# inlined into the coroutine's ramp function: a false positive on every Asio coroutine.
target_compile_options(vantorel_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# No cold parts split off GCC's functions: an empty one still gets an unwind entry, linked by lld
# at the start of the next function's code, and the unwinder's table can find it first. An
# exception thrown there had no handler and ended the process (std::terminate): in the core, a
# coroutine's failure rethrown in Asio's co_spawn entry point was one such place.
target_compile_options(vantorel_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-fno-reorder-blocks-and-partition>)
if(VANTOREL_UNITY)
  # In a batch every source is an included file, where GCC warns of any type that holds a member
  # from an anonymous namespace (harmless within one unit).
  target_compile_options(vantorel_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
if(VANTOREL_WERROR)
  target_compile_options(vantorel_flags INTERFACE -Werror)
endif()
# Asio's non-template code (the reactor, the scheduler, error categories) is compiled once, in
# common/boost_src.cpp, instead of being parsed and compiled again in every file that includes it.
target_compile_definitions(vantorel_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION
  FMT_DEPRECATED_OSTREAM=1)
if(VANTOREL_SANITIZE)
  target_compile_options(vantorel_flags INTERFACE -fsanitize=${VANTOREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vantorel_flags INTERFACE -fsanitize=${VANTOREL_SANITIZE})
  if(VANTOREL_SANITIZE MATCHES "address")
    # Fixed-address executables: as position-independent ones, every test process first spent
    # half a second applying six million relocations to the sanitizers' metadata, and the suite
    # starts a process per test.
    target_link_options(vantorel_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
endif()
if(VANTOREL_FUZZ)
  # Coverage feedback from the whole engine, not only from the fuzz target's own file; the fuzz
  # executables link libFuzzer's main (vantorel_fuzz in fuzz/CMakeLists.txt). Test code is not
  # fuzzed (vantorel_test_code).
  target_compile_options(vantorel_flags INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VANTOREL_TEST_CODE>>>:-fsanitize=fuzzer-no-link>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L, the level that brings
  # conditionally trivial special members. Clang implements those from 16 on but announces the
  # older level until 19, so say what it does.
  target_compile_options(vantorel_flags INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Precompiled headers. Parsing the standard library, Asio with its coroutine and channel parts,
# Boost.JSON, fmt, OpenSSL and GoogleTest again in every file was most of the build's time. One
# precompiled header serves every engine library, a second one (the first plus the test
# framework) every test executable; targets take them with vantorel_pch(). Only stable outside
# headers belong here: the project's own headers are cheap over these, keep their warnings, and a
# change to one of them does not rebuild the header.
# Off by default, for both compilers. Clang's header records the absolute paths and times of the
# files CMake generates for it, so it differs in every clone of the tree, and ccache, which hashes
# it into every file that uses it, then misses in every other clone: CI built the whole fuzz tree
# again on every run. Without it a clang batch takes 10-15% longer to compile, once. GCC reads the
# whole header (over 250 MB here) into every compile and measured no faster with it than without.
# -DVANTOREL_PCH=ON turns it on to measure again. In the clang sanitizer tree (scripts/fuzz's flags,
# tests on) it took 14% off the processor time of a sample of its steps, measured side by side:
# 3-10% off the engine's batches (instantiating and optimising templates, not parsing, is most of
# their time), a few to 24% off the test batches, a third to four fifths off the fuzz targets'
# files and the app library's. A developer's tree keeps it off: -fno-pch-timestamp (below) makes
# the header cacheable, but CMake names the header and its .pch by absolute paths after -Xclang,
# which ccache hashes as they are (it makes only the paths of options it knows relative), so both
# the header and every file using it missed in a second clone. CI's tree, a clean clone built
# without the cache, has it on (.ci/run).
option(VANTOREL_PCH "Precompiled headers" OFF)
if(VANTOREL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang writes the modification time of every header into a precompiled header unless told not
  # to, and ccache caches such a header only without them (its manual).
  target_compile_options(vantorel_flags INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
endif()
if(VANTOREL_PCH)
  # A header built with thread support serves only files compiled with it, and some libraries
  # bring -pthread to the files that use them: every file has it.
  target_compile_options(vantorel_flags INTERFACE -pthread)
endif()
set(VANTOREL_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <compare> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <functional> <list> <map> <memory> <mutex>
  <optional> <set> <shared_mutex> <span> <string> <string_view> <system_error> <thread> <tuple>
  <type_traits> <unordered_map> <utility> <variant> <vector>
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/channel.hpp> <boost/asio/experimental/concurrent_channel.hpp>
  <boost/json.hpp> <fmt/format.h> <openssl/evp.h>)
set(VANTOREL_TEST_PCH_HEADERS ${VANTOREL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# vantorel_test_code(target...): targets that hold test code, compiled with VANTOREL_TEST_FLAGS
# after the build's own flags and without the fuzz build's coverage. The sanitizer tree sets -O0:
# its engine is optimised for the fuzz runs, and optimising the test bodies as well took twice
# the compile time of the whole engine.
# The AES-round AEADs carry an AES-NI path chosen at run time: their files alone may use the
# instructions, so they stay out of the unity batches and off the precompiled header (built
# without them). Source properties hold in the folder that sets them: every folder that compiles
# these files calls this.
set(VANTOREL_AES_ROUND_SOURCES ${PROJECT_SOURCE_DIR}/engine/protocol/shadowsocks/crypto/aez.cpp
  ${PROJECT_SOURCE_DIR}/engine/protocol/shadowsocks/crypto/deoxysii.cpp)
function(vantorel_aes_round_sources)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set_source_files_properties(${VANTOREL_AES_ROUND_SOURCES}
      PROPERTIES COMPILE_OPTIONS "-maes;-mssse3" SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

function(vantorel_test_code)
  foreach(t IN LISTS ARGN)
    target_compile_options(${t} PRIVATE ${VANTOREL_TEST_FLAGS})
    set_target_properties(${t} PROPERTIES VANTOREL_TEST_CODE ON)
  endforeach()
endfunction()

# The two headers are built once, by targets of their own that nothing links; the project's
# targets reuse them, which needs the same compile flags: vantorel_flags everywhere.
set(pch_anchor ${CMAKE_BINARY_DIR}/vantorel_pch_anchor.cpp)
file(CONFIGURE OUTPUT ${pch_anchor} CONTENT "// Builds the precompiled headers.\n")
function(vantorel_pch_target name)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${pch_anchor})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(${name} PRIVATE vantorel_flags ${ARGN})
endfunction()
if(VANTOREL_PCH)
  vantorel_pch_target(vantorel_pch Boost::headers fmt::fmt OpenSSL::Crypto)
  target_precompile_headers(vantorel_pch PRIVATE ${VANTOREL_PCH_HEADERS})
  if(VANTOREL_TESTS)
    vantorel_pch_target(vantorel_test_pch Boost::headers fmt::fmt OpenSSL::Crypto GTest::gmock GTest::gtest)
    target_precompile_headers(vantorel_test_pch PRIVATE ${VANTOREL_TEST_PCH_HEADERS})
    vantorel_test_code(vantorel_test_pch)
  endif()
endif()

# vantorel_pch(target... [TEST]): compile the targets with the engine's precompiled header, or with
# the test one (TEST) for code that uses GoogleTest.
function(vantorel_pch)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(NOT VANTOREL_PCH)
    return()
  endif()
  set(from vantorel_pch)
  if(P_TEST)
    set(from vantorel_test_pch)
  endif()
  foreach(t IN LISTS P_UNPARSED_ARGUMENTS)
    target_precompile_headers(${t} REUSE_FROM ${from})
  endforeach()
endfunction()

# vantorel_area(NAME DIRS dir... [EXCLUDE dir...] DEPS target...)
# One static library per engine area: every .cpp below DIRS except *_test.cpp and what lies below
# EXCLUDE (a sub-directory that is an area of its own). The area's tests
# (*_test.cpp below DIRS) become one test executable NAME_test, registered with ctest.
function(vantorel_area name)
  cmake_parse_arguments(A "" "" "DIRS;EXCLUDE;DEPS;TEST_DEPS" ${ARGN})
  set(srcs)
  set(tests)
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(x IN LISTS A_EXCLUDE)
      list(FILTER s EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${x}/")
    endforeach()
    foreach(f IN LISTS s)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  if(srcs)
    add_library(vantorel_${name} STATIC ${srcs})
    target_include_directories(vantorel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(vantorel_${name} PUBLIC vantorel_flags ${A_DEPS})
    vantorel_pch(vantorel_${name})
  else()
    add_library(vantorel_${name} INTERFACE)
    target_include_directories(vantorel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(vantorel_${name} INTERFACE vantorel_flags ${A_DEPS})
  endif()
  if(VANTOREL_TESTS AND tests)
    # Made by vantorel_area_tests(), after every library.
    set_property(GLOBAL APPEND PROPERTY VANTOREL_AREAS_WITH_TESTS ${name})
    set_property(GLOBAL PROPERTY VANTOREL_AREA_TESTS_${name} ${tests})
    set_property(GLOBAL PROPERTY VANTOREL_AREA_TEST_DEPS_${name} ${A_TEST_DEPS})
  endif()
endfunction()

# vantorel_area_tests(area...): the test executables NAME_test of the areas, those named first and
# in that order, then the others.
function(vantorel_area_tests)
  get_property(all GLOBAL PROPERTY VANTOREL_AREAS_WITH_TESTS)
  set(order)
  foreach(name IN LISTS ARGN)
    if(name IN_LIST all)
      list(APPEND order ${name})
    endif()
  endforeach()
  foreach(name IN LISTS all)
    if(NOT name IN_LIST order)
      list(APPEND order ${name})
    endif()
  endforeach()
  include(GoogleTest)
  foreach(name IN LISTS order)
    get_property(tests GLOBAL PROPERTY VANTOREL_AREA_TESTS_${name})
    get_property(deps GLOBAL PROPERTY VANTOREL_AREA_TEST_DEPS_${name})
    add_executable(${name}_test ${tests})
    # Test files are mostly the test framework's and the engine's headers, parsed once a batch:
    # twice the libraries' batch took 23% off the processor time of the two largest.
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    target_link_libraries(${name}_test PRIVATE vantorel_${name} vantorel_testing ${deps} GTest::gmock GTest::gtest_main)
    vantorel_pch(${name}_test TEST)
    vantorel_test_code(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
