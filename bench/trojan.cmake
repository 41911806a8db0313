# bench_trojan: its gRPC figure is built once the gRPC tunnel and the HTTP/2 connections it runs on
# are there.
add_executable(bench_trojan ${CMAKE_CURRENT_SOURCE_DIR}/trojan.cpp)
target_link_libraries(bench_trojan PRIVATE vantorel_config vantorel_testing benchmark::benchmark)
vantorel_pch(bench_trojan TEST)
if(EXISTS ${PROJECT_SOURCE_DIR}/engine/transport/gun/gun.cpp AND EXISTS ${PROJECT_SOURCE_DIR}/engine/component/http/h2conn.cpp)
  target_compile_definitions(bench_trojan PRIVATE VANTOREL_BENCH_GRPC)
endif()
