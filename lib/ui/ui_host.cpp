/*
 * Holds the state behind the app's shell (toasts, loading overlay, status and confirmation
 * dialogs, the stack of page names) and tells QML about changes through signals. Calls from C++
 * flows and from QML end in the same methods, which update the members first and emit afterwards,
 * so a handler reads the new state. Timers close what should vanish by itself, and the
 * confirmation dialog hands its answer back to a waiting coroutine. Window calls need
 * setWindowActions or a window to have been set before they have an effect.
 */
#include "ui/ui_host.h"

#include "model/device.h"
#include "ui/picture_items.h"

#include <QQmlEngine>

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QImageReader>
#include <QWindow>

#include "crypto/asset_images.h"
#include "desktop/heap_trim.h"
#include "i18n/localized_messages.h"
#include "pages/country_region_table.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::ui {

namespace {
constexpr const char* kCommonDialogTag = "common_dialog";
// A resource path as QFile takes it; moduleFile puts "qrc" in front to make the URL the QML engine
// loads.
const QString kModuleDir = QStringLiteral(":/qt/qml/Vantorel/Ui/");

QUrl moduleFile(const QString& file) { return QUrl(QStringLiteral("qrc") + kModuleDir + file); }
}  // namespace

UiHost::UiHost(QObject* parent) : QObject(parent) {
  loadingTimer_.setSingleShot(true);
  connect(&loadingTimer_, &QTimer::timeout, this, [this] { hideLoading(); });
  statusTimer_.setSingleShot(true);
  // Takes the same way as a close by tag, so the timer and a caller leave the same state and
  // signal.
  connect(&statusTimer_, &QTimer::timeout, this, [this] { closeDialog(QString::fromLatin1(kStatusDialogTag)); });
  // The keys exist from the start, so a binding reads defined values before the first dialog is
  // shown.
  statusDialog_ = {{"visible", false}, {"message", QString()}, {"status", 0}};
  commonDialog_ = {{"visible", false}, {"title", QString()}, {"content", QString()}};
  urlOpener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

UiHost::~UiHost() {
  // A flow still waiting for the confirmation dialog hears "dismissed" rather than waiting forever.
  if (commonAnswer_) commonAnswer_->complete(std::nullopt);
}

void UiHost::setWindowActions(std::function<Task<>()> show, std::function<Task<>()> hide) {
  show_ = std::move(show);
  hide_ = std::move(hide);
}

// ---- toasts

namespace {
const QString kNoticeTag = QStringLiteral("notice");
}

void UiHost::toast(const std::string& text) { showToast(QString::fromStdString(text)); }

// Without keepSingle a notice leaves other toasts standing and replaces only the notice before it.
void UiHost::notice(const std::string& text) { showToast(QString::fromStdString(text), kNoticeTag, false); }

// Decides which toasts survive the new one. keepSingle drops all but notices, and a non-empty tag
// drops those carrying it, notices included. With an untagged A and a notice N on show, an
// untagged B with keepSingle leaves N and B.
int UiHost::showToast(const QString& text, const QString& tag, bool keepSingle, int displayMs) {
  QVariantList kept;
  for (const QVariant& v : toasts_) {
    const QVariantMap t = v.toMap();
    const bool sameTag = !tag.isEmpty() && t.value("tag").toString() == tag;
    if ((keepSingle && t.value("tag").toString() != kNoticeTag) || sameTag) {
      // Destroying the timer also stops it, so no timeout arrives for a toast already replaced.
      toastTimers_.erase(t.value("id").toInt());
    } else {
      kept.push_back(v);
    }
  }
  const int id = nextToastId_++;
  kept.push_back(QVariantMap{{"id", id}, {"text", text}, {"tag", tag}});
  toasts_ = std::move(kept);
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  // Captures the id, not the position, because positions shift as other toasts go.
  connect(timer.get(), &QTimer::timeout, this, [this, id] { removeToast(id); });
  timer->start(displayMs > 0 ? displayMs : kDefaultToastMs);
  toastTimers_[id] = std::move(timer);
  consolePrint(QStringLiteral("toast: ") + text);
  Q_EMIT toastsChanged();
  return id;
}

void UiHost::removeToast(int id) {
  // Deleting the timer from its own signal is left to the loop.
  auto it = toastTimers_.find(id);
  if (it != toastTimers_.end()) {
    it->second.release()->deleteLater();
    toastTimers_.erase(it);
  }
  // An id that is already gone matches nothing here, and no signal is sent.
  for (qsizetype i = 0; i < toasts_.size(); ++i) {
    if (toasts_[i].toMap().value("id").toInt() == id) {
      toasts_.removeAt(i);
      Q_EMIT toastsChanged();
      return;
    }
  }
}

void UiHost::dismissToast(const QString& tag) {
  // The ids are gathered first because removeToast changes toasts_ and emits while it works.
  std::vector<int> ids;
  for (const QVariant& v : toasts_) {
    const QVariantMap t = v.toMap();
    if (t.value("tag").toString() == tag) ids.push_back(t.value("id").toInt());
  }
  for (int id : ids) removeToast(id);
}

// ---- loading overlay

void UiHost::showLoading(const std::string& text, int autoCloseMs) {
  showLoadingText(QString::fromStdString(text), autoCloseMs);
}

void UiHost::showLoadingText(const QString& text, int autoCloseMs) {
  loadingVisible_ = true;
  loadingText_ = text;
  if (autoCloseMs > 0) {
    loadingTimer_.start(autoCloseMs);
  } else {
    // A timer left over from an earlier call would otherwise hide this overlay, which is meant to
    // stay until hideLoading.
    loadingTimer_.stop();
  }
  Q_EMIT loadingChanged();
}

void UiHost::hideLoading() {
  loadingTimer_.stop();
  if (!loadingVisible_) return;
  loadingVisible_ = false;
  Q_EMIT loadingChanged();
}

// ---- dialogs

void UiHost::showStatusDialog(const QString& message, int status, int seconds) {
  statusDialog_ = {{"visible", true}, {"message", message}, {"status", status}};
  if (seconds > 0) {
    statusTimer_.start(seconds * 1000);
  } else {
    statusTimer_.stop();
  }
  Q_EMIT statusDialogChanged();
}

void UiHost::closeDialog(const QString& tag) {
  if (tag == QLatin1String(kStatusDialogTag)) {
    statusTimer_.stop();
    if (!statusDialog_.value("visible").toBool()) return;
    statusDialog_["visible"] = false;
    Q_EMIT statusDialogChanged();
  } else if (tag == QLatin1String(kCommonDialogTag)) {
    // -1 stands for neither button, so the waiting flow receives no value.
    finishCommonDialog(-1);
  }
}

Task<std::optional<bool>> UiHost::showCommonDialog(std::string title, std::string content) {
  // One confirmation at a time: an earlier one still open counts as dismissed.
  finishCommonDialog(-1);
  // Both handles refer to the same pending answer. The local one is awaited, so finishCommonDialog
  // can clear the member while this coroutine is suspended.
  Completer<std::optional<bool>> answer;
  commonAnswer_ = answer;
  commonDialog_ = {
      {"visible", true}, {"title", QString::fromStdString(title)}, {"content", QString::fromStdString(content)}};
  Q_EMIT commonDialogChanged();
  co_return co_await answer;
}

// Ends the open confirmation: 1 becomes true, 0 false, and any other number an empty optional.
// With no dialog open it does nothing, so an answer is completed only once.
void UiHost::finishCommonDialog(int answer) {
  if (!commonAnswer_) return;
  // The member is emptied before the signal and the completion. Either may lead to a new
  // showCommonDialog, whose own dismissal must not find this answer again.
  auto completer = std::move(*commonAnswer_);
  commonAnswer_.reset();
  commonDialog_["visible"] = false;
  Q_EMIT commonDialogChanged();
  std::optional<bool> result;
  if (answer == 0 || answer == 1) result = answer == 1;
  completer.complete(result);
}

// ---- navigation

QUrl UiHost::pageUrl(const QString& page) const {
  const bool login = page == QLatin1String("login");
  // The empty URL is how replaceAllPagesNamed recognises an unknown name.
  if (!login && page != QLatin1String("main")) return {};
  // The pages of the device type's layout.
  const VantorelDeviceType type = deviceType();
  QString file;
  if (type == VantorelDeviceType::tv)
    file = login ? QStringLiteral("TvLoginPage.qml") : QStringLiteral("TvMainPage.qml");
  else if (isMobileDevice(type))
    file = login ? QStringLiteral("MobileLoginPage.qml") : QStringLiteral("MobileMainPage.qml");
  else
    file = login ? QStringLiteral("PcLoginPage.qml") : QStringLiteral("PcMainPage.qml");
  return moduleFile(file);
}

bool UiHost::mobileLayout() const { return isMobileDevice(deviceType()); }

bool UiHost::pcLayout() const { return isPcDevice(deviceType()); }

void UiHost::setFirstFrameShown() {
  if (firstFrameShown_) return;
  firstFrameShown_ = true;
  Q_EMIT firstFrameShownChanged();
}

void UiHost::replaceAllPages(ShellPage page) {
  replaceAllPagesNamed(page == ShellPage::main ? QStringLiteral("main") : QStringLiteral("login"));
}

void UiHost::replaceAllPagesNamed(const QString& page) {
  const QUrl url = pageUrl(page);
  if (url.isEmpty()) {
    // Called from QML too, where an exception would end the process.
    consolePrint(QStringLiteral("replaceAllPages: no page named ") + page);
    return;
  }
  currentPage_ = page;
  // The new page becomes the bottom of the stack; popPage and popToRoot never remove it.
  pages_ = QStringList{page};
  Q_EMIT pageRequested(url);
  // The page before is gone, the new one made: what the change freed goes back once it settles.
  desktop::trimHeapSoon();
}

bool UiHost::pushPage(const QString& name, const QVariantMap& properties) {
  // Type names only: a name never reaches the file system as a path.
  for (QChar c : name) {
    // isLetterOrNumber alone accepts letters of every script, hence the ASCII limit. "../x" fails
    // at its first dot.
    if (!c.isLetterOrNumber() || c.unicode() > 0x7f) {
      consolePrint(QStringLiteral("pushPage: no page named ") + name);
      return false;
    }
  }
  // Asking again for the page already on top, as a double click does, opens no second copy.
  if (topPage() == name) return false;
  const QString file = name + QStringLiteral(".qml");
  // A check function, when set, takes the place of the lookup in the resources.
  const bool exists = pageFileCheck_ ? pageFileCheck_(file) : QFile::exists(kModuleDir + file);
  // An empty name passes the character loop, so it is caught here.
  if (name.isEmpty() || !exists) {
    showToast(name + QStringLiteral(": not built yet"), QStringLiteral("page_not_built"));
    return false;
  }
  pages_.push_back(name);
  Q_EMIT pagePushRequested(moduleFile(file), properties);
  return true;
}

void UiHost::popPage() {
  if (pages_.size() < 2) return;
  pages_.pop_back();
  Q_EMIT pagePopRequested();
}

void UiHost::popToRoot() {
  if (pages_.size() < 2) return;
  pages_.resize(1);
  Q_EMIT popToRootRequested();
}

// ---- window

Task<> UiHost::showWindow() {
  if (!show_) throw AppError("the window is not built yet");
  // The local copy keeps the callable and its captures alive while the coroutine waits, even if
  // setWindowActions replaces the member meanwhile.
  auto show = show_;
  co_await show();
}

Task<> UiHost::hideWindow() {
  if (!hide_) throw AppError("the window is not built yet");
  auto hide = hide_;
  co_await hide();
}

void UiHost::startWindowDrag() {
  // Only forwarded; whether the window manager moves the window is not looked at.
  if (window_) window_->startSystemMove();
}

void UiHost::print(const QString& line) const { consolePrint(line); }

// Before start-up has loaded a locale the English texts stand in.
QString UiHost::confirmText() const {
  try {
    return QString::fromStdString(i18n::LocalizedMessages::current().confirm());
  } catch (const std::exception&) {
    return QStringLiteral("Confirm");
  }
}
QString UiHost::cancelText() const {
  try {
    return QString::fromStdString(i18n::LocalizedMessages::current().cancel());
  } catch (const std::exception&) {
    return QStringLiteral("Cancel");
  }
}

void UiHost::minimizeWindow() {
  if (window_) window_->showMinimized();
}

void UiHost::closeWindow() {
  // The close event reaches the root window's filter, which hands it to start-up.
  if (window_) window_->close();
}

QString UiHost::deviceTypeName() const { return QString::fromStdString(std::string(nameOf(deviceType()))); }

bool UiHost::framelessWindows() {
#if defined(Q_OS_MACOS)
  return true;
#else
  return qEnvironmentVariable("VANTOREL_FRAMELESS") == QLatin1String("1");
#endif
}

bool UiHost::openUrl(const std::string& url) {
  // Strict parsing rejects a malformed address instead of repairing it. QUrl lowercases the
  // scheme, so "HTTPS" passes the comparison below.
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  // Only web addresses leave the app: a file or custom scheme from a reply must not open a program.
  if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))) {
    consolePrint("openUrl: refused a non-web address");
    return false;
  }
  return urlOpener_(u);
}

