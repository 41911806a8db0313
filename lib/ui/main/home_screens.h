#pragma once
// What the main window's pages need from the rest of the app, set once by start-up, and the QML
// singleton HomeScreens (module "Vantorel.Ui.Main") through which PcMainPage makes its models.
#include <QObject>
#include <QPointer>

#include <optional>

#include "ui/main/home_tab_model.h"
#include "ui/main/proxy_tab_model.h"

namespace vantorel::app {
class AppController;
class Shell;
namespace pages {
class ControllerRegistry;
class HomeController;
}  // namespace pages
}  // namespace vantorel::app

namespace vantorel::app::ui {

struct HomeScreenServices {
  AppController* app = nullptr;
  // Toasts, the loading overlay and the URL opener.
  Shell* shell = nullptr;
  // Where the home controller is found or registered; none: the process's registry.
  pages::ControllerRegistry* registry = nullptr;
  HomeTabActions actions;
  ProxyTabActions proxyActions;
};

class HomeScreens final : public QObject {
  Q_OBJECT

 public:
  static HomeScreens& instance();

  void setServices(HomeScreenServices services);
  bool hasServices() const { return services_.app && services_.shell; }

  // The main page's set-up: the home controller registered (a permanent one, when none is).
  // Fails with AppError while the services are not set.
  pages::HomeController& homeController();

  // A home tab model owned by owner (the tab's item), so it lives as long as the tab. None, with
  // the reason printed, while the services are not set.
  Q_INVOKABLE QObject* createHomeTab(QObject* owner);
  // The TV home tab's model: the same, but its data load (loadTvHomeData) checks no update.
  Q_INVOKABLE QObject* createTvHomeTab(QObject* owner);
  // A proxy tab model owned by owner, like createHomeTab.
  Q_INVOKABLE QObject* createProxyTab(QObject* owner);
  // The home tab on screen (the latest made), for the tray's connect and mode items; none while
  // no main page is shown.
  HomeTabModel* currentHomeTab() const { return current_; }

 private:
  HomeScreenServices services_;
  QPointer<HomeTabModel> current_;
};

// Makes HomeScreens known to QML (module "Vantorel.Ui.Main", version 1.0). Runs by itself when
// the application object is made; calling it again does nothing.
void registerHomeScreenTypes();

}  // namespace vantorel::app::ui
