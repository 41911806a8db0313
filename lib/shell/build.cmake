# The desktop shell: the tray (Qt Widgets' QSystemTrayIcon and QMenu), X11 key grabs (xcb),
# QR pictures (zxing-cpp), and the tray icon drawn from its SVG at build time.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
find_package(ZXing REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms)
target_link_libraries(App PUBLIC Qt6::Widgets PRIVATE ZXing::ZXing PkgConfig::XCB)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(app_tray_icon ${CMAKE_BINARY_DIR}/assets/images/icon_white.png)
add_custom_command(OUTPUT ${app_tray_icon}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/assets/images
  COMMAND ${RSVG_CONVERT} -w 64 -h 64 -o ${app_tray_icon} ${CMAKE_CURRENT_LIST_DIR}/icon_white.svg
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/icon_white.svg
  VERBATIM)
add_custom_target(app_tray_icon DEPENDS ${app_tray_icon})
add_dependencies(App app_tray_icon)
