/*
 * Compares the build offered by the account service with the running version, downloads the chosen
 * package and drives the installer up to the exit of the app. Control goes back to the screens
 * between the steps: checkForUpdate ends in the update dialog, downloadAndInstallUpdate hands a
 * QuitToUpdate to the next dialog, and onQuitToUpdateConfirmed takes such a value to finish the
 * job. The package kind in the settings picks the branch: a disk image is mounted and copied from,
 * an archive is fetched with its signature.
 */
#include "account/app_updater.h"

#include <boost/json.hpp>

#include "account/update_parse.h"
#include "model/error_codes.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::account {
namespace json = boost::json;

std::string versionPath(UpdatePackage package) {
  return package == UpdatePackage::diskImage ? "/user/version/macos" : "/user/version/linux";
}

bool AppUpdater::isNewerVersion(const std::string& remote) const {
  // An empty result is told apart from false only for the console line; in checkForUpdate both end
  // in the up-to-date toast.
  const auto newer = compareNewer(remote, settings_.runningVersion);
  if (!newer) {
    consolePrint("the version " + remote + " or " + settings_.runningVersion +
                 " has a part that is not a number: not newer");
    return false;
  }
  return *newer;
}

Task<> AppUpdater::checkForUpdate(std::function<void()> result) {
  // result lives in the coroutine frame, so the reference stays valid across the co_await. Each
  // way out of the check calls done once, ahead of its toast or dialog.
  auto done = [&result] {
    if (result) result();
  };
  std::optional<AccountReply> reply;
  try {
    std::string path = versionPath(settings_.package);
    auto task = client_.get(std::move(path));
    reply = co_await std::move(task);
  } catch (const std::exception& e) {
    consolePrint(std::string("the version check failed: ") + e.what());
  }
  // A request that threw leaves reply empty, so it shares the UP01 toast with a status other than
  // 200.
  if (!reply || reply->status != 200) {
    done();
    client_.ui().toast(withCode("更新失败：", "UP01"));
    co_return;
  }
  consolePrint("QV:Http获取当前软件版本信息：" + reply->text);
  const json::object* o = reply->object();
  const json::value* ret = o ? o->if_contains("ret") : nullptr;
  // Only the integer 1 goes on; anything else, the text "1" included, ends the check without a
  // toast.
  if (!ret || !ret->is_int64() || ret->get_int64() != 1) {
    done();
    co_return;
  }
  const json::value* data = o->if_contains("data");
  const json::value* url = data && data->is_object() ? data->get_object().if_contains("download_url") : nullptr;
  const json::value* force = data && data->is_object() ? data->get_object().if_contains("force_update") : nullptr;
  if (!url || !url->is_string() || !force || !force->is_bool()) {
    done();
    client_.ui().toast(withCode("更新失败：", "UP01"));
    co_return;
  }
  const std::string link(url->get_string());
  const std::string version = versionFromDownloadUrl(link);
  done();
  if (!isNewerVersion(version)) {
    client_.ui().toast("当前已是最新版本");
    co_return;
  }
  if (screens_.showUpdateDialog) screens_.showUpdateDialog(force->get_bool(), link, version);
}

Task<> AppUpdater::download(std::string url, QString path, bool reportProgress) {
  // Asked for on each call, so the signature download, which starts once the archive is there,
  // does not reuse the token read for the archive.
  auto tokenTask = client_.validAccessToken();
  std::optional<std::string> token = co_await std::move(tokenTask);
  UpdateInstaller::Download d;
  d.url = std::move(url);
  d.path = std::move(path);
  d.bearer = std::move(token);
  d.apiBase = client_.apiBaseUrl();
  d.extraCaFile = client_.extraCaFile();
  d.cancel = cancel_;
  if (reportProgress && screens_.progress) {
    auto progress = screens_.progress;
    d.progress = [progress](std::int64_t received, std::int64_t total) {
      if (total <= 0) return;  // no usable fraction: the bar stays where it is
      // Both counts become double before the division: 50 of 200 bytes gives 0.25, where whole
      // numbers would give 0.
      const double fraction = static_cast<double>(received) / static_cast<double>(total);
      consolePrint("下载ota的包进度百分比-------" + std::to_string(fraction));
      progress(fraction);
    };
  }
  auto task = UpdateInstaller::download(std::move(d));
  co_await std::move(task);
}

Task<> AppUpdater::downloadAndInstallUpdate(std::string url) {
  const bool image = settings_.package == UpdatePackage::diskImage;
  const QString path = settings_.downloadDir + (image ? "/Vantorel.dmg" : "/Vantorel.tar.gz");
  consolePrint("ota下载的软件包路径：" + path.toStdString());
  std::optional<QuitToUpdate> ready;
  try {
    // url and path are copied, not moved, because the signature's address and file name are built
    // from them below.
    auto main = download(url, path, true);
    co_await std::move(main);
    if (!image) {
      // The detached signature sits beside the archive.
      auto sig = download(url + ".sig", path + ".sig", false);
      co_await std::move(sig);
    }
  } catch (const std::exception& e) {
    consolePrint(std::string("the update download failed: ") + e.what());
    if (screens_.closeTopDialog) screens_.closeTopDialog();
    client_.ui().toast("下载安装包失败");
    co_return;
  }
  try {
    if (image) {
      consolePrint("DMG路径: " + path.toStdString());
      auto attach = installer_.attachDiskImage(path);
      const QString mount = co_await std::move(attach);
      consolePrint("DMG挂载成功，路径: " + mount.toStdString());
      auto copy = installer_.copyAppFromImage(mount);
      ready = co_await std::move(copy);
      consolePrint("应用复制成功");
    } else {
      auto prepare = installer_.prepareArchive(path, path + ".sig");
      ready = co_await std::move(prepare);
    }
  } catch (const std::exception& e) {
    consolePrint(std::string("DMG安装失败: ") + e.what());
    co_return;
  }
  // ready is filled by whichever branch ran; a failure in either has already returned above.
  if (ready && screens_.showQuitToUpdateDialog) screens_.showQuitToUpdateDialog(*ready);
}

Task<> AppUpdater::onQuitToUpdateConfirmed(QuitToUpdate update) {
  if (settings_.package == UpdatePackage::diskImage) {
    auto replace = installer_.replaceInstalledApp(update.source, update.target, update.mount);
    co_await std::move(replace);
    consolePrint("DMG卸载成功");
  } else {
    installer_.swapInTree(update);
  }
  // Reached only when the replacement returned normally: an exception from it leaves the coroutine
  // first, and the app keeps running.
  if (screens_.exitApp) {
    auto exit = screens_.exitApp();
    co_await std::move(exit);
  }
}

}  // namespace vantorel::app::account
