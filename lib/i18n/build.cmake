# The message tables are generated from messages.tsv into the build tree; messages.cpp includes them.
set(app_i18n_gen ${CMAKE_CURRENT_BINARY_DIR}/i18n_gen)
add_custom_command(
  OUTPUT ${app_i18n_gen}/message_tables.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${app_i18n_gen}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen_messages.py ${CMAKE_CURRENT_LIST_DIR}/messages.tsv
          ${app_i18n_gen}/message_tables.inc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_messages.py ${CMAKE_CURRENT_LIST_DIR}/messages.tsv
  COMMENT "Generating the app's message tables"
  VERBATIM)
target_sources(App PRIVATE ${app_i18n_gen}/message_tables.inc)
target_include_directories(App PRIVATE ${app_i18n_gen})
