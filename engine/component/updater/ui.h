#pragma once
// Keeps the external dashboard directory filled from a zip or tar.gz archive. Unpacking refuses
// any member that could land outside the scratch folder: "..", absolute names and links.

#include <memory>
#include <mutex>
#include <string>

#include "common/asio.h"
#include "common/error.h"

namespace vantorel::updater {

class UIUpdater {
 public:
  // externalUI resolved against home ("ui" in home when empty); name joined below it.
  UIUpdater(const std::string& externalUI, std::string url, const std::string& name);
  const std::string& Path() const { return path_; }
  // Downloads only when automatic download is on and the directory is empty; failures are logged.
  Task<void> AutoDownloadUI();
  // Downloads and installs unconditionally.
  Task<Result<void>> DownloadUI();

 private:
  Task<Result<void>> download();

  std::string url_;
  std::string path_;
  bool auto_ = false;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};
using UIUpdaterPtr = std::shared_ptr<UIUpdater>;

// The dashboard directory: externalUI resolved against home ("ui" in home when empty), with the
// sub-directory name joined below it.
std::string DashboardPath(const std::string& externalUI, const std::string& name);

// The process-wide instance (null before a configuration named one).
void SetUIUpdater(UIUpdaterPtr u);
UIUpdaterPtr CurrentUIUpdater();

// Unpacks a zip or gzip-compressed tar archive into dest (exposed for tests).
Result<void> Extract(std::string_view data, const std::string& dest);
// Moves the content of src (or of its single top-level folder) into dest.
Result<void> MoveDir(const std::string& src, const std::string& dest);

}  // namespace vantorel::updater
