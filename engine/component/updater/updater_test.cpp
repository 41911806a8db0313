// The core, dashboard and geo database updaters: signature checks, safe replacement, archive
// members that try to leave their folder, geo files that must load before they replace the old
// ones. Packages are served by a local python3 HTTP server, geo files by the loopback test server.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "common/runtime.h"
#include "component/geodata/geodata.h"
#include "component/http/test_server.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "component/updater/core.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "constant/version.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace vantorel::updater {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With -n gzip stores no name or time, so equal content gives equal bytes. With -f it overwrites
// the payload.gz of an earlier call in the same directory.
std::string gzipOf(const TempDir& dir, const std::string& content) {
  auto p = dir.Write("payload", content);
  RunShell("gzip -nf " + p);
  return readFile(p + ".gz");
}

// A fresh Ed25519 key pair per object, so two objects stand for two unrelated signers.
struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    // libsodium must be initialised before a key pair is made; a repeated call returns 1, which
    // passes too.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string Hex() const {
    // Two digits for each of the 32 key bytes and a terminating zero make 65 characters.
    char out[2 * sizeof pk + 1];
    sodium_bin2hex(out, sizeof out, pk, sizeof pk);
    return out;
  }
  // Gives the raw 64 signature bytes, the form that VerifyAndUnpack expects and that the .sig
  // files below hold.
  std::string Sign(const std::string& data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
};

// Starts from one package that verifies, then changes the package, the signature or the key one at
// a time, so that each refusal has a single cause and its own expected message.
TEST(CoreUpdate, OnlySignedPackagesUnpack) {
  TempDir dir;
  Keys keys, other;
  auto package = gzipOf(dir, "#!/bin/sh\necho new\n");
  auto sig = keys.Sign(package);
  auto ok = VerifyAndUnpack(package, sig, keys.Hex());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "#!/bin/sh\necho new\n");
  auto tampered = package;
  // Flips one bit in the middle of the compressed bytes. The signature covers those bytes, so the
  // refusal comes from the signature check and not from gzip.
  tampered[tampered.size() / 2] ^= 1;
  // The signature less its first byte has 63 bytes and fails the length test. The key abcd is too
  // short for hexadecimal, and as Base64 it gives 3 bytes instead of 32.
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

// Runs the coroutine on the runtime and blocks the calling thread until its result arrives. The
// lambda refers to locals of this function, which the wait keeps alive.
Result<void> runUpdate(const std::string& exe, bool force) {
  std::promise<Result<void>> done;
  Spawn(Runtime::Default().Next(), [&]() -> Task<void> {
    auto r = co_await UpdateCore(exe, "release", force);
    done.set_value(r);
  });
  return done.get_future().get();
}

