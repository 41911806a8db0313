# bench_tv: one arrow-key focus move on a 300-tile grid, the TV wrappers' own traversal against
# hand-wired KeyNavigation on a bare grid (bench/tv.sh drives it, with the TV start-up figures).
if(VANTOREL_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Widgets Quick)
  add_executable(bench_tv ${CMAKE_CURRENT_SOURCE_DIR}/tv.cpp)
  target_link_libraries(bench_tv PRIVATE App Qt6::Widgets Qt6::Quick)
else()
  message(STATUS "bench_tv needs VANTOREL_APP")
endif()
