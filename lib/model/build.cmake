# The enumerations and value records are generated from lib/model/schema/ at build time: enums.json
# gives model/enums.h, every other NAME.json gives model/NAME_records.h and .cpp.
set(model_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/model_gen)
file(GLOB model_schema CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/schema/*.json)
set(model_gen_outputs ${model_gen_dir}/model/enums.h)
foreach(s IN LISTS model_schema)
  get_filename_component(stem ${s} NAME_WE)
  if(NOT stem STREQUAL "enums")
    list(APPEND model_gen_outputs ${model_gen_dir}/model/${stem}_records.h ${model_gen_dir}/model/${stem}_records.cpp)
  endif()
endforeach()
add_custom_command(
  OUTPUT ${model_gen_outputs}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen_records.py ${CMAKE_CURRENT_LIST_DIR}/schema ${model_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_records.py ${model_schema}
  COMMENT "Generating the app's enumerations and records"
  VERBATIM)
target_sources(App PRIVATE ${model_gen_outputs})
target_include_directories(App PUBLIC ${model_gen_dir})

# Test and benchmark builds may run the TV and phone layouts on the desktop (model/device.h).
option(VANTOREL_DEVICE_OVERRIDE "Honour VANTOREL_DEVICE_TYPE (test builds only)" ${VANTOREL_TESTS})
if(VANTOREL_DEVICE_OVERRIDE)
  # On the one file that reads it: switching the option rebuilds nothing else.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/device.cpp PROPERTIES COMPILE_DEFINITIONS VANTOREL_DEVICE_OVERRIDE=1)
endif()