// Runs the whole update against a local server: first with a signature by the wrong key, then with
// the right one, then with a published version equal to the running one. The order matters, as the
// first step relies on the program being unchanged and the second on its replacement.
TEST(CoreUpdate, ReplacesTheProgramOnlyWithAVerifiedBuild) {
  TempDir site, bin;
  Keys keys;
  auto port = testing::FreePort();
  // Serves the site directory as it stands at each request, so rewriting a file there changes the
  // next answer.
  testing::Process server({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                           "--directory", site.Path()},
                          site.Path() + "/server.log");
  ASSERT_TRUE(testing::WaitForPort(port, &server));
  auto rel = std::string("Norvane/kestrovan/releases/latest/download/");
  fs::create_directories(site.Path() + "/" + rel);
  // The newline checks that UpdateCore trims it; left in place it would end up inside the
  // package's address.
  site.Write(rel + "version.txt", "9.9.9\n");
  auto package = gzipOf(bin, "new program");
  // Must equal what UpdateCore builds: the release path, the platform name from arch(), the
  // version from version.txt and .gz.
  auto name = rel + "kestrovan-linux-amd64-v1-9.9.9.gz";
#if !defined(__x86_64__)
  GTEST_SKIP() << "package names here are for x86-64";
#endif
  site.Write(name, package);
  auto exe = bin.Write("core", "old program");
  // Sets the set-user-ID bit on the old program, so that the mode check further down can show that
  // the new one does not inherit it.
  ASSERT_EQ(::chmod(exe.c_str(), 04755), 0);
  SetCoreUpdateSettings({"http://127.0.0.1:" + std::to_string(port), keys.Hex()});

  // A signature by another key: refused, the program untouched.
  Keys other;
  site.Write(name + ".sig", other.Sign(package));
  auto r = runUpdate(exe, false);
  ASSERT_FALSE(r);
  // Searched for rather than compared, because UpdateCore puts "unpacking: " in front of the
  // message.
  EXPECT_NE(r.error().Message().find("package signature does not verify"), std::string::npos) << r.error().Message();
  EXPECT_EQ(readFile(exe), "old program");

  site.Write(name + ".sig", keys.Sign(package));
  // Same package and settings as before; the replaced .sig file is the sole difference from the
  // refused run.
  r = runUpdate(exe, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readFile(exe), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // ReplaceFile masks the old mode with 0777, so 04755 comes out as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-user-ID bit from a download
  // The backup was taken from the program as it was just before the replacement.
  EXPECT_EQ(readFile(bin.Path() + "/kelm-backup/core"), "old program");

  // Already the newest: refused unless forced.
  site.Write(rel + "version.txt", std::string(constant::EngineVersion) + "\n");
  // The versions match, so the call ends before a package is requested; no package by that name
  // exists on the site.
  r = runUpdate(exe, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update error: already using latest version " + std::string(constant::EngineVersion));
  // The settings are process-wide, so they are reset for the tests that follow.
  SetCoreUpdateSettings({});
}

// Builds an archive with python3's zipfile or tarfile: members given as (name, content, kind).
std::string archive(const TempDir& dir, const std::string& kind, const std::string& members) {
  // A zip has no link type of its own: the upper 16 bits of external_attr hold the Unix mode, here
  // 0o120777 for a symbolic link, and the member's content is the link target. In a tar the link
  // has a type and a linkname.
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
  // The members go through the shell inside double quotes and are then evaluated as a Python list,
  // so their text must use single quotes.
  auto r = RunShell("/usr/bin/python3 " + script + " " + kind + " " + out + " \"" + members + "\"", true);
  EXPECT_EQ(r.status, 0) << r.out;
  return readFile(out);
}

// Good archives of both kinds must unpack and move into place, while members that climb out, start
// at the root or are links must be refused with the path error.
TEST(DashboardUpdate, ArchivesUnpackOnlyBelowTheirFolder) {
  TempDir dir;
  // In the last case the link comes first and a file below it second; extraction stops at the
  // link, so the second member is not reached.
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
    // The cases share one scratch folder, and a refused archive may leave earlier members in it.
    fs::remove_all(dest);
    auto r = Extract(data, dest);
    EXPECT_EQ(bool(r), c.ok) << c.members;
    if (!c.ok) {
      EXPECT_NE(r.error().Message().find("invalid file path: "), std::string::npos) << r.error().Message();
      // From the scratch folder, both ../evil and a/../../evil resolve to evil in dir, so this is
      // where an escaped file would appear.
      EXPECT_FALSE(fs::exists(dir.Path() + "/evil"));
      continue;
    }
    // A single top-level folder lands with its content directly in the dashboard folder.
    auto ui = dir.Path() + "/ui";
    fs::remove_all(ui);
    fs::create_directories(ui);
    // The archives have dist as their single root, so MoveDir peels it off and dist/js/a.js is
    // expected at js/a.js.
    ASSERT_TRUE(MoveDir(dest, ui));
    EXPECT_EQ(readFile(ui + "/index.html"), "hi");
    EXPECT_EQ(readFile(ui + "/js/a.js"), "js");
  }
  // An error page served in place of an archive has neither the zip nor the gzip signature and is
  // refused before libarchive sees it.
  auto r = Extract("<html>not found</html>", dir.Path() + "/scratch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown or unsupported file type");
}

// ---- geo databases ----

std::string geoFixtures() {
  // Falls back to the parent of the working directory, so without the variable the tests must be
  // started from a directory directly below the source root.
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  return std::string(src ? src : "..") + "/tests/fixtures/geo";
}

// A GeoSiteList or GeoIPList from its text form, encoded by protoc.
std::string encodeList(const TempDir& dir, const std::string& type, const std::string& text) {
  // protoc reads the text form on standard input and writes the binary message named by type. Both
  // files are overwritten by the next call, which is why the bytes are returned.
  auto in = dir.Write("list.txt", text);
  auto out = dir.Path() + "/list.bin";
  auto r = RunShell(
      "protoc --encode=" + type + " -I" + geoFixtures() + " " + geoFixtures() + "/geo.proto < " + in + " > " + out,
      true);
  EXPECT_EQ(r.status, 0) << r.out;
  return readFile(out);
}

// A MaxMind database written by an independent writer: kind "country" or "geolite" (ASN).
std::string mmdbFile(const TempDir& dir, const std::string& kind, const std::string& net) {
  auto out = dir.Path() + "/db.mmdb";
  auto r = RunShell("perl " + geoFixtures() + "/mmdb.pl " + kind + " " + out + " " + net, true);
  EXPECT_EQ(r.status, 0) << r.out;
  return readFile(out);
}

// The cn entry carries the domain that tells one version of the list from another; the us entry is
// the same in each.
std::string siteList(const std::string& cnDomain) {
  return "entry { country_code: \"cn\" domain { type: Domain value: \"" + cnDomain +
         "\" } }\nentry { country_code: \"us\" domain { type: Domain value: \"example.us\" } }\n";
}
std::string ipList(const std::string& cnNet) {
  return "entry { country_code: \"cn\" cidr { ip: \"" + cnNet +
         "\" prefix: 24 } }\nentry { country_code: \"us\" cidr { ip: \"\\010\\010\\010\\010\" prefix: 32 } }\n";
}

// Takes the update function itself, so the task is created and awaited on the runtime while the
// test thread blocks for the result.
Result<void> runGeo(Task<Result<void>> (*update)()) {
  std::promise<Result<void>> done;
  Spawn(Runtime::Default().Next(), [&]() -> Task<void> { done.set_value(co_await update()); });
  return done.get_future().get();
}

// A home directory of its own and a loopback server whose answer per path the test sets.
class GeoUpdate : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Saves the old home before moving to a private one, and points each database at a route of the
  // loopback server.
  void SetUp() override {
    old_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
    // Conditional requests would open the cache file in whatever home came first.
    resource::SetETag(false);
    auto base = "http://127.0.0.1:" + std::to_string(server_.Port());
    geodata::SetGeoXUrls({base + "/geoip", base + "/mmdb", base + "/asn", base + "/geosite"});
  }
  // Home, addresses, geodata mode and loaded databases belong to the process. The caches are
  // dropped as well, so that later tests do not get answers from this home's files.
  void TearDown() override {
    geodata::SetGeoXUrls({});
    geodata::SetGeodataMode(false);
    resource::SetETag(true);
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    constant::Path().SetHomeDir(old_);
  }

  // Takes mu_ because the server's handler reads the same map. An answer stays in force until the
  // next call for that path.
  void serve(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  int requestsFor(const std::string& path) {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.target() == path;
    return n;
  }
  // Sorted because directory iteration has no fixed order, and the lists from two moments are
  // compared as a whole.
  std::vector<std::string> homeFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_.Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir home_, work_;
  std::string old_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  // Set by a test to hold an answer until it lets go.
  std::function<void(const std::string& path)> onRequest_;
  // Declared last, so it is destroyed first, while the mutex, the map and the callback that its
  // handler uses still exist.
  http::testing::TestServer server_{[this](const http::testing::TestRequest& req, http::testing::TestResponse& res) {
    std::string path(req.target());
    // Called before mu_ is taken, so a request held here does not block serve() or the answers to
    // other paths.
    if (onRequest_) onRequest_(path);
    std::lock_guard lk(mu_);
    auto it = answers_.find(path);
    // A path that no test has set gets 404, so an unexpected download shows up as an error.
    res.result(it == answers_.end() ? 404 : it->second.status);
    if (it != answers_.end()) res.body() = it->second.body;
  }};
};

// Takes each of the four databases through the same steps: first download, unchanged download,
// three kinds of failure, then a newer file. Each step builds on the file the earlier ones left.
TEST_F(GeoUpdate, OnlySoundDownloadsReplaceADatabase) {
  auto hostIP = [](const char* s) { return *IPAddr::Parse(s); };
  // The good and newer files differ in what they say about one host, so the answer of probe shows
  // which of them the engine has loaded.
  struct Database {
    std::string label, route, file;
    Task<Result<void>> (*update)();
    std::string good, newer, unsound;
    // What the engine answers from the database now: tells whether it reloaded.
    std::function<std::string()> probe;
  } dbs[] = {
      {"GeoSite", "/geosite", "GeoSite.dat", UpdateGeoSite, encodeList(work_, "GeoSiteList", siteList("one.cn")),
       encodeList(work_, "GeoSiteList", siteList("two.cn")),
       // Sound as a list, but without the "cn" entry.
       encodeList(work_, "GeoSiteList", "entry { country_code: \"us\" domain { type: Domain value: \"x.us\" } }"),
       [] {
         // Answers one while the list holds one.cn and other once it holds two.cn. A load failure
         // returns its message, so a mismatch shows the cause.
         auto m = geodata::LoadGeoSiteMatcher("cn");
         return m ? std::string((*m)->ApplyDomain("www.one.cn") ? "one" : "other") : m.error().Message();
       }},
      {"GeoIP", "/geoip", "GeoIP.dat", UpdateGeoIp, encodeList(work_, "GeoIPList", ipList("\\001\\002\\003\\000")),
       encodeList(work_, "GeoIPList", ipList("\\005\\006\\007\\000")),
       encodeList(work_, "GeoIPList",
                  "entry { country_code: \"us\" cidr { ip: \"\\010\\010\\010\\010\" prefix: 32 } }"),
       [&] {
         auto m = geodata::LoadGeoIPMatcher("cn");
         return m ? std::string((*m)->Match(hostIP("1.2.3.4")) ? "one" : "other") : m.error().Message();
       }},
      {"MMDB", "/mmdb", "geoip.kelmdb", UpdateMMDB, mmdbFile(work_, "country", "1.2.3.0/24"),
       mmdbFile(work_, "country", "5.6.7.0/24"), "<html>not a database</html>",
       [&] {
         auto r = mmdb::IPInstance();
         return r ? std::string((*r)->LookupCode(hostIP("1.2.3.4")).empty() ? "other" : "one") : r.error().Message();
       }},
      {"ASN", "/asn", "ASN.mmdb", UpdateASN, mmdbFile(work_, "geolite", "1.2.3.0/24"),
       mmdbFile(work_, "geolite", "5.6.7.0/24"), std::string(4096, '\0'),
       [&] {
         auto r = mmdb::ASNInstance();
         return r ? std::string((*r)->LookupASN(hostIP("1.2.3.4")).first == "13335" ? "one" : "other")
                  : r.error().Message();
       }},
  };
  for (const auto& db : dbs) {
    SCOPED_TRACE(db.label);
    const auto path = home_.Path() + "/" + db.file;
    // Serves one answer, runs the update and gives back its message; a success comes back as "no
    // error" and so fails the comparisons below.
    const auto error = [&](int status, const std::string& body) {
      serve(db.route, {status, body});
      auto r = runGeo(db.update);
      return r ? std::string("no error") : r.error().Message();
    };

    // No file yet: the download is checked, stored privately and used.
    serve(db.route, {200, db.good});
    auto r = runGeo(db.update);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(readFile(path), db.good);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // No other user may read the stored database.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(db.probe(), "one");

    // The same bytes again: nothing is written.
    ASSERT_TRUE(runGeo(db.update));
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    // A rewrite through a temporary file and a rename would give the path a new inode, so an equal
    // number shows that the file was left alone.
    EXPECT_EQ(again.st_ino, st.st_ino);

    // Failures keep the old file and leave no temporary file behind.
    const auto files = homeFiles();
    // The download itself succeeds here, so the failure comes from the check of the temporary
    // file.
    auto invalid = error(200, db.unsound);
    EXPECT_TRUE(invalid.starts_with("invalid " + db.label + " database file: ")) << invalid;
    // An empty body hashes differently from the stored file, so it gets past the unchanged test
    // and is caught by the check for missing data.
    EXPECT_EQ(error(200, ""), "can't download " + db.label + " database file: no data");
    EXPECT_EQ(error(404, "gone"), "can't download " + db.label + " database file: 404 Not Found");
    EXPECT_EQ(readFile(path), db.good);
    EXPECT_EQ(homeFiles(), files);
    EXPECT_EQ(db.probe(), "one");

    // A newer sound file replaces it and the engine reads it at the next lookup.
    serve(db.route, {200, db.newer});
    r = runGeo(db.update);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(readFile(path), db.newer);
    // Nothing reloads the database by hand: the changed answer shows that the update dropped the
    // loaded data.
    EXPECT_EQ(db.probe(), "other");
  }
}

// Holds one full run in the middle of a download to show that a second one is refused at once,
// then checks that a failed database does not stop the other.
TEST_F(GeoUpdate, DatabasesInUseUpdateTogetherOneRunAtATime) {
  auto oldSites = encodeList(work_, "GeoSiteList", siteList("one.cn"));
  auto oldIPs = encodeList(work_, "GeoIPList", ipList("\\001\\002\\003\\000"));
  serve("/geosite", {200, oldSites});
  serve("/geoip", {200, oldIPs});
  // Loading marks the databases as in use (and fetches the missing files). In geodata mode GeoIP
  // lookups use the list, so the country database is left alone.
  geodata::SetGeodataMode(true);
  ASSERT_TRUE(geodata::InitGeoSite());
  ASSERT_TRUE(geodata::InitGeoIP());
  // Use is recorded for the whole process, so an ASN database loaded elsewhere would join the run
  // and change its outcome.
  if (geodata::ASNUsed()) GTEST_SKIP() << "another test of this process loaded the ASN database";

  auto newSites = encodeList(work_, "GeoSiteList", siteList("two.cn"));
  auto newIPs = encodeList(work_, "GeoIPList", ipList("\\005\\006\\007\\000"));
  serve("/geosite", {200, newSites});
  serve("/geoip", {200, newIPs});
  // The first promise tells the test that the server has the request in hand; the second lets the
  // server answer it.
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  // Blocks the first request for the site list; later ones pass straight through, also in the last
  // run below. A once_flag cannot be copied but std::function needs a copyable callable, hence the
  // shared pointer.
  onRequest_ = [&, once = std::make_shared<std::once_flag>()](const std::string& path) {
    if (path != "/geosite") return;
    std::call_once(*once, [&] {
      arrived.set_value();
      released.wait();
    });
  };
  // Needs a thread of its own, because runGeo blocks until the held request is answered.
  auto first = std::async(std::launch::async, [] { return runGeo(UpdateGeoDatabases); });
  // Without this wait the second run could start first and take the flag itself.
  arrived.get_future().wait();
  auto second = runGeo(UpdateGeoDatabases);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "GEO database is updating, skip");
  release.set_value();
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readFile(home_.Path() + "/GeoSite.dat"), newSites);
  EXPECT_EQ(readFile(home_.Path() + "/GeoIP.dat"), newIPs);
  EXPECT_EQ(requestsFor("/mmdb"), 0);
  // One request came from loading the list and one from the first run; the refused run made none.
  EXPECT_EQ(requestsFor("/geosite"), 2);

  // One failure is the run's result; the other database still updates.
  serve("/geosite", {200, "junk"});
  // The older list differs from the one now on disk, so finding it there afterwards proves that
  // this database was written in spite of the other's failure.
  serve("/geoip", {200, oldIPs});
  r = runGeo(UpdateGeoDatabases);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid GeoSite database file: ")) << r.error().Message();
  EXPECT_EQ(readFile(home_.Path() + "/GeoSite.dat"), newSites);
  EXPECT_EQ(readFile(home_.Path() + "/GeoIP.dat"), oldIPs);
}

}  // namespace
}  // namespace vantorel::updater
