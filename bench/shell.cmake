# bench_shell: the desktop shell's QR reader against zbarimg and the tray menu's rebuild against a
# bare QMenu (bench/shell.sh drives it).
if(VANTOREL_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Widgets)
  add_executable(bench_shell ${CMAKE_CURRENT_SOURCE_DIR}/shell.cpp)
  target_link_libraries(bench_shell PRIVATE App Qt6::Widgets)
else()
  message(STATUS "bench_shell needs VANTOREL_APP")
endif()
