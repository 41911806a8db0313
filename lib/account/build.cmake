# The account client keeps its secrets in the desktop keyring (qtkeychain, Secret Service).
find_package(Qt6Keychain REQUIRED)
target_link_libraries(App PRIVATE qt6keychain)

# The account flows' tests and the start-up's run against the fake account service over HTTPS.
if(VANTOREL_TESTS)
  cmake_language(DEFER CALL target_link_libraries app_account_test PRIVATE vantorel_fake_account_app)
  cmake_language(DEFER CALL target_link_libraries app_host_test PRIVATE vantorel_fake_account_app)
endif()

# An update for Linux is a gzip tar archive of the installed tree. libarchive is opened when an
# update is unpacked (lib/account/update_installer.cpp), not linked: only its headers here.
find_package(LibArchive REQUIRED)
target_include_directories(App PRIVATE ${LibArchive_INCLUDE_DIRS})
