#pragma once
// The app shell's services to the screens and to the flows: toasts, the loading overlay, the
// status dialog ("custom_dialog"), the confirmation dialog, the root navigator, the window drag and
// the decrypted pictures. QML reaches it as the singleton UiHost of Vantorel.Ui; the flows reach it
// as the Shell port. Everything runs on the UI thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "control/shell.h"
#include "runtime/completer.h"

namespace vantorel::app::ui {

class UiHost final : public QObject, public Shell {
  Q_OBJECT
  // The toasts on screen, oldest first: {id, text, tag}.
  Q_PROPERTY(QVariantList toasts READ toasts NOTIFY toastsChanged)
  Q_PROPERTY(bool loadingVisible READ loadingVisible NOTIFY loadingChanged)
  Q_PROPERTY(QString loadingText READ loadingText NOTIFY loadingChanged)
  // The status dialog: {visible, message, status}.
  Q_PROPERTY(QVariantMap statusDialog READ statusDialog NOTIFY statusDialogChanged)
  // The confirmation dialog: {visible, title, content}.
  Q_PROPERTY(QVariantMap commonDialog READ commonDialog NOTIFY commonDialogChanged)
  // The page the root navigator shows ("" while the initial page is pending, "login", "main").
  Q_PROPERTY(QString currentPage READ currentPage NOTIFY pageRequested)
  // The window has no system decorations: the pages draw their own minimise and close buttons.
  Q_PROPERTY(bool frameless READ frameless CONSTANT)
  // The layout of the build: "macos_pc", "tv", "phone", ... (the device type's value name, not
  // its "VantorelDeviceType." text form, so QML compares it with the plain name).
  Q_PROPERTY(QString deviceType READ deviceTypeName CONSTANT)
  // The phone and tablet layouts (their own update dialog and page pushes).
  Q_PROPERTY(bool mobileLayout READ mobileLayout CONSTANT)
  Q_PROPERTY(bool pcLayout READ pcLayout CONSTANT)
  // The window's first frame is on the screen: the pages make what it did not show (their hidden
  // tabs) from then on.
  Q_PROPERTY(bool firstFrameShown READ firstFrameShown NOTIFY firstFrameShownChanged)

 public:
  static constexpr int kDefaultToastMs = 2000;
  static constexpr const char* kStatusDialogTag = "custom_dialog";

  explicit UiHost(QObject* parent = nullptr);
  ~UiHost() override;

  // The window the drag and the show/hide act on.
  void setWindow(QWindow* window) { window_ = window; }
  // What showWindow and hideWindow do (the root window's helpers).
  void setWindowActions(std::function<Task<>()> show, std::function<Task<>()> hide);

  // Shell
  void toast(const std::string& text) override;
  // A toast of the tag "notice", which a keep-single toast leaves in place.
  void notice(const std::string& text) override;
  void showLoading(const std::string& text, int autoCloseMs) override;
  void hideLoading() override;
  Task<std::optional<bool>> showCommonDialog(std::string title, std::string content) override;
  void replaceAllPages(ShellPage page) override;
  Task<> showWindow() override;
  Task<> hideWindow() override;
  bool openUrl(const std::string& url) override;

  // A toast for displayMs. keepSingle closes every other toast first, but for notices; a tag
  // closes the toast of the same tag first. Returns the toast's id.
  Q_INVOKABLE int showToast(const QString& text, const QString& tag = {}, bool keepSingle = true,
                            int displayMs = kDefaultToastMs);
  Q_INVOKABLE void dismissToast(const QString& tag);
  Q_INVOKABLE void showLoadingText(const QString& text, int autoCloseMs);
  // The status dialog tagged "custom_dialog": status 0 working, 1 done, 2 failed; closes after
  // seconds (none or less: stays until closed). A new one replaces the one on screen.
  Q_INVOKABLE void showStatusDialog(const QString& message, int status, int seconds);
  // Closes the dialog of the tag ("custom_dialog", or the confirmation dialog's "common_dialog",
  // which then answers none).
  Q_INVOKABLE void closeDialog(const QString& tag);
  // The confirmation dialog's answer: 1 confirm, 0 cancel, anything else dismissed (none).
  Q_INVOKABLE void finishCommonDialog(int answer);
  // "login" or "main".
  Q_INVOKABLE void replaceAllPagesNamed(const QString& page);
  // Pushes the page of the module file NAME.qml onto the root navigator; nothing while a page of
  // that name is on top. A page whose file is not in the module yet gets a "not built yet" toast.
  // True when pushed.
  Q_INVOKABLE bool pushPage(const QString& name, const QVariantMap& properties = {}) override;
  // Pops the top page (never the first one); popToRoot leaves the first one only.
  Q_INVOKABLE void popPage();
  Q_INVOKABLE void popToRoot() override;
  // The name of the page on top of the navigator ("" before the first page).
  Q_INVOKABLE QString topPage() const { return pages_.isEmpty() ? QString() : pages_.back(); }
  // Whether the module holds NAME.qml (tests put a stand-in here).
  void setPageFileCheck(std::function<bool(const QString& file)> check) { pageFileCheck_ = std::move(check); }
  Q_INVOKABLE void startWindowDrag();
  // A line on the console (the screens' diagnostic prints).
  Q_INVOKABLE void print(const QString& line) const;
  // The confirmation dialog's button texts in the current locale.
  Q_INVOKABLE QString confirmText() const;
  Q_INVOKABLE QString cancelText() const;
  Q_INVOKABLE void minimizeWindow();
  // The app's own close button: the same as the system's (hide, or the orderly exit).
  Q_INVOKABLE void closeWindow();
  bool frameless() const { return framelessWindows(); }
  QString deviceTypeName() const;
  // Off on Linux (the window manager's title bar has the buttons); VANTOREL_FRAMELESS=1 turns it on.
  static bool framelessWindows();

