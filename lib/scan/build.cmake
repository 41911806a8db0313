# The QR scan page: Qt Multimedia's camera and video frames; zxing-cpp for the codes comes with
# the shell's folder (lib/shell/build.cmake).
find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
target_link_libraries(App PUBLIC Qt6::Multimedia)
# Test and benchmark builds may play picture files as the camera (VANTOREL_FAKE_CAMERA).
if(VANTOREL_DEVICE_OVERRIDE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/camera_scanner.cpp PROPERTIES
    COMPILE_DEFINITIONS VANTOREL_FAKE_CAMERA_ALLOWED=1)
endif()

# The scan test waits on signals (Qt Test's QSignalSpy).
if(VANTOREL_TESTS)
  function(app_scan_test_links)
    if(TARGET app_scan_test)
      find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
      target_link_libraries(app_scan_test PRIVATE Qt6::Test)
    endif()
  endfunction()
  cmake_language(DEFER CALL app_scan_test_links)
endif()

# The scan page on a real window under Xvfb (lib/scan/testdata/scan_screen.py).
if(VANTOREL_TESTS)
  add_executable(scan_page_screen ${CMAKE_CURRENT_LIST_DIR}/testdata/scan_page_screen.cpp)
  set_target_properties(scan_page_screen PROPERTIES AUTOMOC ON)
  target_link_libraries(scan_page_screen PRIVATE App app_testing)
  vantorel_test_code(scan_page_screen)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME app_scan_screen COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/testdata/scan_screen.py
      $<TARGET_FILE:scan_page_screen> ${CMAKE_BINARY_DIR}/lib/scan_screen)
    set_tests_properties(app_scan_screen PROPERTIES LABELS app_ui TIMEOUT 200 SKIP_RETURN_CODE 77)
  endif()
endif()
