# The screens: Qt Quick with the Basic controls, SVG for the flags, libqrencode for the QR codes.
# Every lib/ui/qml/**/*.qml is one QML module, Vantorel.Ui, compiled into libApp (no plugin: the
# library's own code registers the C++ types and loads the module from its resources). The files
# sit flat in the module, so a page anywhere below qml/ is found by its type name.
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
  NO_CACHEGEN
  OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Vantorel/Ui
  QML_FILES ${app_qml_files})
