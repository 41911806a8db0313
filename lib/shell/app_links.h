#pragma once
// App links: "vantorel://install-config?url=<address>" read strictly, the dialog that offers to
// import the address, and the stream of links that reach the running app (its own launch and
// launches forwarded by later instances).
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async.h"

namespace vantorel::app {
class AppController;
class Shell;
}  // namespace vantorel::app

namespace vantorel::app::shell {

// The scheme the desktop file registers.
inline constexpr std::string_view kLinkScheme = "vantorel";
// The longest link the app takes (a forwarded line is at most this long as well).
inline constexpr std::size_t kMaxLinkBytes = 4096;

// The profile address of an import link: scheme "vantorel" (any case), host exactly
// "install-config", no user, port or path, exactly one "url" parameter (percent-decoded, "+" a
// space), valid UTF-8 without control characters. Other parameters and a fragment are ignored.
// Anything else fails with FormatError saying why.
std::string parseInstallConfigLink(std::string_view link);

// A profile link: "http://", "https://" or "ftp://" at the start, in lower case.
bool isUrl(std::string_view text);

// The import dialog's content: the three runs as rich text, the address escaped, underlined and
// in the accent colour.
std::string importDialogContent(const std::string& url);

// Links delivered to the app while it runs. The first subscriber also gets the links that came
// before it (the launch's own); later ones only new links.
class AppLinkStream {
 public:
  using Handler = std::function<void(const std::string& link)>;
  static AppLinkStream& instance();

  void deliver(std::string link);
  // Replaces the subscriber; an empty one cancels.
  void subscribe(Handler h);
  void cancel() { subscribe(nullptr); }
  bool subscribed() const { return static_cast<bool>(handler_); }

 private:
  Handler handler_;
  std::vector<std::string> early_;
  bool everSubscribed_ = false;
};

class AppLinksHandler {
 public:
  using ImportCallback = std::function<void(const std::string& url)>;
  explicit AppLinksHandler(AppLinkStream& stream = AppLinkStream::instance()) : stream_(stream) {}
  ~AppLinksHandler() { stopListening(); }

  // Prints "initAppLinksListen", replaces any subscription, and hands the address of each import
  // link to the callback; other links are printed ("onAppLink: ...") and ignored.
  void startListening(ImportCallback onImport);
  void stopListening();

 private:
  AppLinkStream& stream_;
  bool listening_ = false;
};

// What confirming an import does: the profile made, downloaded, stored and applied.
using ImportProfile = std::function<Task<>(const std::string& url)>;

// What a failed import tells the user (with its code, [OT00]).
inline constexpr const char* kImportSchemeRefused = "导入失败：只能导入 http 或 https 开头的配置地址";
inline constexpr const char* kImportProfileRefused = "导入失败：该地址的内容不是可用的配置";
inline constexpr const char* kImportFailed = "导入失败：配置下载失败，请检查地址和网络";

// The dialog for one address; "Confirm" imports it (http and https only; a failure is a toast),
// "Cancel" or dismissal changes nothing. backToHome runs after a successful import.
Task<> confirmProfileImport(Shell& shell, std::string url, ImportProfile import, std::function<void()> backToHome);

}  // namespace vantorel::app::shell

namespace vantorel::app::shell {

// The desktop entry that makes this program the handler of "vantorel:" links ("%u": the link
// as the one argument).
std::string linkHandlerEntryText(const QString& programPath);

// Writes "<applications>/vantorel-app.desktop" ($XDG_DATA_HOME/applications, else
// ~/.local/share/applications) when it differs, and makes it the default handler of
// x-scheme-handler/vantorel with xdg-mime when the user's mimeapps.list does not name it.
Task<> registerLinkHandler(QString programPath, QString applicationsDir = {});

// The desktop file the user's mimeapps.list ($XDG_CONFIG_HOME, else ~/.config) makes the default
// for a type; "" when it names none.
QString userDefaultHandler(const QString& mime);

}  // namespace vantorel::app::shell
