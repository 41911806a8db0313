# bench_nodes: the proxy tab's grid of node cards against a bare GridView, and the group latency
# test against a bare client on the core socket (bench/nodes.sh drives it).
if(VANTOREL_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Widgets Quick)
  add_executable(bench_nodes ${CMAKE_CURRENT_SOURCE_DIR}/nodes.cpp)
  target_link_libraries(bench_nodes PRIVATE App Qt6::Widgets Qt6::Quick)
else()
  message(STATUS "bench_nodes needs VANTOREL_APP")
endif()
