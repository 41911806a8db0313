# bench_appstart: the account client's request cost against a bare libcurl loop, both to the fake
# account service in the same process (needs the app and the test build's fake service).
if(VANTOREL_APP AND VANTOREL_TESTS)
  add_executable(bench_appstart ${CMAKE_CURRENT_SOURCE_DIR}/appstart.cpp)
  target_link_libraries(bench_appstart PRIVATE App vantorel_fake_account PkgConfig::CURL)
else()
  message(STATUS "bench_appstart needs VANTOREL_APP and VANTOREL_TESTS")
endif()
