#include "service/service_entry.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "control/life_cycle.h"
#include "desktop/app_directories.h"
#include "desktop/app_preferences.h"
#include "i18n/localized_messages.h"
#include "model/config.h"
#include "model/exchange_records.h"
#include "model/state_records.h"
#include "model/traffic.h"
#include "model/values.h"
#include "model/zelvo_config.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "service/core_library.h"
#include "service/vpn_service.h"

namespace vantorel::app::service {

namespace {

// Raised before use, so ids stay distinct within the process: forceGc#service1, then
// forceGc#service2.
int requestCounter = 0;

std::string forceGcRequest() {
  Action a;
  a.method = ActionMethod::forceGc;
  a.id = "forceGc#service" + std::to_string(++requestCounter);
  return toJsonText(a.toJson());
}

}  // namespace

ServiceWorker::ServiceWorker(ServiceOptions options) : options_(std::move(options)) {
  // Filled in here so that finishQuickStart can call it without a check.
  if (!options_.exitProcess)
    options_.exitProcess = [](int status) {
      std::fflush(stdout);
      std::exit(status);
    };
}

ServiceWorker::~ServiceWorker() = default;

// The pointer is borrowed from CoreLibrary::open. Before run has set it, a call fails here instead
// of going through null.
CoreLibrary& ServiceWorker::library() {
  if (!library_) throw AppError("the engine library is not open");
  return *library_;
}

Task<> ServiceWorker::run(std::vector<std::string> arguments) {
  consolePrint("service start----------------");
  setServiceFlag(true);
  if (!QCoreApplication::instance()) throw AppError("the service worker needs the Qt application object");
  const bool quick = std::find(arguments.begin(), arguments.end(), "quick") != arguments.end();

  library_ = &CoreLibrary::open(options_.libraryName);
  library_->initNativeApiBridge(nativeApi());

  auto readConfig = desktop::AppPreferences::instance().readConfig();
  std::unique_ptr<Config> config = co_await std::move(readConfig);
  if (!config) config = std::make_unique<Config>();
  i18n::loadLocaleSetting(config->appSetting().locale);

  VpnService& vpn = VpnService::instance();
  if (quick) {
    const QString home = co_await desktop::AppDirectories::instance().homePath();
    auto geo = installGeoFiles(home);
    co_await std::move(geo);
    setAppVersion(QCoreApplication::applicationVersion().toStdString());
    auto readEngine = desktop::AppPreferences::instance().readZelvoConfig();
    std::unique_ptr<ZelvoConfig> saved = co_await std::move(readEngine);
    std::shared_ptr<const ZelvoConfig> engine =
        saved ? std::shared_ptr<const ZelvoConfig>(std::move(saved)) : std::make_shared<const ZelvoConfig>();
    const std::string parameters = toJsonText(buildUpdateConfigParams(*config, engine, false).toJson());
    const std::string state = toJsonText(CoreState::fromConfigs(*config, *engine).toJson());
    // The engine's answer comes later, on its port; the set-up below goes on meanwhile.
    spawn(
        [](ServiceWorker* self, Task<std::string> start) -> Task<> {
          std::string result = co_await std::move(start);
          co_await self->finishQuickStart(std::move(result));
        }(this, quickStartCore(home.toStdString(), parameters, state)),
        "service quick start");
  } else {
    attachToMainWorker();
  }

  vpn.setForegroundHandler([this] { return foregroundParams(); });
  vpn.setGcHandler([this]() -> Task<> {
    auto gc = invokeCoreAction(forceGcRequest());
    co_await std::move(gc);
  });
  vpn.addListener(ServiceListener{
      [this](int fd) { library().startTUN(fd); },  // its text is not used (and is given back)
      [this](const std::string& dns) { library().updateDns(dns); },
  });

  invokePort_ = std::make_unique<ReceivePort>([this](PortMessage m) {
    if (auto* text = std::get_if<std::string>(&m)) spawn(handleInvokeMessage(std::move(*text)), "invoke message");
  });
  library_->attachInvokePort(invokePort_->nativePort());
}

// An empty result means the engine started; other text is its error message.
Task<> ServiceWorker::finishQuickStart(std::string result) {
  VpnService& vpn = VpnService::instance();
  if (!result.empty()) {
    consolePrint("service quick start failed: " + result);
    // A failing stop is only reported; the process must still be ended below.
    try {
      auto stop = vpn.stop();
      co_await std::move(stop);
    } catch (...) {
      reportUncaught("vpn stop", std::current_exception());
    }
    // Recorded first because the default exitProcess does not return. A replacement may return,
    // and co_return then keeps the VPN from being started.
    exitStatus_ = 0;
    options_.exitProcess(0);
    co_return;
  }
  // The order matters: the engine supplies the options, the platform answers the start, and only
  // then does the engine open its listener.
  const AndroidVpnOptions options = AndroidVpnOptions::fromJson(parseJsonText(library().getAndroidVpnOptions()));
  auto start = vpn.start(options);
  co_await std::move(start);
  library().startListener();
}

Task<std::string> ServiceWorker::quickStartCore(std::string home, std::string parameters, std::string state) {
  CoreLibrary& lib = library();
  co_return co_await firstTextOnNewPort([&](std::int64_t port) { lib.quickStart(home, parameters, state, port); });
}

Task<std::string> ServiceWorker::invokeCoreAction(std::string request) {
  CoreLibrary& lib = library();
  co_return co_await firstTextOnNewPort([&](std::int64_t port) { lib.invokeAction(request, port); });
}

// With no port registered under the name, nothing is opened and the worker runs without a peer.
void ServiceWorker::attachToMainWorker() {
  const std::optional<SendPort> main = lookupPortByName(kMainWorkerPortName);
  if (!main) return;
  const SendPort to = *main;
  requestPort_ = std::make_unique<ReceivePort>([this, to](PortMessage m) {
    auto* request = std::get_if<std::string>(&m);
    if (!request) return;
    // Each request waits on a one-shot port of its own, so replies leave in the order the engine
    // answers, not the order of asking.
    spawn(
        [](ServiceWorker* self, SendPort to, std::string request) -> Task<> {
          std::string reply = co_await self->invokeCoreAction(std::move(request));
          send(to, std::move(reply));
        }(this, to, std::move(*request)),
        "main worker request");
  });
  // Sent before the message port exists, so the peer gets the request port ahead of the engine's
  // messages.
  send(to, requestPort_->sendPort());
  messagePort_ = std::make_unique<ReceivePort>([to](PortMessage m) { send(to, std::move(m)); });
  library().attachMessagePort(messagePort_->nativePort());
}

Task<> ServiceWorker::handleInvokeMessage(std::string text) {
  const InvokeMessage message = InvokeMessage::fromJson(parseJsonText(text));
  VpnService& vpn = VpnService::instance();
  switch (message.type) {
    case InvokeMessageType::process: {
      const ProcessData data = ProcessData::fromJson(message.data);
      auto resolve = vpn.resolverProcess(data);
      const std::optional<std::string> process = co_await std::move(resolve);
      const ProcessMapItem item{data.id, process.value_or("")};
      library().setProcessMap(toJsonText(item.toJson()));
      break;
    }
    case InvokeMessageType::protect: {
      const Fd fd = Fd::fromJson(message.data);
      if (fd.value < 0 || fd.value > std::numeric_limits<int>::max())
        throw TypeError("\"value\" is no file descriptor");
      auto protect = vpn.setProtect(static_cast<int>(fd.value));
      co_await std::move(protect);
      library().setFdMap(fd.id);
      break;
    }
  }
}

// An empty traffic text counts as zero and gives "0B↑ 0B↓;". With up 1536 and down 512 the content
// is "1.50KB↑ 512B↓;".
std::string ServiceWorker::foregroundParams() {
  const std::string text = library().getTraffic();
  const Traffic traffic = text.empty() ? Traffic() : Traffic::fromJson(parseJsonText(text));
  boost::json::object o;
  o["title"] = library().getCurrentProfileName();
  o["content"] = traffic.up.toString() + "↑ " + traffic.down.toString() + "↓;";
  return toJsonText(o);
}

Task<> _service(std::vector<std::string> arguments) {
  // Built with default options, so a failed quick start here ends the real process.
  static ServiceWorker* worker = new ServiceWorker;  // lives as long as the worker's process
  co_await worker->run(std::move(arguments));
}

}  // namespace vantorel::app::service
