# The media library, libAppMedia.so: everything that needs Qt Multimedia or zxing-cpp (the scan
# page's camera and decoder, QR codes in pictures, the TV button sound), built beside libApp and
# opened by it at the first use (media/media_library.h). It links nothing of libApp: the two meet
# only through the table of media/media_api.h.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Multimedia)
find_package(ZXing REQUIRED)
file(GLOB app_media_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/plugin/*.cpp ${CMAKE_CURRENT_LIST_DIR}/plugin/*.h)
add_library(AppMedia SHARED ${app_media_srcs} ${CMAKE_CURRENT_LIST_DIR}/media_api.h)
set_target_properties(AppMedia PROPERTIES AUTOMOC ON UNITY_BUILD OFF)
target_compile_options(AppMedia PRIVATE ${VANTOREL_APP_FLAGS})
target_include_directories(AppMedia PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(AppMedia PUBLIC QT_NO_KEYWORDS)
target_link_libraries(AppMedia PUBLIC vantorel_flags Qt6::Gui PRIVATE Qt6::Multimedia ZXing::ZXing)
target_link_options(AppMedia PRIVATE LINKER:-Bsymbolic-functions)
# Every symbol it needs is resolved when it is linked, so a missing one fails the build rather
# than the first scan. Not under the sanitizers: their runtime lives in the executable.
if(NOT VANTOREL_SANITIZE)
  target_link_options(AppMedia PRIVATE LINKER:--no-undefined)
endif()
# Whatever builds the app builds the library it opens (the same folder as libApp).
add_dependencies(App AppMedia)
