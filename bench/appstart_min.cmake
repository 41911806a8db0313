# bench_appstart_min: the minimal Qt Quick window bench/appstart.sh measures the app against.
if(VANTOREL_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick)
  add_executable(bench_appstart_min ${CMAKE_CURRENT_SOURCE_DIR}/appstart_min.cpp)
  target_link_libraries(bench_appstart_min PRIVATE Qt6::Gui Qt6::Qml Qt6::Quick)
endif()
