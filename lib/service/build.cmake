# The service path opens the engine library with dlopen.
target_link_libraries(App PRIVATE ${CMAKE_DL_LIBS})

# The tests' engine library: records its calls (lib/service/testdata/fake_zelvo.cpp). Named
# libzelvo.so in a folder of its own, as the service path looks for that name.
if(VANTOREL_TESTS)
  add_library(fake_zelvo SHARED ${CMAKE_CURRENT_LIST_DIR}/testdata/fake_zelvo.cpp)
  target_include_directories(fake_zelvo PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(fake_zelvo PRIVATE vantorel_flags Threads::Threads)
  set_target_properties(fake_zelvo PROPERTIES OUTPUT_NAME zelvo
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_zelvo)
  function(app_service_test_links)
    if(TARGET app_service_test)
      add_dependencies(app_service_test fake_zelvo)
      target_compile_definitions(app_service_test PRIVATE FAKE_ZELVO_PATH="$<TARGET_FILE:fake_zelvo>")
    endif()
  endfunction()
  cmake_language(DEFER CALL app_service_test_links)
endif()
