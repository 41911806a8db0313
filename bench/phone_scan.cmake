# bench_phone_scan: the scan page's frame pipeline against zbarimg on the same frames (needs the
# app; the fake camera's frame path is the one measured).
if(VANTOREL_APP)
  add_executable(bench_phone_scan ${CMAKE_CURRENT_SOURCE_DIR}/phone_scan.cpp)
  # The frame pipeline itself is the media library's, linked here rather than opened.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
  target_link_libraries(bench_phone_scan PRIVATE App AppMedia Qt6::Multimedia)
else()
  message(STATUS "bench_phone_scan needs VANTOREL_APP")
endif()
