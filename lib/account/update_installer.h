#pragma once
// Installing a downloaded update, behind one class for both platforms.
//
// macOS: the disk image is attached with hdiutil, the bundle in it must pass the code-signature
// check with the running app's designated requirement, and is copied with `cp -R -p` next to the
// installed bundle; only a complete, verified copy replaces it (two renames), so a failed copy
// leaves the installed app as it was. Then the image is detached.
//
// Linux: the download is a gzip tar archive of the installed tree with a detached signature; the
// signature is checked against the public key of the settings (no key: nothing installs), the
// archive unpacked beside the installation (members checked: no "..", absolute paths, devices or
// links leading out), the program looked for in it, and the tree swapped in by renames.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "control/shell.h"
#include "net/http_transport.h"
#include "runtime/async.h"

namespace vantorel::app::account {

struct UpdateSettings {
  // macOS
  QString applicationsDir = QStringLiteral("/Applications");
  QString hdiutil = QStringLiteral("hdiutil");
  QString codesign = QStringLiteral("codesign");
  QString cp = QStringLiteral("cp");
  QString volumesDir = QStringLiteral("/Volumes");  // where hdiutil mounts images
  // The running bundle, whose designated requirement a new bundle must meet.
  QString runningBundle = QStringLiteral("/Applications/Vantorel.app");
  // Linux
  QString installDir;     // the installed tree
  QString programInTree;  // the program's path inside the tree, looked for in an unpacked one
  // PEM public key of the archive signatures (SubjectPublicKeyInfo); empty: no update installs.
  std::string publicKeyPem;
};

// What the quit-to-update dialog acts on.
struct QuitToUpdate {
  QString source;
  QString target;
  QString mount;  // macOS: the image to detach; Linux: empty
};

class UpdateInstaller {
 public:
  static constexpr const char* kBundleName = "Vantorel.app";

  UpdateInstaller(UpdateSettings settings, AccountUi& ui) : settings_(std::move(settings)), ui_(ui) {}
  const UpdateSettings& settings() const { return settings_; }

  // Whether a request to url may carry the account token: only to the API base's own origin
  // (scheme, host and port).
  static bool sameOrigin(const std::string& url, const std::string& apiBase);
  struct Download {
    std::string url;                    // https only
    QString path;                       // written beside it first, renamed when complete
    std::optional<std::string> bearer;  // sent only when url has the API base's origin
    std::string apiBase;
    std::string extraCaFile;
    // After each piece; total -1 when not known.
    std::function<void(std::int64_t received, std::int64_t total)> progress;
    std::optional<net::HttpCancel> cancel;
  };
  static Task<> download(Download d, net::HttpTransport& transport = net::HttpTransport::instance());

  // macOS steps.
  Task<QString> attachDiskImage(QString image);
  Task<> detachDiskImage(QString mount);
  // The bundle of the image when it is there and passes the signature check (else the toast
  // UP02), with the installed bundle to replace; nothing when the app is not installed where
  // expected.
  Task<std::optional<QuitToUpdate>> copyAppFromImage(QString mount);
  // Copies source beside target, swaps it in, detaches mount. UP03 (permission) or UP04 (copy)
  // toasts and a failure leave target as it was.
  Task<> replaceInstalledApp(QString source, QString target, QString mount);

  // Linux steps. Checks the signature (toast UP02 and nothing else when it fails or no key is
  // set) and unpacks the archive beside the installation (toast UP04 when that fails); the
  // unpacked tree to swap in.
  Task<std::optional<QuitToUpdate>> prepareArchive(QString archive, QString signature);
  // Renames the installation away, the unpacked tree in, then removes the old one; put back
  // when the second rename fails (toast UP03 or UP04 and a failure).
  void swapInTree(const QuitToUpdate& update);

  // The parts of prepareArchive, each failing with AppError or FormatError.
  static void verifySignature(const QString& file, const QString& signatureFile, const std::string& publicKeyPem);
  static void unpackArchive(const QString& archive, const QString& into);

 private:
  Task<bool> bundleTrusted(QString bundle);
  [[noreturn]] void failWith(const char* code, const std::string& error);

  UpdateSettings settings_;
  AccountUi& ui_;
};

}  // namespace vantorel::app::account
