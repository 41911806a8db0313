#pragma once
// What the phone and tablet pages need from the rest of the app, set once by start-up, and the
// QML singleton MobileScreens (module "Vantorel.Ui.Mobile") through which the pages make their
// models and run their actions.
#include <QObject>
#include <QString>

#include "ui/mobile/mobile_models.h"

namespace vantorel::app {
class AppController;
class Shell;
namespace pages {
class ControllerRegistry;
class HomeController;
}  // namespace pages
}  // namespace vantorel::app

namespace vantorel::app::ui {

struct MobileScreenServices {
  AppController* app = nullptr;
  Shell* shell = nullptr;
  // Where the controllers are found or registered; none: the process's registry.
  pages::ControllerRegistry* registry = nullptr;
  MobileActions actions;
};

class MobileScreens final : public QObject {
  Q_OBJECT

 public:
  static MobileScreens& instance();

  void setServices(MobileScreenServices services) { services_ = std::move(services); }
  bool hasServices() const { return services_.app && services_.shell; }

  // The registered home controller, or a permanent new one (the home page registers it first).
  // Fails with AppError while the services are not set.
  pages::HomeController& homeController();

  // Models owned by owner (the page's item); none, with the reason printed, without services.
  Q_INVOKABLE QObject* createHome(QObject* owner);
  Q_INVOKABLE QObject* createPlanCard(QObject* owner);
  Q_INVOKABLE QObject* createProxies(QObject* owner);
  Q_INVOKABLE QObject* createSearch(QObject* owner);

  // The main page's start, not awaited: the plan record, with a plan the subscription, then the
  // update check.
  Q_INVOKABLE void initMobileMain();
  Task<> runInitMobileMain();
  // The tools page.
  Q_INVOKABLE void logout();
  Q_INVOKABLE void openNotificationSettings();
  // The loading overlay "正在检查新版本" until the check has ended, however it ends.
  Q_INVOKABLE void checkForUpdate();
  Q_INVOKABLE void openWebSite();

 private:
  pages::ControllerRegistry& registry() const;

  MobileScreenServices services_;
};

// Makes MobileScreens known to QML. Runs by itself when the application object is made.
void registerMobileScreenTypes();

}  // namespace vantorel::app::ui
