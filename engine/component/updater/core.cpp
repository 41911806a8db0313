/*
 * Updates the engine program on disk: it reads the version the channel offers, downloads the
 * matching package and its signature, checks and unpacks them in memory, then swaps the file.
 * UpdateCore drives this in order, calling fetch for each download, then VerifyAndUnpack, then
 * ReplaceFile twice, once for the backup and once for the program. The file work goes through
 * RunBlocking. Settings are copied out under settingsMu early in a run, so a later change takes
 * effect with the next run. A failure before the second ReplaceFile leaves the installed program
 * as it was.
 */
#include "component/updater/core.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/context.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "component/http/http.h"
#include "constant/version.h"

namespace vantorel::updater {

namespace {

constexpr size_t kPackageLimit = 33554432;
// The unpacked program may not grow beyond this (a gzip bomb ends here).
constexpr size_t kProgramLimit = 512u << 20;

std::mutex settingsMu;
// Callers must hold settingsMu: construction of the static is thread-safe, but reading and
// assigning its fields is not.
CoreUpdateSettings& settings() {
  static CoreUpdateSettings s;
  return s;
}

Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and check the gzip trailer; a plain
  // zlib stream is refused.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(Error::New("gzip.NewReader(): init failed"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Tested before each growth of 64 KiB, so the output can pass the limit by less than one step.
    if (out.size() >= kProgramLimit) {
      inflateEnd(&z);
      return Fail(Error::New("io.Copy(): program too large"));
    }
    size_t at = out.size();
    out.resize(at + 65536);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    // Cuts off the unused tail: with 1000 left in avail_out, 64536 of the 65536 new bytes are
    // kept.
    out.resize(at + 65536 - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Fail(Error::New(fmt::format("io.Copy(): {}", z.msg ? z.msg : "bad gzip data")));
    }
    // The input is used up, the output still has room and no end marker came, so the package is
    // truncated. With a full output buffer the loop goes round again, since zlib may still hold
    // pending output.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return Fail(Error::New("io.Copy(): unexpected EOF"));
    }
  }
  inflateEnd(&z);
  return out;
}

bool decodeKey(std::string_view text, unsigned char (&key)[crypto_sign_PUBLICKEYBYTES]) {
  size_t n = 0;
  // Hexadecimal is tried at exactly 64 characters. Other text goes to Base64, where 32 bytes take
  // 44 characters with padding, and a result of another length is refused.
  if (text.size() == 2 * crypto_sign_PUBLICKEYBYTES &&
      sodium_hex2bin(key, sizeof key, text.data(), text.size(), nullptr, &n, nullptr) == 0 && n == sizeof key)
    return true;
  return sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &n, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         n == sizeof key;
}

std::string arch() {
#if defined(__x86_64__)
  return "amd64-v1";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Task<Result<std::string>> fetch(const std::string& url, Clock::duration timeout, size_t limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto res = co_await http::HttpRequest(ctx, url, "GET");
  if (!res) {
    cancel();
    co_return Fail(res.error());
  }
  auto body = co_await (*res)->Body->ReadAll(limit);
  (*res)->Body->Close();
  cancel();
  if (!body) co_return Fail(body.error());
  if ((*res)->StatusCode != 200) co_return Fail(Error::New(fmt::format("unexpected status {}", (*res)->Status)));
  co_return std::move(*body);
}

Error wrap(std::string_view what, const Error& e) { return Error::Wrap(fmt::format("{}: {}", what, e.Message()), {e}); }

}  // namespace

void SetCoreUpdateSettings(CoreUpdateSettings s) {
  std::lock_guard lk(settingsMu);
  settings() = std::move(s);
}

CoreUpdateSettings GetCoreUpdateSettings() {
  std::lock_guard lk(settingsMu);
  return settings();
}

Result<std::string> VerifyAndUnpack(std::string_view package, std::string_view signature, std::string_view publicKey) {
  if (sodium_init() < 0) return Fail(Error::New("signature check unavailable"));
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  if (publicKey.empty()) return Fail(Error::New("no public key configured for core updates"));
  if (!decodeKey(publicKey, key)) return Fail(Error::New("the core update public key is not a valid Ed25519 key"));
  // The length is tested first, because the verify call takes a bare pointer and reads 64 bytes.
  // The signature covers the compressed bytes, and checking it before gunzip keeps unsigned data
  // away from the decompressor.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(package.data()), package.size(), key) != 0)
    return Fail(Error::New("package signature does not verify"));
  auto program = gunzip(package);
  if (!program) return Fail(wrap(".gz unpack failed", program.error()));
  return program;
}

Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  namespace fs = std::filesystem;
  auto dir = fs::path(path).parent_path();
  // The temporary file lies in the target's directory so that the rename stays within one file
  // system and swaps the name atomically: readers see the old file or the new one.
  std::string tmpl = (dir / ".kelm-update-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(fmt::format("os.OpenFile({}): {}", tmpl, std::strerror(errno))));
  auto fail = [&](std::string_view op) {
    // Built before close and unlink, which may overwrite errno.
    auto e = Error::New(fmt::format("{}: {}", op, std::strerror(errno)));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(e);
  };
  for (size_t off = 0; off < data.size();) {
    auto n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("io.Copy()");
    }
    off += static_cast<size_t>(n);
  }
  // Never a set-user-ID, set-group-ID or sticky program from a download.
  if (::fchmod(fd, mode & 0777) != 0) return fail("chmod");
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // had not reached the disk.
  if (::fsync(fd) != 0) return fail("fsync");
  // On Linux the descriptor is gone even when close fails, so this path does not use fail, which
  // would close it a second time.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(Error::New(fmt::format("close: {}", std::strerror(errno))));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    auto e = Error::New(fmt::format("rename {}: {}", path, std::strerror(errno)));
    ::unlink(tmpl.c_str());
    return Fail(e);
  }
  return {};
}

