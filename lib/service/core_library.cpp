#include "service/core_library.h"

#include "runtime/errors.h"

namespace vantorel::app::service {

namespace {
std::unique_ptr<CoreLibrary>& processLibrary() {
  static std::unique_ptr<CoreLibrary> lib;
  return lib;
}
std::mutex& processMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

CoreLibrary& CoreLibrary::open(const std::string& name) {
  std::lock_guard lock(processMutex());
  auto& lib = processLibrary();
  // The name counts only while nothing is loaded; later calls get the existing library whatever
  // they pass. If loading throws, the pointer stays null and the next call tries again.
  if (!lib) lib = std::make_unique<CoreLibrary>(name);
  return *lib;
}

void CoreLibrary::closeForTest() {
  std::lock_guard lock(processMutex());
  // Destroys the instance, so references handed out by open() earlier must no longer be used.
  processLibrary().reset();
}

CoreLibrary::CoreLibrary(const std::string& name) : lib_(name, "the engine library") {}

CoreLibrary::~CoreLibrary() = default;

std::string CoreLibrary::takeText(char* text) {
  if (!text) return {};
  std::string copy(text);
  // The text goes back through the library's own export because it must be released by the side
  // that allocated it. The copy has to be made first.
  bind<void(char*)>("freeCString")(text);
  return copy;
}

void CoreLibrary::initNativeApiBridge(const VantorelNativeApi* api) {
  bind<void(const void*)>("initNativeApiBridge")(api);
}

void CoreLibrary::attachInvokePort(std::int64_t port) { bind<void(std::int64_t)>("attachInvokePort")(port); }

void CoreLibrary::attachMessagePort(std::int64_t port) { bind<void(std::int64_t)>("attachMessagePort")(port); }

void CoreLibrary::quickStart(const std::string& home, const std::string& params, const std::string& state,
                             std::int64_t port) {
  // The three texts are copies the app owns; they go when the call has returned.
  std::string h = home, p = params, s = state;
  bind<void(char*, char*, char*, std::int64_t)>("quickStart")(h.data(), p.data(), s.data(), port);
}

void CoreLibrary::invokeAction(const std::string& request, std::int64_t port) {
  // The export takes a non-const char*, so it gets the buffer of a copy and the caller's string
  // stays unchanged.
  std::string r = request;
  bind<void(char*, std::int64_t)>("invokeAction")(r.data(), port);
}

void CoreLibrary::setProcessMap(const std::string& text) {
  std::string t = text;
  bind<void(char*)>("setProcessMap")(t.data());
}

void CoreLibrary::setFdMap(const std::string& text) {
  std::string t = text;
  bind<void(char*)>("setFdMap")(t.data());
}

void CoreLibrary::updateDns(const std::string& text) {
  std::string t = text;
  bind<void(char*)>("updateDns")(t.data());
}

std::string CoreLibrary::startTUN(int fd) { return takeText(bind<char*(int)>("startTUN")(fd)); }

std::string CoreLibrary::getCurrentProfileName() { return takeText(bind<char*()>("getCurrentProfileName")()); }

std::string CoreLibrary::getTraffic() { return takeText(bind<char*()>("getTraffic")()); }

void CoreLibrary::startListener() { bind<void()>("startListener")(); }

std::string CoreLibrary::getAndroidVpnOptions() { return takeText(bind<char*()>("getAndroidVpnOptions")()); }

}  // namespace vantorel::app::service
