# The core folder's tests run the real core program: they find it through VANTOREL_CORE_PATH and
# need it built first. The test target is made after this file is read, hence the deferred call.
if(VANTOREL_TESTS)
  function(app_core_test_needs_core)
    if(TARGET app_core_test)
      target_compile_definitions(app_core_test PRIVATE VANTOREL_CORE_PATH="$<TARGET_FILE:VantorelCore>")
      add_dependencies(app_core_test VantorelCore)
    endif()
  endfunction()
  cmake_language(DEFER CALL app_core_test_needs_core)
endif()
