/*
 * Fills the dashboard directory from a downloaded archive. UIUpdater::download fetches the archive
 * into memory, Extract unpacks it into a scratch folder, the old dashboard content is removed, and
 * MoveDir brings the new content over; the file work goes through RunBlocking. Unpacking comes
 * before the removal, so an archive that is refused leaves the current dashboard in place.
 * AutoDownloadUI adds the check for an empty directory, while DownloadUI goes straight to
 * download. The instance in use is shared through a pointer guarded by instanceMu.
 */
#include "component/updater/ui.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/context.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "component/http/http.h"
#include "constant/path.h"

namespace vantorel::updater {

namespace fs = std::filesystem;

namespace {

constexpr size_t kArchiveLimit = 256u << 20;

std::mutex instanceMu;
UIUpdaterPtr& instance() {
  static UIUpdaterPtr p;
  return p;
}

// The member's name is a plain relative path that stays below the destination.
bool safeMember(std::string_view name) {
  // A backslash is an ordinary character in a Linux file name, but some archives use it as a
  // separator, so such names are refused instead of being unpacked under an odd name.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  // Compares whole components: a..b passes, while a/../b is refused although it would stay inside.
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

// Reads errno, so it must run before close or another call can change it.
Error fileError(std::string_view op, const std::string& path) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Result<void> writeFile(archive* a, const std::string& target, unsigned mode) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Fail(Error::New(fmt::format("mkdir {}: {}", fs::path(target).parent_path().string(), ec.message())));
  // O_NOFOLLOW: a link planted earlier cannot redirect the write.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(fileError("open", target));
  const void* buf;
  size_t size;
  la_int64_t off;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &off);
    if (rc == ARCHIVE_EOF) break;
    // A warning counts as failure here, unlike at the member headers in Extract, because the
    // file's content may be incomplete.
    if (rc != ARCHIVE_OK) {
      ::close(fd);
      return Fail(Error::New(archive_error_string(a) ? archive_error_string(a) : "archive read error"));
    }
    // Blocks carry their own offset, as sparse files leave gaps; pwrite puts each block in place
    // and the gaps read as zeros. A short write counts as an error.
    if (::pwrite(fd, buf, size, off) != static_cast<ssize_t>(size)) {
      auto e = fileError("write", target);
      ::close(fd);
      return Fail(e);
    }
  }
  if (::close(fd) != 0) return Fail(fileError("close", target));
  return {};
}

}  // namespace

Result<void> Extract(std::string_view data, const std::string& dest) {
  // The type is taken from the first bytes, not from a name or header. A zip without members
  // starts with PK 05 06 instead and is refused as unknown.
  bool zip = data.size() > 3 && data.substr(0, 4) == std::string_view("PK\x03\x04", 4);
  bool tgz = !zip && data.size() > 3 && static_cast<unsigned char>(data[0]) == 0x1f &&
             static_cast<unsigned char>(data[1]) == 0x8b;
  log::Debugln("compression Type: %s", zip ? "zip" : tgz ? "tar.gz" : "unknown");
  if (!zip && !tgz) return Fail(Error::New("unknown or unsupported file type"));
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  // libarchive reads from data without copying it, so data must stay alive until the loop below
  // ends.
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Fail(Error::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive"));
  std::error_code ec;
  fs::create_directories(dest, ec);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return Fail(Error::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive read error"));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto target = (fs::path(dest) / name).string();
    // Links are refused outright: one could point a later member outside the folder.
    if (!safeMember(name) || archive_entry_hardlink(e) || archive_entry_filetype(e) == AE_IFLNK)
      return Fail(Error::New(fmt::format("invalid file path: {}", target)));
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return Fail(Error::New(fmt::format("mkdir {}: {}", target, ec.message())));
    } else if (type == AE_IFREG) {
      // Members of other types, such as devices and pipes, match neither branch and are skipped.
      if (auto r = writeFile(a.get(), target, archive_entry_perm(e)); !r) return r;
    }
  }
  return {};
}

