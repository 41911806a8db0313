# Shared compile settings and the helpers every engine area uses.

add_library(vantorel_flags INTERFACE)
target_compile_options(vantorel_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# GCC 12 reports a coroutine frame's own operator delete as mismatched with the allocation it
# inlined into the coroutine's ramp function: a false positive on every Asio coroutine.
target_compile_options(vantorel_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(VANTOREL_WERROR)
  target_compile_options(vantorel_flags INTERFACE -Werror)
endif()
target_compile_definitions(vantorel_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  FMT_DEPRECATED_OSTREAM=1)
if(VANTOREL_SANITIZE)
  target_compile_options(vantorel_flags INTERFACE -fsanitize=${VANTOREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vantorel_flags INTERFACE -fsanitize=${VANTOREL_SANITIZE})
endif()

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
  else()
    add_library(vantorel_${name} INTERFACE)
    target_include_directories(vantorel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(vantorel_${name} INTERFACE vantorel_flags ${A_DEPS})
  endif()
  if(VANTOREL_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE vantorel_${name} vantorel_testing ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    include(GoogleTest)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
