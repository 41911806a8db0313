/*
 * Gives QML one process-wide object that builds the phone screens' models and starts their
 * page-level actions. The models draw on services_, so those must be set first; until then calls
 * report or throw an error. The create methods share one home controller, found in or added to the
 * registry, so the home, proxies and search pages see the same node list. The QML types are
 * registered when the Qt application object is created.
 */
#include "ui/mobile/mobile_screens.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "control/shell.h"
#include "crypto/app_log.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "pages/update_controller.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::ui {

MobileScreens& MobileScreens::instance() {
  static MobileScreens* screens = new MobileScreens;  // lives as long as the process, like QML's singletons
  return *screens;
}

// Uses the registry given with the services, or the process-wide one when none was given.
pages::ControllerRegistry& MobileScreens::registry() const {
  return services_.registry ? *services_.registry : pages::ControllerRegistry::instance();
}

// Finds the registered controller or builds and registers it, so repeated calls give the same one
// while it stays registered. The callbacks capture the shell pointer by value and do not depend on
// this object.
pages::HomeController& MobileScreens::homeController() {
  if (!hasServices()) throw AppError("the phone screens' services: not built yet");
  if (auto* home = registry().find<pages::HomeController>()) return *home;
  Shell* shell = services_.shell;
  pages::PagesUi ui{[shell](const std::string& text) { shell->toast(text); }, [shell] { shell->hideLoading(); }};
  return registry().put(std::make_unique<pages::HomeController>(*services_.app, std::move(ui), &registry()), true);
}

namespace {
// Runs a factory for QML and keeps exceptions from passing through the engine: a failure is
// reported under the given name and QML gets null. C++ ownership stops the engine from collecting
// the model, whose lifetime then follows the owner passed as its parent.
template <class Make>
QObject* owned(const char* what, Make make) {
  try {
    QObject* model = make();
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
  } catch (...) {
    reportUncaught(what, std::current_exception());
    return nullptr;
  }
}
}  // namespace

QObject* MobileScreens::createHome(QObject* owner) {
  return owned("createHome", [&] {
    pages::HomeController& home = homeController();
    home.nodeListController();  // registers the region tab holder with the home page
    return new MobileHomeModel(*services_.app, &home, *services_.shell, services_.actions, owner);
  });
}

QObject* MobileScreens::createPlanCard(QObject* owner) {
  return owned("createPlanCard", [&] {
    if (!hasServices()) throw AppError("the phone screens' services: not built yet");
    return new PlanCardModel(services_.actions, owner);
  });
}

QObject* MobileScreens::createProxies(QObject* owner) {
  return owned("createProxies", [&] {
    pages::HomeController& home = homeController();  // first: it checks the services
    return new MobileProxiesModel(*services_.app, &home, *services_.shell, services_.actions, owner);
  });
}

QObject* MobileScreens::createSearch(QObject* owner) {
  return owned("createSearch", [&] {
    pages::HomeController& home = homeController();  // first: it checks the services
    return new ProxySearchModel(*services_.app, &home, owner);
  });
}

void MobileScreens::initMobileMain() { spawn(runInitMobileMain(), "initMobileMain"); }

// The order matters: the plan record is loaded before planClass is read, since that decides
// whether the subscription is fetched. The actions are copied so the awaits do not depend on
// services_ staying unchanged.
Task<> MobileScreens::runInitMobileMain() {
  if (!hasServices()) throw AppError("the phone screens' services: not built yet");
  const MobileActions actions = services_.actions;
  pages::ControllerRegistry* reg = &registry();
  if (!reg->find<pages::LoginController>()) consolePrint("initMobileMain: no LoginController is registered");
  // A failure here ends the start: no subscription, no update check.
  co_await actions.loadPlanCardData();
  const auto planClass = actions.planClass ? actions.planClass() : std::nullopt;
  if (planClass && *planClass > 0) {
    // The log text says that the customer has a plan.
    crypto::writeAppLog(QStringLiteral("客户有套餐"));
    try {
      co_await actions.fetchSubscription();
    } catch (...) {
      // Unlike a failed plan load, a failed subscription is only reported, and the start goes on
      // to the update check.
      reportUncaught("fetchSubscription", std::current_exception());
    }
  }
  // Registered before the check is started, and only if absent, so an existing update controller
  // keeps its state.
  if (!reg->find<pages::UpdateController>()) reg->put(std::make_unique<pages::UpdateController>());
  spawn(actions.checkForUpdate(), "checkForUpdate");
}

