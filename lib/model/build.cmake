# The enumerations and value records are generated from lib/model/schema/ at build time.
set(model_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/model_gen)
file(GLOB model_schema CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/model/schema/*.json)
set(model_gen_outputs ${model_gen_dir}/model/enums.h)
add_custom_command(
  OUTPUT ${model_gen_outputs}
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/model/gen_records.py
          ${CMAKE_CURRENT_SOURCE_DIR}/model/schema ${model_gen_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/model/gen_records.py ${model_schema}
  COMMENT "Generating the app's enumerations and records"
  VERBATIM)
target_sources(App PRIVATE ${model_gen_outputs})
target_include_directories(App PUBLIC ${model_gen_dir})
