/*
 * Supplies QML with the models behind the main window's tabs. Start-up hands over the services
 * first; until then each create call reports an error and returns null. The tab models share one
 * HomeController, found in the registry or put there on first need. Each model belongs to the QML
 * item passed as owner, and the latest home tab is also remembered weakly.
 */
#include "ui/main/home_screens.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "control/shell.h"
#include "pages/home_controller.h"
#include "runtime/async.h"
#include "runtime/errors.h"

namespace vantorel::app::ui {

HomeScreens& HomeScreens::instance() {
  static HomeScreens* screens = new HomeScreens;  // lives as long as the process, like QML's singletons
  return *screens;
}

void HomeScreens::setServices(HomeScreenServices services) { services_ = std::move(services); }

pages::HomeController& HomeScreens::homeController() {
  if (!hasServices()) throw AppError("the main window's services: not built yet");
  auto& registry = services_.registry ? *services_.registry : pages::ControllerRegistry::instance();
  // A controller registered earlier is reused, so the home and proxy tabs see the same selected
  // node.
  if (auto* home = registry.find<pages::HomeController>()) return *home;
  Shell* shell = services_.shell;
  // The callbacks hold the shell pointer itself, so the shell must outlive the controller.
  pages::PagesUi ui{[shell](const std::string& text) { shell->toast(text); }, [shell] { shell->hideLoading(); }};
  return registry.put(std::make_unique<pages::HomeController>(*services_.app, std::move(ui), &registry), true);
}

QObject* HomeScreens::createHomeTab(QObject* owner) {
  try {
    pages::HomeController& home = homeController();
    auto* model = new HomeTabModel(*services_.app, &home, *services_.shell, services_.actions, owner);
    // Deletion is left to the owner; QML's garbage collector must not take the model.
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    current_ = model;
    return model;
  } catch (...) {
    // Exceptions stop here, so QML sees a null model and the reason is reported.
    reportUncaught("createHomeTab", std::current_exception());
    return nullptr;
  }
}

QObject* HomeScreens::createTvHomeTab(QObject* owner) {
  try {
    pages::HomeController& home = homeController();
    // A copy, so the replaced update check stays out of the shared services. The replacement
    // finishes at once; an empty function would make loadHomeData throw.
    HomeTabActions actions = services_.actions;
    // The TV home data: the plan card and, with a plan, the subscription; no update check.
    actions.checkForUpdate = []() -> Task<> { co_return; };
    auto* model = new HomeTabModel(*services_.app, &home, *services_.shell, std::move(actions), owner);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    // The weak pointer clears itself when the tab's item takes the model with it.
    current_ = model;
    return model;
  } catch (...) {
    reportUncaught("createTvHomeTab", std::current_exception());
    return nullptr;
  }
}

QObject* HomeScreens::createProxyTab(QObject* owner) {
  try {
    pages::HomeController& home = homeController();
    auto* model = new ProxyTabModel(*services_.app, &home, *services_.shell, services_.proxyActions, owner);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
  } catch (...) {
    reportUncaught("createProxyTab", std::current_exception());
    return nullptr;
  }
}

void registerHomeScreenTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterSingletonType<HomeScreens>("Vantorel.Ui.Main", 1, 0, "HomeScreens", [](QQmlEngine*, QJSEngine*) {
    QObject* screens = &HomeScreens::instance();
    // Without this the engine would own the singleton and delete it on shutdown, though the static
    // pointer still refers to it.
    QQmlEngine::setObjectOwnership(screens, QQmlEngine::CppOwnership);
    return static_cast<HomeScreens*>(screens);
  });
  // QML may use the type but can't instantiate it; the text is the error it gets for trying.
  qmlRegisterUncreatableType<HomeTabModel>("Vantorel.Ui.Main", 1, 0, "HomeTabModel",
                                           QStringLiteral("made by HomeScreens.createHomeTab"));
  qmlRegisterUncreatableType<ProxyTabModel>("Vantorel.Ui.Main", 1, 0, "ProxyTabModel",
                                            QStringLiteral("made by HomeScreens.createProxyTab"));
}

}  // namespace vantorel::app::ui

namespace {
void registerHomeScreenTypesAtStart() { vantorel::app::ui::registerHomeScreenTypes(); }
}  // namespace
// Qt runs this from the application object's constructor, before an engine can load QML that
// imports the module.
Q_COREAPP_STARTUP_FUNCTION(registerHomeScreenTypesAtStart)
