# bench_phone-scan: the scan page's frame pipeline against zbarimg on the same frames (needs the
# app; the fake camera's frame path is the one measured).
if(VANTOREL_APP)
  add_executable(bench_phone-scan ${CMAKE_CURRENT_SOURCE_DIR}/phone-scan.cpp)
  target_link_libraries(bench_phone-scan PRIVATE App)
else()
  message(STATUS "bench_phone-scan needs VANTOREL_APP")
endif()
