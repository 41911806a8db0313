# The desktop shell: the tray (Qt Widgets' QSystemTrayIcon and QMenu), X11 key grabs (xcb), and
# the tray icon drawn from its SVG at build time. QR pictures are read by the media library's
# zxing-cpp (lib/media/build.cmake).
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms)
target_link_libraries(App PUBLIC Qt6::Widgets PRIVATE PkgConfig::XCB)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(app_tray_icon ${CMAKE_BINARY_DIR}/assets/images/icon_white.png)
add_custom_command(OUTPUT ${app_tray_icon}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/assets/images
  COMMAND ${RSVG_CONVERT} -w 64 -h 64 -o ${app_tray_icon} ${CMAKE_CURRENT_LIST_DIR}/icon_white.svg
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/icon_white.svg
  VERBATIM)
add_custom_target(app_tray_icon DEPENDS ${app_tray_icon})
add_dependencies(App app_tray_icon)

# The shell's screen test: the app under Xvfb with trayer and openbox, driven with xdotool, each
# state compared loosely with the pictures in testdata/ref/. Skipped (77) when a tool is missing.
if(VANTOREL_TESTS)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    # Takes turns with the other screen tests (their timed checks), not for a port: each app has its own.
    add_test(NAME app_shell_screens COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/testdata/shell_screens.py)
    set_tests_properties(app_shell_screens PROPERTIES LABELS app_ui TIMEOUT 400 SKIP_RETURN_CODE 77
      RESOURCE_LOCK app_screens
      ENVIRONMENT "VANTOREL_BUILD_DIR=${CMAKE_BINARY_DIR};VANTOREL_SHELL_SCREENS_OUT=${CMAKE_BINARY_DIR}/lib/shell_screens")
    # The same with a frameless window: the app's own window buttons and their hover pictures.
    add_test(NAME app_shell_screens_frameless
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/testdata/shell_screens.py)
    set_tests_properties(app_shell_screens_frameless PROPERTIES LABELS app_ui TIMEOUT 400 SKIP_RETURN_CODE 77
      RESOURCE_LOCK app_screens
      ENVIRONMENT "VANTOREL_BUILD_DIR=${CMAKE_BINARY_DIR};SHELL_SCREENS_FRAMELESS=1;VANTOREL_SHELL_SCREENS_OUT=${CMAKE_BINARY_DIR}/lib/shell_screens_frameless")
    # Early in the suite with the other screen tests (tests/app_ui/CMakeLists.txt).
    set_tests_properties(app_shell_screens app_shell_screens_frameless PROPERTIES COST 900)
  endif()
endif()
