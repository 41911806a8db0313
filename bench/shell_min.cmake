# bench_shell_min: the minimal QGuiApplication bench/shell.sh measures a second launch against.
if(VANTOREL_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui)
  add_executable(bench_shell_min ${CMAKE_CURRENT_SOURCE_DIR}/shell_min.cpp)
  target_link_libraries(bench_shell_min PRIVATE Qt6::Gui)
endif()
