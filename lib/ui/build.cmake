# The screens: Qt Quick with the Basic controls, SVG for the flags, libqrencode for the QR codes.
# The TV button sound and the scan page's camera are the media library's (lib/media/build.cmake);
# the scan page's QML imports QtMultimedia, which the QML engine loads with that page.
# Every lib/ui/qml/**/*.qml is one QML module, Vantorel.Ui, compiled by qmlcachegen into libApp's
# resources (no plugin). The files sit flat in the module, so a page anywhere below qml/ is found
# by its type name. The C++ types (UiHost, Scale, QrCodeItem) are registered by ui/root_window.cpp
# as the module Vantorel.Ui.Native. Every QML file imports it FIRST, before QtQuick: Qt 6.4 takes a
# type name from the first import that has it, and QtQuick has a Scale type of its own.
find_package(Qt6 6.4 REQUIRED COMPONENTS Quick QuickControls2 Svg)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(App PUBLIC Qt6::Quick PRIVATE Qt6::QuickControls2 Qt6::Svg PkgConfig::QRENCODE)

file(GLOB_RECURSE app_qml_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/qml/*.qml)
foreach(f IN LISTS app_qml_files)
  get_filename_component(n ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${n})
endforeach()
qt_add_qml_module(App
  URI Vantorel.Ui
  VERSION 1.0
  RESOURCE_PREFIX /qt/qml
  NO_PLUGIN
  NO_LINT
  OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Vantorel/Ui
  QML_FILES ${app_qml_files})

# The screens' test clicks and types like a user (Qt Test) and needs a QGuiApplication, so it has a
# main of its own: it takes the test helpers without the shared main (which makes a
# QCoreApplication). So does the TV layout's (lib/ui/tv/layout). Their targets exist only once the
# folders' tests are made, later in this directory.
if(VANTOREL_TESTS)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  function(app_ui_test_links)
    if(TARGET app_ui_test)
      add_library(app_ui_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/loop.cpp)
      set_target_properties(app_ui_testing PROPERTIES AUTOMOC ON UNITY_BUILD OFF)
      target_link_libraries(app_ui_testing PUBLIC App GTest::gmock GTest::gtest)
      vantorel_test_code(app_ui_testing)
      set_property(TARGET app_ui_test PROPERTY LINK_LIBRARIES app_ui_testing Qt6::Test)
      if(TARGET app_ui_tv_layout_test)
        set_property(TARGET app_ui_tv_layout_test PROPERTY LINK_LIBRARIES app_ui_testing)
      endif()
    endif()
  endfunction()
  cmake_language(DEFER CALL app_ui_test_links)
endif()
