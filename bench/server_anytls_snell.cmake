# bench_server_anytls_snell: the servers, outbounds and test peers only, so it builds without the
# profile and control areas.
add_executable(bench_server_anytls_snell ${CMAKE_CURRENT_SOURCE_DIR}/server_anytls_snell.cpp)
target_link_libraries(bench_server_anytls_snell PRIVATE vantorel_protocol vantorel_testing)
vantorel_pch(bench_server_anytls_snell TEST)
