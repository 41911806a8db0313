#include "control/profile_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "model/values.h"
#include "net/profile_download.h"
#include "runtime/errors.h"

namespace vantorel::app {

Task<QString> profilesDirectory() {
  QString home = co_await desktop::AppDirectories::instance().homePath();
  co_return QDir(home).filePath("profiles");
}

Task<QString> profilePath(std::string id) {
  QString dir = co_await profilesDirectory();
  co_return QDir(dir).filePath(QString::fromStdString(id) + ".yaml");
}

Task<bool> profileFileExists(const Profile& profile) {
  QString path = co_await profilePath(profile.id);
  co_return QFileInfo::exists(path);
}

Task<QString> profileFile(const Profile& profile) {
  QString path = co_await profilePath(profile.id);
  if (!QFileInfo::exists(path)) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
      throw AppError("cannot create the folder of " + path.toStdString());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
      throw AppError("cannot create " + path.toStdString() + ": " + f.errorString().toStdString());
  }
  co_return path;
}

Task<std::int64_t> profileFileModified(const Profile& profile) {
  QString path = co_await profileFile(profile);
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0)
    throw AppError("cannot read the time of " + path.toStdString());
  co_return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

Task<Profile> saveProfileBytes(core::CoreFacade& facade, Profile profile, QByteArray bytes) {
  std::optional<std::string> refused;
  try {
    auto check = facade.validateConfig(bytes);
    co_await std::move(check);
  } catch (const FormatError& e) {
    refused = e.what();
  } catch (const core::CoreNoAnswerError&) {
    throw;  // no verdict on the bytes
  } catch (const AppError& e) {
    refused = e.what();
  }
  if (refused) throw ProfileRefusedError(*refused);
  QString path = co_await profileFile(profile);
  // Written whole and renamed into place: two downloads of one profile never interleave their
  // writes, and a failed write leaves the old file as it was.
  net::writeFileAtomically(path.toStdString(), std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  profile.lastUpdateDate = DateTime::now();
  co_return profile;
}

namespace {
std::string& downloadCaFile() {
  static std::string path;
  return path;
}
}  // namespace

void setProfileDownloadCaFile(std::string path) { downloadCaFile() = std::move(path); }

Task<Profile> downloadProfile(core::CoreFacade& facade, Profile profile) {
  net::HttpOptions options;
  options.extraCaFile = downloadCaFile();
  net::DownloadClient client(net::HttpTransport::instance(), options);
  // Arguments are named before co_await: GCC 12 destroys some temporaries of a co_await
  // expression twice.
  std::string label = profile.label.value_or("");
  auto fetch = client.downloadProfileBytes(profile.url, label, profile.id);
  net::ProfileDownload got = co_await std::move(fetch);
  // An error page is no profile: the core could read some (a JSON error body is valid YAML) and
  // they would replace the user's working one.
  if (got.status < 200 || got.status > 299)
    throw AppError("the profile download was answered with HTTP status " + std::to_string(got.status));
  profile.label = got.label;
  profile.subscriptionInfo = got.subscription;
  profile.isUpdating = false;
  QByteArray bytes = QByteArray::fromStdString(got.bytes);
  auto save = saveProfileBytes(facade, std::move(profile), std::move(bytes));
  Profile saved = co_await std::move(save);
  co_return saved;
}

Task<> ensureProfileFile(core::CoreFacade& facade, const Profile& profile) {
  if (profile.url.empty()) co_return;
  // Named before they are awaited (GCC 12 and temporaries in a co_await expression).
  auto exists = profileFileExists(profile);
  if (co_await std::move(exists)) co_return;
  auto download = downloadProfile(facade, profile);
  co_await std::move(download);
}

Task<std::optional<std::string>> profileFileProblem(const Profile& profile) {
  QString path = co_await profilePath(profile.id);
  QFile f(path);
  if (!f.exists()) co_return std::string("配置文件不存在，已使用默认配置");
  // Only a short file can be blank; a long one is not read here.
  constexpr qint64 kBlankCheckLimit = 4096;
  if (f.size() > kBlankCheckLimit) co_return std::nullopt;
  if (!f.open(QIODevice::ReadOnly)) co_return std::string("配置文件无法读取，已使用默认配置");
  if (f.readAll().trimmed().isEmpty()) co_return std::string("配置文件为空，已使用默认配置");
  co_return std::nullopt;
}

}  // namespace vantorel::app
