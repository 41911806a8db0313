# The transport's test checks the trust stores it makes with OpenSSL's own verification, which
# libApp links privately.
if(VANTOREL_TESTS)
  function(app_net_test_links)
    if(TARGET app_net_test)
      target_link_libraries(app_net_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    endif()
  endfunction()
  cmake_language(DEFER CALL app_net_test_links)
endif()
