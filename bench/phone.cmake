# bench_phone: the floors of the phone layout's figures (bench/phone.sh): a minimal Qt Quick window
# of the phone's size, and a list of 3,000 rows scrolled frame by frame, as the app's node tiles or
# as plain rectangles.
if(VANTOREL_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick)
  add_executable(bench_phone ${CMAKE_CURRENT_SOURCE_DIR}/phone.cpp)
  set_target_properties(bench_phone PROPERTIES AUTOMOC ON)
  target_link_libraries(bench_phone PRIVATE App Qt6::Gui Qt6::Qml Qt6::Quick)
endif()
