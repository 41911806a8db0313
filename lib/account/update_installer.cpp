/*
 * Fetches an update over https, checks its signature and puts it in place of the installed
 * program. On macOS a disk image is attached, the bundle in it is checked, and the copying waits
 * for a later call; on Linux an archive is verified and then unpacked next to the installation.
 * Both ways hand over a QuitToUpdate with source and target, and both end in swapInTree, which
 * works by renaming. The new tree is therefore always staged beside the old one, where a rename
 * does not cross file systems. Failures in these last steps show a toast with a code.
 */
#include "account/update_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include "account/update_parse.h"
#include "model/error_codes.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/shared_library.h"
#include "runtime/worker.h"
#include "system/run_program.h"

namespace vantorel::app::account {
namespace fs = std::filesystem;

namespace {

// libarchive, opened at the first update rather than at every start: the app's start and its
// running never need it, nor the libraries it brings.
constexpr const char* kArchiveLibrary = "libarchive.so.13";
// The one list of libarchive functions in use. It is expanded twice, to declare the pointers and
// to bind them, so a further function needs just a line here.
#define VANTOREL_ARCHIVE_EXPORTS(X)   \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_write_disk_new)           \
  X(archive_write_free)               \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_write_disk_set_options)   \
  X(archive_read_open_filename)       \
  X(archive_error_string)             \
  X(archive_read_next_header)         \
  X(archive_entry_pathname)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_filetype)           \
  X(archive_entry_symlink)            \
  X(archive_entry_set_pathname)       \
  X(archive_entry_set_hardlink)       \
  X(archive_write_header)             \
  X(archive_read_data_block)          \
  X(archive_write_data_block)         \
  X(archive_write_finish_entry)       \
  X(archive_write_close)

struct ArchiveExports {
// The type comes from the library's header, so calls are checked as usual. decltype does not
// evaluate its operand, so no link to the library arises.
#define VANTOREL_ARCHIVE_POINTER(f) decltype(&::f) f = nullptr;
  VANTOREL_ARCHIVE_EXPORTS(VANTOREL_ARCHIVE_POINTER)
#undef VANTOREL_ARCHIVE_POINTER
};

// Fails with AppError when the library or one of its exports is missing (and tries again next time).
const ArchiveExports& archiveExports() {
  // Set up once, even when several threads arrive together. An exception leaves the static unset,
  // which is why the next call tries again.
  static const ArchiveExports exports = [] {
    // Static as well, so the library stays loaded as long as the pointers taken from it.
    static SharedLibrary lib(kArchiveLibrary, "the archive library");
    ArchiveExports e;
#define VANTOREL_ARCHIVE_BIND(f) lib.bindTo(e.f, #f);
    VANTOREL_ARCHIVE_EXPORTS(VANTOREL_ARCHIVE_BIND)
#undef VANTOREL_ARCHIVE_BIND
    return e;
  }();
  return exports;
}

std::string text(const QString& s) { return s.toStdString(); }

// A hidden name in the same parent folder, which keeps later renames within one file system. For
// /opt/app and "old" it is /opt/.app.old- and a random number in base 36, so the remains of an
// earlier run do not collide with it.
QString sibling(const QString& path, const char* what) {
  const QFileInfo info(path);
  return info.absolutePath() + "/." + info.fileName() + "." + what + "-" +
         QString::number(QRandomGenerator::global()->generate64(), 36);
}

// The errors that mean the user may not write there; they get a code of their own, UP03.
bool permissionDenied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Used while cleaning up, so a failure is printed and not thrown, which would hide the error that
// led here. A path that does not exist is no error.
void removeTree(const QString& path) {
  std::error_code ec;
  fs::remove_all(fs::path(path.toStdString()), ec);
  if (ec) consolePrint("update: " + text(path) + " was not removed: " + ec.message());
}

}  // namespace