Task<Result<void>> UpdateCore(std::string exePath, std::string channel, bool force) {
  // One update at a time: a second request while one runs is refused rather than queued.
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) co_return Fail(Error::New("core update is already running"));
  // Declared after the exchange succeeded: a refused call leaves before this point and so cannot
  // clear the flag of the run in progress.
  struct Release {
    ~Release() { busy.store(false); }
  } release;
  struct stat st {};
  if (::stat(exePath.c_str(), &st) != 0)
    co_return Fail(Error::New(fmt::format("check currentExePath \"{}\": {}", exePath, std::strerror(errno))));
  auto cfg = GetCoreUpdateSettings();
  for (auto& ch : channel) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view version = constant::EngineVersion;
  // A channel other than alpha or release follows the running version: with an empty channel,
  // alpha-1 stays on alpha and 1.2.0 gets the release path.
  bool alpha = channel == "alpha" || (channel != "release" && version.starts_with("alpha"));
  std::string dir =
      alpha ? "/Norvane/kestrovan/releases/download/Prerelease-Alpha/" : "/Norvane/kestrovan/releases/latest/download/";
  if (cfg.BaseURL.empty()) co_return Fail(Error::New("core update source is not configured"));
  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto versionURL = base + dir + "version.txt";
  auto latest = co_await fetch(versionURL, std::chrono::seconds(5), 4096);
  if (!latest) co_return Fail(wrap("get latest version", latest.error()));
  while (!latest->empty() && latest->back() == '\n') latest->pop_back();
  log::Infoln("current version %s, latest version %s", version, *latest);
  if (*latest == version && !force)
    co_return Fail(Error::New(fmt::format("update error: already using latest version {}", version)));

  // The lambda borrows base, dir, latest, cfg and st by reference, which holds because it is
  // awaited below while this coroutine's frame is alive.
  auto run = [&]() -> Task<Result<void>> {
    auto exeName = "kestrovan-linux-" + arch();
    auto packageURL = base + dir + exeName + "-" + *latest + ".gz";
    log::Infoln("updater: updating using url: %s", packageURL);
    auto package = co_await fetch(packageURL, std::chrono::seconds(90), kPackageLimit - 1);
    if (!package) co_return Fail(wrap("downloading", package.error()));
    auto sigURL = packageURL + ".sig";
    auto signature = co_await fetch(sigURL, std::chrono::seconds(30), 1024);
    if (!signature) co_return Fail(wrap("downloading", signature.error()));
    auto program = VerifyAndUnpack(*package, *signature, cfg.PublicKey);
    if (!program) co_return Fail(wrap("unpacking", program.error()));
    auto path = exePath;
    auto prog = std::move(*program);
    unsigned mode = st.st_mode;
    auto install = [path, prog, mode]() -> Result<void> {
      namespace fs = std::filesystem;
      auto backupDir = fs::path(path).parent_path() / "kelm-backup";
      std::error_code ec;
      fs::create_directory(backupDir, ec);
      auto backup = (backupDir / fs::path(path).filename()).string();
      log::Infoln("updater: backing up current ExecFile:%s to %s", path, backup);
      std::ifstream in(path, std::ios::binary);
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return Fail(Error::New(fmt::format("backuping: os.Open({}): read failed", path)));
      if (auto r = ReplaceFile(backup, old, mode); !r) return Fail(wrap("backuping", r.error()));
      // Reached after the backup succeeded. The rename gives the path a new inode, so a process
      // still running the old program keeps the old one.
      if (auto r = ReplaceFile(path, prog, mode); !r) return Fail(wrap("replacing", r.error()));
      log::Infoln("updater: copy: %s to %s", "update", path);
      return {};
    };
    co_return co_await RunBlocking(std::move(install));
  };
  auto r = co_await run();
  if (!r) {
    log::Errorln("updater: failed: %s", r.error());
  } else {
    log::Infoln("updater: finished");
  }
  co_return r;
}

}  // namespace vantorel::updater
