# The QR scan page: its camera, frames and decoder are the media library's (lib/media/build.cmake).
# Test and benchmark builds may play picture files as the camera (VANTOREL_FAKE_CAMERA).
if(VANTOREL_DEVICE_OVERRIDE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/code_scanner.cpp PROPERTIES
    COMPILE_DEFINITIONS VANTOREL_FAKE_CAMERA_ALLOWED=1)
endif()

# The scan test waits on signals (Qt Test's QSignalSpy) and gives the scanner a video sink of its
# own (Qt Multimedia, which libApp itself does not link).
if(VANTOREL_TESTS)
  function(app_scan_test_links)
    if(TARGET app_scan_test)
      find_package(Qt6 6.4 REQUIRED COMPONENTS Test Multimedia)
      target_link_libraries(app_scan_test PRIVATE Qt6::Test Qt6::Multimedia)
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
      $<TARGET_FILE:scan_page_screen> $<TARGET_FILE:App> ${CMAKE_BINARY_DIR}/lib/scan_screen)
    set_tests_properties(app_scan_screen PROPERTIES LABELS app_ui TIMEOUT 200 SKIP_RETURN_CODE 77)
  endif()
endif()