Result<void> MoveDir(const std::string& src, const std::string& dest) {
  std::error_code ec;
  fs::path from = src;
  std::vector<fs::directory_entry> entries;
  // Listed in full first, since moving entries during the iteration would change the directory
  // being read.
  for (const auto& d : fs::directory_iterator(from, ec)) entries.push_back(d);
  if (ec) return Fail(Error::New(ec.message()));
  // With dist as the sole entry, dist/index.html lands as index.html. One level is peeled off;
  // with two or more top-level entries the names stay as they are.
  if (entries.size() == 1 && entries[0].is_directory() && !entries[0].is_symlink()) {
    log::Debugln("match the singleRoot: %s", entries[0].path().string());
    from = entries[0].path();
    entries.clear();
    for (const auto& d : fs::directory_iterator(from, ec)) entries.push_back(d);
    if (ec) return Fail(Error::New(ec.message()));
  }
  for (const auto& d : entries) {
    auto to = fs::path(dest) / d.path().filename();
    fs::rename(d.path(), to, ec);
    // rename cannot cross file systems, as when the dashboard is mounted elsewhere than the
    // scratch folder; copying and then removing the source takes its place.
    if (ec == std::errc::cross_device_link) {
      ec.clear();
      fs::copy(d.path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (!ec) fs::remove_all(d.path(), ec);
    }
    if (ec) return Fail(Error::New(fmt::format("rename {} {}: {}", d.path().string(), to.string(), ec.message())));
  }
  return {};
}

std::string DashboardPath(const std::string& externalUI, const std::string& name) {
  std::string path =
      constant::Path().Resolve(externalUI.empty() ? std::string_view("ui") : std::string_view(externalUI));
  if (!name.empty()) path = (fs::path(path) / name).string();
  return path;
}

UIUpdater::UIUpdater(const std::string& externalUI, std::string url, const std::string& name)
    : url_(std::move(url)), path_(DashboardPath(externalUI, name)), auto_(!externalUI.empty() || !name.empty()) {}

Task<Result<void>> UIUpdater::download() {
  if (busy_->exchange(true)) co_return Fail(Error::New("dashboard download is already running"));
  auto busy = busy_;
  struct Release {
    std::shared_ptr<std::atomic<bool>> b;
    ~Release() { b->store(false); }
  } release{busy};
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(90));
  auto url = url_;
  auto res = co_await http::HttpRequest(ctx, url, "GET");
  if (!res) {
    cancel();
    co_return Fail(Error::Wrap(fmt::format("can't download file: {}", res.error().Message()), {res.error()}));
  }
  auto body = co_await (*res)->Body->ReadAll(kArchiveLimit);
  (*res)->Body->Close();
  cancel();
  if (!body)
    co_return Fail(Error::Wrap(fmt::format("can't download file: {}", body.error().Message()), {body.error()}));
  auto data = std::move(*body);
  auto path = path_;
  auto install = [data = std::move(data), path]() -> Result<void> {
    auto scratch = constant::Path().Resolve("downloadUI.tmp");
    std::error_code ec;
    // Leftovers of an interrupted run would otherwise mix with the new content.
    fs::remove_all(scratch, ec);
    struct Clean {
      std::string p;
      ~Clean() {
        std::error_code e;
        fs::remove_all(p, e);
      }
    } clean{scratch};
    log::Debugln("extractedFolder: %s", scratch);
    if (auto r = Extract(data, scratch); !r)
      return Fail(Error::Wrap(fmt::format("can't extract compressed file: {}", r.error().Message()), {r.error()}));
    log::Debugln("cleanupFolder: %s", path);
    // A missing directory gives an end iterator, so the loop is skipped and the directory is
    // created below. An existing one stays itself and loses its content.
    for (const auto& d : fs::directory_iterator(path, ec)) {
      fs::remove_all(d.path(), ec);
      if (ec) return Fail(Error::New(fmt::format("cleanup exist file error: {}", ec.message())));
    }
    if (!fs::exists(path, ec)) {
      log::Infoln("dir %s does not exist, creating", path);
      fs::create_directories(path, ec);
      if (ec) log::Warnln("create dir %s error: %s", path, ec.message());
    }
    log::Debugln("moveFolder from %s to %s", scratch, path);
    if (auto r = MoveDir(scratch, path); !r)
      return Fail(Error::Wrap(fmt::format("move UI folder failed: {}", r.error().Message()), {r.error()}));
    return {};
  };
  co_return co_await RunBlocking(std::move(install));
}

Task<void> UIUpdater::AutoDownloadUI() {
  if (!auto_) co_return;
  std::error_code ec;
  // A directory that is missing or cannot be read compares equal to the end iterator, so it counts
  // as empty and the download goes ahead.
  if (fs::directory_iterator(path_, ec) != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  auto r = co_await download();
  if (!r) log::Errorln("Error downloading UI: %s", r.error());
}

Task<Result<void>> UIUpdater::DownloadUI() { co_return co_await download(); }

void SetUIUpdater(UIUpdaterPtr u) {
  std::lock_guard lk(instanceMu);
  instance() = std::move(u);
}

UIUpdaterPtr CurrentUIUpdater() {
  std::lock_guard lk(instanceMu);
  // The caller gets a reference of its own, so a later SetUIUpdater does not destroy an updater
  // still in use.
  return instance();
}

}  // namespace vantorel::updater
