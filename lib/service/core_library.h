#pragma once
// The engine as a native shared library in the app's process (the service worker's path): the
// opened library and its exported C functions, each looked up by name at its first use and kept.
// Texts handed in are the app's own and are released by it after the call; texts handed back are
// copied and then given back to the library with freeCString.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/shared_library.h"
#include "service/native_api.h"

namespace vantorel::app::service {

class CoreLibrary {
 public:
  static constexpr const char* kLibraryName = "libzelvo.so";

  // The process's library, opened by the first call (name: the file dlopen looks for). Fails with
  // AppError when it cannot be opened; later calls return the same library whatever the name.
  static CoreLibrary& open(const std::string& name = kLibraryName);
  // Closes the process's library (tests that open another one).
  static void closeForTest();

  explicit CoreLibrary(const std::string& name);
  ~CoreLibrary();
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  // Each fails with AppError when the library lacks the export.
  void initNativeApiBridge(const VantorelNativeApi* api);
  void attachInvokePort(std::int64_t port);
  void attachMessagePort(std::int64_t port);
  void quickStart(const std::string& home, const std::string& params, const std::string& state, std::int64_t port);
  void invokeAction(const std::string& request, std::int64_t port);
  void setProcessMap(const std::string& text);
  void setFdMap(const std::string& text);
  void updateDns(const std::string& text);
  std::string startTUN(int fd);
  std::string getCurrentProfileName();
  std::string getTraffic();
  void startListener();
  std::string getAndroidVpnOptions();

 private:
  template <class F>
  F* bind(const char* name) {
    return lib_.bind<F>(name);
  }
  // A text of the library: copied, then released (an absent one is the empty text).
  std::string takeText(char* text);

  SharedLibrary lib_;
};

}  // namespace vantorel::app::service