// Decides whether the account's token may go along with a download: scheme, host and port must all
// agree.
bool UpdateInstaller::sameOrigin(const std::string& url, const std::string& apiBase) {
  const QUrl a(QString::fromStdString(url)), b(QString::fromStdString(apiBase));
  if (!a.isValid() || !b.isValid() || a.host().isEmpty()) return false;
  return a.scheme() == b.scheme() && a.host().toLower() == b.host().toLower() &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

Task<> UpdateInstaller::download(Download d, net::HttpTransport& transport) {
  const std::string url = d.url;
  const QString path = d.path;
  // Checked before the file is opened, so a refused address leaves nothing on disk.
  if (QUrl(QString::fromStdString(url)).scheme() != "https")
    throw ArgumentError("an update is downloaded over https only");
  // The body goes to a side file, and the final name appears only after a complete download.
  const QString part = path + ".part";
  // Shared with the body sink, which keeps the file alive as long as the sink exists.
  auto file = std::make_shared<QFile>(part);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw AppError("the update cannot be written to " + text(part) + ": " + text(file->errorString()));
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "VantorelApp/1.0.0"}};
  // An update on another host is fetched without the token.
  if (d.bearer && sameOrigin(url, d.apiBase)) request.headers.push_back({"Authorization", "Bearer " + *d.bearer});
  net::HttpOptions options;
  options.connectTimeout = std::chrono::milliseconds(10000);
  options.receiveTimeout = std::chrono::milliseconds(30000);
  // No redirects: the transport would follow one to plain http, and the update is https only.
  options.followRedirects = false;
  options.cancel = std::move(d.cancel);
  options.extraCaFile = d.extraCaFile;
  options.bodySink = [file](std::string_view piece) {
    // False on a short write, such as on a full disk.
    return file->write(piece.data(), static_cast<qint64>(piece.size())) == static_cast<qint64>(piece.size());
  };
  if (auto progress = d.progress)
    options.onProgress = [progress](const net::HttpProgress& p) { progress(p.received, p.receiveTotal); };
  std::optional<net::HttpResponse> reply;
  // Errors are collected instead of thrown at once, so that the file is closed and the side file
  // removed in one place whatever went wrong.
  std::exception_ptr failure;
  try {
    auto task = transport.send(std::move(request), std::move(options));
    reply = co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // Buffered bytes may fail to reach the disk only now, so the result is kept and judged below.
  const bool flushed = file->flush();
  file->close();
  // By now the body of an error answer is in the side file too; this keeps it from being taken for
  // an update.
  if (!failure && (reply->status < 200 || reply->status >= 300))
    failure = std::make_exception_ptr(AppError("the update download answered status " + std::to_string(reply->status)));
  if (!failure && !flushed) failure = std::make_exception_ptr(AppError("the update could not be written"));
  if (!failure) {
    std::error_code ec;
    // On POSIX systems this replaces an older download of the same name in one step.
    fs::rename(fs::path(part.toStdString()), fs::path(path.toStdString()), ec);
    if (ec) failure = std::make_exception_ptr(AppError("the update could not be stored: " + ec.message()));
  }
  if (failure) {
    QFile::remove(part);
    std::rethrow_exception(failure);
  }
}

// ---- macOS ----

Task<QString> UpdateInstaller::attachDiskImage(QString image) {
  auto run = system::runProgram(settings_.hdiutil, {"attach", image, "-nobrowse"});
  system::RunResult r = co_await std::move(run);
  if (r.exitCode != 0) throw AppError("挂载DMG失败: exit status " + std::to_string(r.exitCode) + " " + r.output);
  consolePrint("挂载DMG result length======" + std::to_string(system::outputLines(r.output).size()));
  consolePrint("挂载DMG成功！--------" + r.output);
  // The mount point is picked from the tool's text output by its prefix, the volumes folder with a
  // closing slash, and then checked to be a real folder.
  const std::string mount = mountPointFromHdiutil(r.output, text(settings_.volumesDir) + "/");
  if (mount.empty()) throw AppError("无法解析挂载路径");
  if (!QFileInfo(QString::fromStdString(mount)).isDir()) throw AppError("解析的挂载路径不存在: " + mount);
  consolePrint("挂载DMG成功！盘符：--------" + mount);
  co_return QString::fromStdString(mount);
}

Task<> UpdateInstaller::detachDiskImage(QString mount) {
  auto run = system::runProgram(settings_.hdiutil, {"detach", mount, "-quiet"});
  system::RunResult r = co_await std::move(run);
  if (r.exitCode != 0) throw AppError("卸载DMG失败: exit status " + std::to_string(r.exitCode) + " " + r.output);
}

