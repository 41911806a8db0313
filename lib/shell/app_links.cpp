#include "shell/app_links.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include "control/app_exit.h"
#include "control/profile_files.h"
#include "control/shell.h"
#include "i18n/localized_messages.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "shell/auto_launch.h"
#include "system/run_program.h"

namespace vantorel::app::shell {

namespace {

// Changes ASCII letters only and does not depend on the locale, so the scheme compares the same
// everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a space).
std::string decodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the percent sign. With "%4" the test is 2 >= 2 and fails the
      // link; with "%41" it is 2 >= 3 and decoding goes on.
      if (i + 2 >= s.size()) throw FormatError("app link: a cut-off percent escape");
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) throw FormatError("app link: a bad percent escape");
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is a raw byte, so a multi-byte
      // character is complete only after several escapes; checkText() therefore runs on the whole
      // decoded text.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Valid UTF-8 without control characters (C0, DEL, C1).
void checkText(const std::string& s) {
  // Decoding replaces malformed bytes with a substitute character, so encoding the text again no
  // longer gives the same bytes.
  const QString text = QString::fromUtf8(s.data(), qsizetype(s.size()));
  if (text.toUtf8() != QByteArray(s.data(), qsizetype(s.size())))
    throw FormatError("app link: the address is not valid UTF-8");
  for (QChar ch : text) {
    const ushort u = ch.unicode();
    if (u < 0x20 || (u >= 0x7f && u < 0xa0)) throw FormatError("app link: the address holds a control character");
  }
}

// Works in a single pass, so the ampersands it inserts are not escaped again: "a&b" becomes
// "a&amp;b".
std::string escapeHtml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string parseInstallConfigLink(std::string_view link) {
  if (link.size() > kMaxLinkBytes) throw FormatError("app link: longer than 4096 bytes");
  const auto colon = link.find(':');
  if (colon == std::string_view::npos) throw FormatError("app link: no scheme");
  if (!equalsNoCase(link.substr(0, colon), kLinkScheme)) throw FormatError("app link: not a vantorel: link");
  std::string_view rest = link.substr(colon + 1);
  if (rest.substr(0, 2) != "//") throw FormatError("app link: no host");
  rest.remove_prefix(2);
  // The fragment goes first, because a question mark after "#" belongs to the fragment and must
  // not start a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The authority, and at most an empty path.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // An exact comparison of all that is left also refuses a user, a port or a longer path:
  // "install-config:80" does not match.
  if (rest != "install-config") throw FormatError("app link: the host is not install-config");
  std::optional<std::string> url;
  while (!query.empty()) {
    // Pairs are split before decoding, so an escaped ampersand stays inside its value: "url=a%26b"
    // gives "a&b".
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The key is decoded before it is compared, so "%75rl" counts as "url". A bad escape in any
    // key reached fails the link, while the values of other parameters are not decoded at all.
    const std::string key = decodeComponent(pair.substr(0, eq));
    if (key != "url") continue;
    if (url) throw FormatError("app link: more than one url");
    // "url" without "=" is stored as an empty text, so it is reported as empty and not as missing,
    // and it still counts towards the one url allowed.
    url = eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
  }
  if (!url) throw FormatError("app link: no url");
  if (url->empty()) throw FormatError("app link: an empty url");
  checkText(*url);
  return *url;
}

bool isUrl(std::string_view text) {
  for (std::string_view p : {"http://", "https://", "ftp://"})
    if (text.substr(0, p.size()) == p) return true;
  return false;
}

std::string importDialogContent(const std::string& url) {
  const auto& m = i18n::LocalizedMessages::current();
  // The accent colour of the app (its links and buttons).
  return escapeHtml(m.doYouWantToPass()) + "<u><font color=\"#FDD63A\">&nbsp;" + escapeHtml(url) + "&nbsp;</font></u>" +
         escapeHtml(m.create() + m.profile());
}

AppLinkStream& AppLinkStream::instance() {
  static AppLinkStream stream;
  return stream;
}

// The handler is called through a copy, because it may replace or cancel the subscription while it
// runs, which would destroy the function being executed. Without a subscriber, links are kept only
// before the first subscription, and at most 16 of them; later ones are dropped.
void AppLinkStream::deliver(std::string link) {
  if (handler_) {
    auto h = handler_;
    h(link);
    return;
  }
  if (!everSubscribed_ && early_.size() < 16) early_.push_back(std::move(link));
}

void AppLinkStream::subscribe(Handler h) {
  handler_ = std::move(h);
  if (!handler_) return;
  everSubscribed_ = true;
  // The list is emptied before delivery, so a handler that subscribes again does not replay it.
  // The current handler is read anew for each link: a replacement gets the rest, and after a
  // cancel the rest is lost.
  auto early = std::exchange(early_, {});
  for (auto& link : early) {
    if (!handler_) break;
    auto handler = handler_;
    handler(link);
  }
}

void AppLinksHandler::startListening(ImportCallback onImport) {
  consolePrint("initAppLinksListen");
  stopListening();
  // Set before subscribing, since subscribe() may deliver early links at once and a callback that
  // calls stopListening() must find it true.
  listening_ = true;
  stream_.subscribe([onImport = std::move(onImport)](const std::string& link) {
    consolePrint("onAppLink: " + link);
    std::string url;
    try {
      url = parseInstallConfigLink(link);
    } catch (const std::exception& e) {
      consolePrint(std::string("app link ignored: ") + e.what());
      return;
    }
    // Called outside the try, so an exception from the callback is not reported as an ignored link
    // but reaches whoever delivered it.
    if (onImport) onImport(url);
  });
}

void AppLinksHandler::stopListening() {
  // Without this check, a handler that never listened would cancel another's subscription when
  // destroyed.
  if (!listening_) return;
  listening_ = false;
  stream_.cancel();
}

Task<> confirmProfileImport(Shell& shell, std::string url, ImportProfile import, std::function<void()> backToHome) {
  const auto& m = i18n::LocalizedMessages::current();
  std::string title = m.add() + m.profile();
  std::string content = importDialogContent(url);
  auto ask = shell.showCommonDialog(std::move(title), std::move(content));
  const std::optional<bool> answer = co_await std::move(ask);
  // Only an explicit true goes on; false and a dialog without an answer both end here.
  if (answer != std::optional<bool>(true)) co_return;
  std::function<Task<>()> run = [url, import]() -> Task<> {
    // The user reads the app's words; the reason behind them goes to the console.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
      consolePrint("profile import refused: only http and https addresses are downloaded: " + url);
      throw AppError(kImportSchemeRefused);
    }
    if (!import) throw AppError("the profile import: not built yet");
    // The handlers only log the cause and pick the words; the throw afterwards gives safeRunVoid()
    // an AppError with the user's text.
    std::optional<std::string> message;
    try {
      auto task = import(url);
      co_await std::move(task);
    } catch (const ProfileRefusedError& e) {
      consolePrint(std::string("profile import failed: the core refused the profile: ") + e.what());
      message = kImportProfileRefused;
    } catch (const std::exception& e) {
      consolePrint(std::string("profile import failed: ") + e.what());
      message = kImportFailed;
    }
    if (message) throw AppError(*message);
  };
  auto guarded = safeRunVoid(shell, std::move(run));
  const bool ok = co_await std::move(guarded);
  if (ok && backToHome) backToHome();
}

}  // namespace vantorel::app::shell