// ---- pictures

bool UiHost::hasAsset(const QString& name) const { return crypto::assetImageBytes().contains(name); }

// Height divided by width, so a 200 by 100 picture gives 0.5. A missing name or an unreadable size
// gives 0, which callers must not divide by.
double UiHost::assetAspect(const QString& name) const {
  const auto& images = crypto::assetImageBytes();
  auto it = images.constFind(name);
  if (it == images.constEnd()) return 0;
  QByteArray bytes = *it;
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, assetImageFormat(name));
  // The format derived from the name decides alone; the content is not probed for another one.
  reader.setAutoDetectImageFormat(false);
  const QSize size = reader.size();
  if (size.width() <= 0 || size.height() <= 0) return 0;
  return double(size.height()) / size.width();
}

QUrl UiHost::flagSource(const QString& code) const {
  QString c = code.toLower();
  // "CHN" is lowercased first and then becomes "cn", the name its flag file is looked up by.
  if (c == QLatin1String("chn")) c = QStringLiteral("cn");
  // Codes come from the app's own table, or the blank flag of groups and built-ins; anything else
  // has no picture.
  if (c != QLatin1String(pages::kBlankFlag) && (c.size() != 2 || !c[0].isLetter() || !c[1].isLetter())) return {};
  // The outcome of the file check is kept per code, misses included, so a repeated code does not
  // touch the disk again.
  auto held = flagHeld_.find(c);
  if (held == flagHeld_.end())
    held = flagHeld_.emplace(c, QFile::exists(flagDirectory() + c + QStringLiteral(".svg"))).first;
  if (!held->second) return {};
  return QUrl(QStringLiteral("image://flags/") + c);
}

QObject* UiHost::controller(const QString& typeName) const {
  QObject* c = controllerLookup_ ? controllerLookup_(typeName) : nullptr;
  // QML may otherwise take ownership of a parentless object returned from an invokable method and
  // garbage-collect it while C++ still uses it.
  if (c) QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
  return c;
}

}  // namespace vantorel::app::ui