Task<bool> UpdateInstaller::bundleTrusted(QString bundle) {
  // The running app's designated requirement (identifier and signing team) is what a new
  // bundle must satisfy, besides a valid signature.
  auto req = system::runProgram(settings_.codesign, {"-d", "-r-", settings_.runningBundle});
  system::RunResult r = co_await std::move(req);
  QString requirement;
  for (const QString& line : system::outputLines(r.output)) {
    // 14 is the length of "designated => ".
    if (line.startsWith("designated => ")) requirement = line.mid(14).trimmed();
  }
  // Without a known requirement there is nothing to compare the new bundle with, so the answer is
  // no.
  if (r.exitCode != 0 || requirement.isEmpty()) {
    consolePrint("update: the running app's signing requirement is not known; the new bundle is refused");
    co_return false;
  }
  // --deep takes in nested code. The equals sign after -R marks the requirement as text and not as
  // the name of a file.
  auto verify =
      system::runProgramLogged(settings_.codesign, {"--verify", "--deep", "--strict", "-R=" + requirement, bundle});
  system::RunResult v = co_await std::move(verify);
  co_return v.exitCode == 0;
}

Task<std::optional<QuitToUpdate>> UpdateInstaller::copyAppFromImage(QString mount) {
  const QString source = mount + "/" + kBundleName;
  QDir().mkpath(settings_.applicationsDir);
  bool trusted = QFileInfo(source).isDir();
  if (trusted) {
    auto check = bundleTrusted(source);
    trusted = co_await std::move(check);
  }
  // A missing bundle and a failed check end alike, with UP02 and no result.
  if (!trusted) {
    ui_.toast(withCode("更新失败：", "UP02"));
    co_return std::nullopt;
  }
  const QString target = settings_.applicationsDir + "/" + kBundleName;
  // There must be an installed app to replace; without one the update ends here with no toast.
  if (!QFileInfo::exists(target)) {
    consolePrint("应用程序里没有Vantorel");
    co_return std::nullopt;
  }
  // Nothing has been copied yet, and the image must stay attached, because source lies on it.
  // replaceInstalledApp takes these three values.
  co_return QuitToUpdate{source, target, mount};
}

// Does not return: it shows the toast and throws. Callers rely on that and have no return after
// it.
void UpdateInstaller::failWith(const char* code, const std::string& error) {
  ui_.toast(withCode("更新失败：", code));
  throw AppError("复制失败：" + error);
}

Task<> UpdateInstaller::replaceInstalledApp(QString source, QString target, QString mount) {
  const QString staged = sibling(target, "update");
  consolePrint("开始复制.app：" + text(source) + " -> " + text(staged));
  // -R copies the whole bundle and -p keeps its modes and times.
  auto copy = system::runProgramLogged(settings_.cp, {"-R", "-p", source, staged});
  system::RunResult r = co_await std::move(copy);
  bool ok = r.exitCode == 0 && QFileInfo(staged).isDir();
  if (ok) {
    // Checked again because this copy, and not the bundle on the image, is what gets installed.
    auto check = bundleTrusted(staged);
    ok = co_await std::move(check);
  }
  if (!ok) {
    removeTree(staged);
    failWith("UP04", "cp ended with status " + std::to_string(r.exitCode));
  }
  // Throws when the swap fails, so the lines below run only with the new app in place.
  swapInTree(QuitToUpdate{staged, target, mount});
  consolePrint("目标文件已存在，删除成功！！");
  if (!mount.isEmpty()) {
    auto detach = detachDiskImage(mount);
    co_await std::move(detach);
  }
}

// ---- Linux ----