namespace vantorel::app::shell {

namespace {
// Names both the file written and the entry given to xdg-mime, and is compared with mimeapps.list,
// so these must stay the same.
constexpr const char* kHandlerFile = "vantorel-app.desktop";
}

std::string linkHandlerEntryText(const QString& programPath) {
  const std::string path = QFile::encodeName(programPath).toStdString();
  for (char c : path)
    if (c == '\n' || c == '\r' || c == '\0') throw ArgumentError("app links: the program path holds a line break");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=VantorelApp\n"
         "Exec=" +
         desktopExecArgument(path) +
         " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" +
         std::string(kLinkScheme) + ";\n";
}

Task<> registerLinkHandler(QString programPath, QString applicationsDir) {
  if (applicationsDir.isEmpty()) {
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data)) data = QDir::home().filePath(".local/share");
    applicationsDir = QDir(data).filePath("applications");
  }
  const std::string text = linkHandlerEntryText(programPath);
  const QString path = QDir(applicationsDir).filePath(kHandlerFile);
  QFile current(path);
  const bool same = current.open(QIODevice::ReadOnly) && current.read(64 * 1024).toStdString() == text;
  current.close();
  if (!same) {
    if (!QDir().mkpath(applicationsDir)) throw AppError("app links: cannot create " + applicationsDir.toStdString());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw AppError("app links: cannot write " + path.toStdString());
    f.write(text.data(), qint64(text.size()));
    if (!f.commit()) throw AppError("app links: cannot write " + path.toStdString());
  }
  const QString mime =
      QStringLiteral("x-scheme-handler/") + QString::fromLatin1(kLinkScheme.data(), qsizetype(kLinkScheme.size()));
  // Not "xdg-mime query default": it falls back to any desktop file that lists the type, which
  // gio (xdg-open on GNOME) does not do, so the link would have no handler there. The user's
  // mimeapps.list is what every desktop reads.
  if (userDefaultHandler(mime) == QLatin1String(kHandlerFile)) co_return;
  auto set = system::runProgramLogged(QStringLiteral("xdg-mime"),
                                      {QStringLiteral("default"), QLatin1String(kHandlerFile), mime});
  const system::RunResult done = co_await std::move(set);
  if (done.exitCode != 0) throw AppError("app links: xdg-mime could not register the link handler");
  if (userDefaultHandler(mime) != QLatin1String(kHandlerFile))
    throw AppError("app links: xdg-mime did not make the app the handler of " + mime.toStdString());
}

// Only lines inside the default section count, and the first match wins. A value
// "a.desktop;b.desktop;" gives "a.desktop"; a file that cannot be opened gives the empty result.
QString userDefaultHandler(const QString& mime) {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::home().filePath(".config");
  QFile f(QDir(config).filePath("mimeapps.list"));
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  bool inDefaults = false;
  const QString prefix = mime + '=';
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine(64 * 1024)).trimmed();
    if (line.startsWith('[')) {
      inDefaults = line == QLatin1String("[Default Applications]");
    } else if (inDefaults && line.startsWith(prefix)) {
      return line.mid(prefix.size()).section(';', 0, 0).trimmed();
    }
  }
  return {};
}

}  // namespace vantorel::app::shell