// Reports missing services instead of throwing, as no coroutine is there to carry the exception.
void MobileScreens::logout() {
  if (!hasServices()) {
    reportUncaught("onMobileLogoutTap", std::make_exception_ptr(notBuilt("the logout")));
    return;
  }
  spawn(services_.actions.logout(), "onMobileLogoutTap");
}

void MobileScreens::openNotificationSettings() { consolePrint("跳转通知设置页面"); }

void MobileScreens::checkForUpdate() {
  if (!hasServices()) {
    reportUncaught("checkForUpdate", std::make_exception_ptr(notBuilt("the update check")));
    return;
  }
  Shell* shell = services_.shell;
  shell->showLoading("正在检查新版本", 0);
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine frame. Captures would die with the temporary lambda while the check is still
  // suspended.
  spawn(
      [](Shell* shell, std::function<Task<>()> check) -> Task<> {
        std::exception_ptr failure;
        try {
          co_await check();
        } catch (...) {
          failure = std::current_exception();
        }
        // Hides the loading display on both outcomes before the kept exception is thrown on to
        // spawn.
        shell->hideLoading();
        if (failure) std::rethrow_exception(failure);
      }(shell, services_.actions.checkForUpdate),
      "checkForUpdate");
}

// A missing address and a failed launch are both thrown into the local catch, so they share one
// report and nothing reaches the caller.
void MobileScreens::openWebSite() {
  try {
    if (!hasServices() || services_.actions.webSiteUrl.empty()) throw notBuilt("the web site address");
    const std::string url = services_.actions.webSiteUrl;
    if (!services_.shell->openUrl(url)) throw AppError("Could not launch " + url);
  } catch (...) {
    reportUncaught("openWebSite", std::current_exception());
  }
}

// The flag makes repeated calls harmless, so an explicit call can stand beside the one at startup.
void registerMobileScreenTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterSingletonType<MobileScreens>("Vantorel.Ui.Mobile", 1, 0, "MobileScreens", [](QQmlEngine*, QJSEngine*) {
    QObject* screens = &MobileScreens::instance();
    // Without this the engine would own the singleton and delete it on shutdown, though the static
    // pointer in instance() still refers to it.
    QQmlEngine::setObjectOwnership(screens, QQmlEngine::CppOwnership);
    return static_cast<MobileScreens*>(screens);
  });
  // Uncreatable types let QML know the class and its properties, while declaring one in QML fails
  // with the given message. The models need constructor arguments that only the create methods
  // supply.
  qmlRegisterUncreatableType<MobileHomeModel>("Vantorel.Ui.Mobile", 1, 0, "MobileHomeModel",
                                              QStringLiteral("made by MobileScreens.createHome"));
  qmlRegisterUncreatableType<PlanCardModel>("Vantorel.Ui.Mobile", 1, 0, "PlanCardModel",
                                            QStringLiteral("made by MobileScreens.createPlanCard"));
  qmlRegisterUncreatableType<MobileProxiesModel>("Vantorel.Ui.Mobile", 1, 0, "MobileProxiesModel",
                                                 QStringLiteral("made by MobileScreens.createProxies"));
  qmlRegisterUncreatableType<ProxySearchModel>("Vantorel.Ui.Mobile", 1, 0, "ProxySearchModel",
                                               QStringLiteral("made by MobileScreens.createSearch"));
}

}  // namespace vantorel::app::ui

namespace {
// A plain unqualified name is needed because the macro below builds another identifier from it.
void registerMobileScreenTypesAtStart() { vantorel::app::ui::registerMobileScreenTypes(); }
}  // namespace
// Qt runs the function while the QCoreApplication is being constructed, so the types exist before
// QML loaded after that imports them.
Q_COREAPP_STARTUP_FUNCTION(registerMobileScreenTypesAtStart)
