# The account client keeps its secrets in the desktop keyring (qtkeychain, Secret Service).
find_package(Qt6Keychain REQUIRED)
target_link_libraries(App PRIVATE qt6keychain)
