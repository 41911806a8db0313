// The core and dashboard updaters: signature checks, safe replacement, archive members that try
// to leave their folder. Packages are served by a local python3 HTTP server.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/runtime.h"
#include "component/updater/core.h"
#include "component/updater/ui.h"
#include "constant/version.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace vantorel::updater {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;
using testing::TempDir;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string gzipOf(const TempDir& dir, const std::string& content) {
  auto p = dir.Write("payload", content);
  RunShell("gzip -nf " + p);
  return readFile(p + ".gz");
}

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string Hex() const {
    char out[2 * sizeof pk + 1];
    sodium_bin2hex(out, sizeof out, pk, sizeof pk);
    return out;
  }
  std::string Sign(const std::string& data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
};

TEST(CoreUpdate, OnlySignedPackagesUnpack) {
  TempDir dir;
  Keys keys, other;
  auto package = gzipOf(dir, "#!/bin/sh\necho new\n");
  auto sig = keys.Sign(package);
  auto ok = VerifyAndUnpack(package, sig, keys.Hex());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "#!/bin/sh\necho new\n");
  auto tampered = package;
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    std::string pkg, sig, key, error;
  } cases[] = {
      {tampered, sig, keys.Hex(), "package signature does not verify"},
      {package, other.Sign(package), keys.Hex(), "package signature does not verify"},
      {package, sig.substr(1), keys.Hex(), "package signature does not verify"},
      {package, sig, "", "no public key configured for core updates"},
      {package, sig, "abcd", "the core update public key is not a valid Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = VerifyAndUnpack(c.pkg, c.sig, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

Result<void> runUpdate(const std::string& exe, bool force) {
  std::promise<Result<void>> done;
  Spawn(Runtime::Default().Next(), [&]() -> Task<void> {
    auto r = co_await UpdateCore(exe, "release", force);
    done.set_value(r);
  });
  return done.get_future().get();
}

TEST(CoreUpdate, ReplacesTheProgramOnlyWithAVerifiedBuild) {
  TempDir site, bin;
  Keys keys;
  auto port = testing::FreePort();
  testing::Process server({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                           "--directory", site.Path()},
                          site.Path() + "/server.log");
  ASSERT_TRUE(testing::WaitForPort(port, &server));
  auto rel = std::string("Norvane/kestrovan/releases/latest/download/");
  fs::create_directories(site.Path() + "/" + rel);
  site.Write(rel + "version.txt", "9.9.9\n");
  auto package = gzipOf(bin, "new program");
  auto name = rel + "kestrovan-linux-amd64-v1-9.9.9.gz";
#if !defined(__x86_64__)
  GTEST_SKIP() << "package names here are for x86-64";
#endif
  site.Write(name, package);
  auto exe = bin.Write("core", "old program");
  ASSERT_EQ(::chmod(exe.c_str(), 04755), 0);
  SetCoreUpdateSettings({"http://127.0.0.1:" + std::to_string(port), keys.Hex()});

  // A signature by another key: refused, the program untouched.
  Keys other;
  site.Write(name + ".sig", other.Sign(package));
  auto r = runUpdate(exe, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("package signature does not verify"), std::string::npos) << r.error().Message();
  EXPECT_EQ(readFile(exe), "old program");

  site.Write(name + ".sig", keys.Sign(package));
  r = runUpdate(exe, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readFile(exe), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-user-ID bit from a download
  EXPECT_EQ(readFile(bin.Path() + "/kelm-backup/core"), "old program");

  // Already the newest: refused unless forced.
  site.Write(rel + "version.txt", std::string(constant::EngineVersion) + "\n");
  r = runUpdate(exe, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update error: already using latest version " + std::string(constant::EngineVersion));
  SetCoreUpdateSettings({});
}

// Builds an archive with python3's zipfile or tarfile: members given as (name, content, kind).
std::string archive(const TempDir& dir, const std::string& kind, const std::string& members) {
  auto script = dir.Write("mk.py", R"PY(
import io, sys, tarfile, zipfile
kind, out = sys.argv[1], sys.argv[2]
members = eval(sys.argv[3])
if kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for name, data, t in members:
            if t == "link":
                info = zipfile.ZipInfo(name); info.external_attr = 0o120777 << 16
                z.writestr(info, data)
            else:
                z.writestr(name, data)
else:
    with tarfile.open(out, "w:gz") as t:
        for name, data, typ in members:
            info = tarfile.TarInfo(name)
            if typ == "link":
                info.type = tarfile.SYMTYPE; info.linkname = data; t.addfile(info)
            else:
                b = data.encode(); info.size = len(b); t.addfile(info, io.BytesIO(b))
)PY");
  auto out = dir.Path() + "/out." + kind;
  auto r = RunShell("/usr/bin/python3 " + script + " " + kind + " " + out + " \"" + members + "\"", true);
  EXPECT_EQ(r.status, 0) << r.out;
  return readFile(out);
}

TEST(DashboardUpdate, ArchivesUnpackOnlyBelowTheirFolder) {
  TempDir dir;
  struct Case {
    std::string kind, members;
    bool ok;
  } cases[] = {
      {"zip", "[('dist/index.html', 'hi', 'file'), ('dist/js/a.js', 'js', 'file')]", true},
      {"tgz", "[('dist/index.html', 'hi', 'file'), ('dist/js/a.js', 'js', 'file')]", true},
      {"zip", "[('../evil', 'x', 'file')]", false},
      {"zip", "[('a/../../evil', 'x', 'file')]", false},
      {"tgz", "[('/abs/evil', 'x', 'file')]", false},
      {"zip", "[('dist/link', '/etc', 'link')]", false},
      {"tgz", "[('dist/link', '/etc', 'link'), ('dist/link/passwd', 'x', 'file')]", false},
  };
  for (const auto& c : cases) {
    auto data = archive(dir, c.kind == "zip" ? "zip" : "tgz", c.members);
    auto dest = dir.Path() + "/scratch";
    fs::remove_all(dest);
    auto r = Extract(data, dest);
    EXPECT_EQ(bool(r), c.ok) << c.members;
    if (!c.ok) {
      EXPECT_NE(r.error().Message().find("invalid file path: "), std::string::npos) << r.error().Message();
      EXPECT_FALSE(fs::exists(dir.Path() + "/evil"));
      continue;
    }
    // A single top-level folder lands with its content directly in the dashboard folder.
    auto ui = dir.Path() + "/ui";
    fs::remove_all(ui);
    fs::create_directories(ui);
    ASSERT_TRUE(MoveDir(dest, ui));
    EXPECT_EQ(readFile(ui + "/index.html"), "hi");
    EXPECT_EQ(readFile(ui + "/js/a.js"), "js");
  }
  auto r = Extract("<html>not found</html>", dir.Path() + "/scratch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown or unsupported file type");
}

}  // namespace
}  // namespace vantorel::updater