  // Pictures: whether the decrypted images hold name, and its height / width (0 when not held).
  Q_INVOKABLE bool hasAsset(const QString& name) const;
  Q_INVOKABLE double assetAspect(const QString& name) const;
  // The flag picture of a country table code ("HK", "CHN" -> cn); "" when there is none.
  Q_INVOKABLE QUrl flagSource(const QString& code) const;
  // The QML file of a page of the root navigator: main falls back to a "not built yet" page while
  // PcMainPage.qml is not part of the module; empty for another name.
  Q_INVOKABLE QUrl pageUrl(const QString& page) const;
  bool mobileLayout() const;
  // The desktop windows (not the phone, tablet or TV layout).
  bool pcLayout() const;
  bool firstFrameShown() const { return firstFrameShown_; }
  void setFirstFrameShown();

  const QVariantList& toasts() const { return toasts_; }
  bool loadingVisible() const { return loadingVisible_; }
  const QString& loadingText() const { return loadingText_; }
  const QVariantMap& statusDialog() const { return statusDialog_; }
  const QVariantMap& commonDialog() const { return commonDialog_; }
  const QString& currentPage() const { return currentPage_; }

  // A page controller by its type name ("HomeController", "LoginController", "AppStateController",
  // "NodeListController"); null when none is registered. The registry keeps owning it: QML
  // would otherwise take an object without a parent for its own and collect it.
  Q_INVOKABLE QObject* controller(const QString& typeName) const;
  void setControllerLookup(std::function<QObject*(const QString&)> lookup) { controllerLookup_ = std::move(lookup); }

  // The opener of openUrl (QDesktopServices by default); tests put a fake here.
  void setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener_ = std::move(opener); }

 Q_SIGNALS:
  void toastsChanged();
  void loadingChanged();
  void statusDialogChanged();
  void commonDialogChanged();
  // The root navigator replaces every page with the page at url.
  void pageRequested(const QUrl& url);
  // The root navigator pushes the page at url with the properties / pops its top / pops to its first.
  void pagePushRequested(const QUrl& url, const QVariantMap& properties);
  void pagePopRequested();
  void popToRootRequested();
  void firstFrameShownChanged();

 private:
  void removeToast(int id);

  QPointer<QWindow> window_;
  std::function<Task<>()> show_;
  std::function<Task<>()> hide_;
  std::function<bool(const QUrl&)> urlOpener_;
  std::function<QObject*(const QString&)> controllerLookup_;
  QVariantList toasts_;
  std::map<int, std::unique_ptr<QTimer>> toastTimers_;
  int nextToastId_ = 1;
  bool loadingVisible_ = false;
  QString loadingText_;
  QTimer loadingTimer_;
  QVariantMap statusDialog_;
  QTimer statusTimer_;
  QVariantMap commonDialog_;
  std::optional<Completer<std::optional<bool>>> commonAnswer_;
  QString currentPage_;
  QStringList pages_;
  std::function<bool(const QString&)> pageFileCheck_;
  bool firstFrameShown_ = false;
  // Whether the flag set holds a code's picture (the files do not change while the app runs, and
  // every card made or reused in a scrolling grid asks).
  mutable std::map<QString, bool> flagHeld_;
};

}  // namespace vantorel::app::ui