void UpdateInstaller::verifySignature(const QString& file, const QString& signatureFile,
                                      const std::string& publicKeyPem) {
  // A build without a key refuses updates instead of skipping the check.
  if (publicKeyPem.empty()) throw AppError("no update signature key is set");
  // The BIO reads the string in place without copying it, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) throw FormatError("the update signature key does not read");
  QFile sig(signatureFile);
  if (!sig.open(QIODevice::ReadOnly)) throw AppError("the update signature does not read");
  // A bare signature is small; the limit keeps a wrong, huge file out of memory.
  const QByteArray signature = sig.read(16 * 1024);
  QFile data(file);
  if (!data.open(QIODevice::ReadOnly)) throw AppError("the update does not read");
  const qint64 size = data.size();
  // Mapped and not read, so a large archive does not fill the heap. An empty file cannot be
  // mapped, so it gets a valid pointer with length 0.
  const uchar* bytes = size > 0 ? data.map(0, size) : reinterpret_cast<const uchar*>("");
  if (!bytes) throw AppError("the update does not read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 and Ed448 sign the message itself; RSA and EC keys a SHA-256 digest of it.
  const int id = EVP_PKEY_get_id(key.get());
  const EVP_MD* md = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  // Compared with 1 because OpenSSL also reports errors as negative numbers, which would count as
  // true.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                   static_cast<size_t>(signature.size()), bytes, static_cast<size_t>(size)) == 1;
  // OpenSSL keeps errors in a queue for each thread; what is left there could be taken for the
  // failure of a later call.
  ERR_clear_error();
  if (!ok) throw FormatError("the update's signature does not verify");
}

// Streams the archive into the folder, member by member, and stops at the first refusal. What was
// written until then stays, and prepareArchive removes it.
void UpdateInstaller::unpackArchive(const QString& archive, const QString& into) {
  const ArchiveExports& la = archiveExports();
  using Reader = std::unique_ptr<struct archive, decltype(la.archive_read_free)>;
  using Writer = std::unique_ptr<struct archive, decltype(la.archive_write_free)>;
  Reader in(la.archive_read_new(), la.archive_read_free);
  Writer out(la.archive_write_disk_new(), la.archive_write_free);
  if (!in || !out) throw std::bad_alloc();
  // Only gzip and tar are enabled, so other formats fail to open or read.
  la.archive_read_support_filter_gzip(in.get());
  la.archive_read_support_format_tar(in.get());
  // libarchive's own guards as a second line behind the member check.
  // (Absolute paths are refused by the member check; the paths written are the folder's own.)
  la.archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const QByteArray path = QFile::encodeName(archive);
  if (la.archive_read_open_filename(in.get(), path.constData(), 64 * 1024) != ARCHIVE_OK)
    throw FormatError(std::string("the update archive does not open: ") + la.archive_error_string(in.get()));
  // Without links of its own in its path, which the symbolic-link guard would refuse.
  const QString canonical = QFileInfo(into).canonicalFilePath();
  if (canonical.isEmpty()) throw AppError("the unpack folder " + text(into) + " does not exist");
  const std::string root = QFile::encodeName(canonical).toStdString();
  archive_entry* entry = nullptr;
  int members = 0;
  while (true) {
    const int rc = la.archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A mere warning from the library also ends the unpacking.
    if (rc != ARCHIVE_OK)
      throw FormatError(std::string("the update archive does not read: ") + la.archive_error_string(in.get()));
    const char* name = la.archive_entry_pathname(entry);
    ArchiveMemberType type = ArchiveMemberType::Other;
    const char* link = nullptr;
    // Asked first, because a hard link is marked by its target and not by its file type.
    if (la.archive_entry_hardlink(entry)) {
      type = ArchiveMemberType::HardLink;
      link = la.archive_entry_hardlink(entry);
    } else {
      switch (la.archive_entry_filetype(entry)) {
        case AE_IFREG: type = ArchiveMemberType::File; break;
        case AE_IFDIR: type = ArchiveMemberType::Directory; break;
        case AE_IFLNK:
          type = ArchiveMemberType::SymbolicLink;
          link = la.archive_entry_symlink(entry);
          break;
        // Devices, pipes and the like stay Other and go to the member check as such.
        default: break;
      }
    }
    const MemberCheck check = checkArchiveMember(name ? name : "", type, link ? link : "");
    if (!check.refusal.empty())
      throw FormatError("the update archive holds " + check.refusal + ": " + std::string(name ? name : ""));
    if (check.path.empty()) continue;  // the folder itself
    // Built from the path the check returned and not from the raw name.
    const std::string full = root + "/" + check.path;
    la.archive_entry_set_pathname(entry, full.c_str());
    if (type == ArchiveMemberType::HardLink) {
      // A hard link names another member from the archive's root, so its target needs the same
      // check and the same move under the folder. A symbolic link's target is written as it
      // stands.
      const MemberCheck target = checkArchiveMember(link, ArchiveMemberType::File);
      la.archive_entry_set_hardlink(entry, (root + "/" + target.path).c_str());
    }
    if (la.archive_write_header(out.get(), entry) != ARCHIVE_OK)
      throw AppError(std::string("the update does not unpack: ") + la.archive_error_string(out.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int r = la.archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK)
        throw FormatError(std::string("the update archive does not read: ") + la.archive_error_string(in.get()));
      if (la.archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        throw AppError(std::string("the update does not unpack: ") + la.archive_error_string(out.get()));
    }
    if (la.archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      throw AppError(std::string("the update does not unpack: ") + la.archive_error_string(out.get()));
    ++members;
  }
  // The library sets folder times and modes at the close, so an error here still means an
  // incomplete tree.
  if (la.archive_write_close(out.get()) != ARCHIVE_OK)
    throw AppError(std::string("the update does not unpack: ") + la.archive_error_string(out.get()));
  // The archive's own top folder is not counted, so an archive holding nothing else is refused
  // too.
  if (members == 0) throw FormatError("the update archive is empty");
}

Task<std::optional<QuitToUpdate>> UpdateInstaller::prepareArchive(QString archive, QString signature) {
  try {
    // Comes before anything is unpacked, so the archive reader sees only input whose signature
    // verified.
    verifySignature(archive, signature, settings_.publicKeyPem);
  } catch (const std::exception& e) {
    consolePrint(std::string("update refused: ") + e.what());
    ui_.toast(withCode("更新失败：", "UP02"));
    co_return std::nullopt;
  }
  // Beside the installation, ready for the renames in swapInTree.
  const QString staged = sibling(settings_.installDir, "update");
  try {
    if (settings_.installDir.isEmpty() || !QFileInfo(settings_.installDir).isDir())
      throw AppError("the installation folder is not known");
    if (!QDir().mkpath(staged)) throw AppError("the folder " + text(staged) + " cannot be made");
    // Unpacking a large tree takes a while: a worker thread does it, off the UI thread.
    auto work = runOnWorker([archive, staged]() {
      unpackArchive(archive, staged);
      return true;
    });
    co_await std::move(work);
    // An empty setting skips this check. Otherwise a tree without its executable program is
    // refused while the old installation is still in place.
    if (!settings_.programInTree.isEmpty() && !QFileInfo(staged + "/" + settings_.programInTree).isExecutable())
      throw AppError("the update holds no program " + text(settings_.programInTree));
  } catch (const std::exception& e) {
    consolePrint(std::string("update: the new tree was not made: ") + e.what());
    // Takes away a half-unpacked tree; harmless if the folder was never made.
    removeTree(staged);
    ui_.toast(withCode("更新失败：", "UP04"));
    co_return std::nullopt;
  }
  // The installation is untouched so far; the swap is a separate step. The empty mount says that
  // there is no image to detach.
  co_return QuitToUpdate{staged, settings_.installDir, {}};
}

// Moves the old tree aside, the new one in, and then deletes the old. Two renames keep the time
// without an installation short, and until the last step the old tree can return.
void UpdateInstaller::swapInTree(const QuitToUpdate& update) {
  const fs::path target(update.target.toStdString()), source(update.source.toStdString());
  const fs::path old(sibling(update.target, "old").toStdString());
  std::error_code ec;
  fs::rename(target, old, ec);
  if (ec) {
    // Nothing has moved yet, so dropping the staged tree restores the former state.
    removeTree(update.source);
    failWith(permissionDenied(ec) ? "UP03" : "UP04", ec.message());
  }
  fs::rename(source, target, ec);
  if (ec) {
    // A code of its own, so that ec still holds the first error for the toast.
    std::error_code back;
    fs::rename(old, target, back);  // the old installation returns
    if (back) consolePrint("update: the old installation could not be put back: " + back.message());
    removeTree(update.source);
    failWith(permissionDenied(ec) ? "UP03" : "UP04", ec.message());
  }
  // The update already stands; if old files cannot be removed, that is printed and the swap still
  // counts as done.
  removeTree(QString::fromStdString(old.string()));
}

}  // namespace vantorel::app::account
