/*
 * Keeps the GeoSite, GeoIP and ASN databases on disk and turns rule text such as a country code or
 * list name into shared matchers. The Init functions run under one mutex per database: they fetch
 * a missing file, check it once, fetch again if the check fails, and drop what was built from the
 * old file. Loading goes through load-once caches, so rules that name the same list share one
 * build. Clearing those caches raises a generation number that others can poll. Settings sit
 * behind their own mutex and are read as copies, so no settings lock is held during a download or
 * a build.
 */
#include "component/geodata/geodata.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/asio.h"
#include "common/context.h"
#include "common/log/log.h"
#include "component/cidr/ipcidr_set.h"
#include "component/geodata/loader.h"
#include "component/http/http.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"

namespace vantorel::geodata {

namespace {

// Process-wide choices, with the defaults that hold until a setter is called.
struct Settings {
  bool geodataMode = false;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  GeoXUrl urls;
};
std::mutex settingsMu;
Settings& settings() {
  static Settings s;
  return s;
}

// Set at the very start of the matching Init call, before any file work, so they read true even
// when that call fails. No code here resets them.
std::atomic<bool> geoIPUsed{false}, geoSiteUsed{false}, asnUsed{false};

// Held for a whole Init call, download included: a second caller waits, then finds the file
// present and verified instead of fetching it again. They also guard the verified flags below.
std::mutex geoSiteMu, geoIPMu, asnMu;
bool geoSiteVerified = false;
bool asnVerified = false;
// A number rather than a flag, because GeoIP has two possible sources: after a change of geodata
// mode the stored value no longer matches the source in use, and that file is checked in its turn.
int geoIPVerified = 0;  // 1: the list file, 2: the country MMDB

// A load-once table: one build per key at a time, callers that arrive meanwhile wait and share
// its result; results stay until Clear. A failure nobody shared is dropped by its own caller.
template <class V>
class LoadCache {
  // Shared between the map and every thread inside Get, so it outlives its removal from the map.
  // The result is written once, before done becomes true, and does not change afterwards.
  struct Entry {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int waiters = 0;
    std::optional<Result<V>> result;
  };

 public:
  template <class F>
  Result<V> Get(const std::string& key, F build) {
    // The first caller for a key inserts the entry and becomes its owner. The map lock is released
    // before anything is built, so other keys are not held up. A build must not ask the same cache
    // for its own key, as it would wait for itself.
    std::shared_ptr<Entry> e;
    bool owner = false;
    {
      std::lock_guard lk(mu_);
      auto& slot = map_[key];
      if (!slot) {
        slot = std::make_shared<Entry>();
        owner = true;
      }
      e = slot;
    }
    if (!owner) {
      std::unique_lock lk(e->mu);
      e->waiters++;
      e->cv.wait(lk, [&] { return e->done; });
      // The reference e keeps the entry alive here even if Clear has emptied the map meanwhile.
      return *e->result;
    }
    Result<V> r = build();
    // Read under the entry's lock together with setting done, so each waiter is either counted
    // here or arrives later and finds the result ready.
    bool shared;
    {
      std::lock_guard lk(e->mu);
      e->result = r;
      e->done = true;
      shared = e->waiters > 0;
    }
    e->cv.notify_all();
    if (!r && !shared) {
      std::lock_guard lk(mu_);
      // Clear may have run during the build and another caller may have put a new entry under this
      // key. Comparing the pointers keeps that newer build in the map.
      auto it = map_.find(key);
      if (it != map_.end() && it->second == e) map_.erase(it);
    }
    return r;
  }
  // Builds in progress are not stopped: they still serve the callers already waiting on their
  // entry, but their result is no longer found by later ones.
  void Clear() {
    std::lock_guard lk(mu_);
    map_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> map_;
};

// Parsed lists, keyed by list name without attributes. Like the two caches below, it is a
// function-local static, so it is constructed on first use and not in the order of static
// initialisation.
LoadCache<std::shared_ptr<const std::vector<Domain>>>& siteListCache() {
  static LoadCache<std::shared_ptr<const std::vector<Domain>>> c;
  return c;
}
LoadCache<DomainMatcherPtr>& siteMatcherCache() {
  static LoadCache<DomainMatcherPtr> c;
  return c;
}
LoadCache<IPMatcherPtr>& ipMatcherCache() {
  static LoadCache<IPMatcherPtr> c;
  return c;
}

// Inverts the answer of a shared matcher without copying it. Count stays that of the wrapped
// matcher, not of the names outside it.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view name) const override { return !m_->ApplyDomain(name); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(cidr::IpCidrSet set, int count) : set_(std::move(set)), count_(count) {}
  bool Match(const IPAddr& ip) const override { return set_.IsContain(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet set_;
  // The number of CIDR entries the matcher was built from, whatever number of ranges the set holds
  // after merging.
  int count_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const IPAddr& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

// The casts to uint8_t matter: isspace and tolower are undefined for negative char values, which
// bytes above 127 can be.
std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}

// A failed query, for example for lack of permission, counts as existing: only a file known to be
// absent starts a download. A missing file is not an error to this overload, so ec stays clear for
// it.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) || ec;
}

}  // namespace

// Checks a file under any name, without the caches or the configured loader. The file passes when
// its "cn" list can be read and the configured kind of matcher can be built from it.
Result<void> VerifyGeoSiteFile(const std::string& tmp) {
  auto data = resource::ReadWholeFile(tmp);
  if (!data) return Fail(Errorf("open %s: %s", tmp, std::strerror(errno)));
  auto loader = GetGeoDataLoader("standard");
  auto list = (*loader)->Impl().LoadSiteByBytes(*data, "cn");
  if (!list) return Fail(list.error());
  auto m = SiteMatcher() == "mph" ? NewMphMatcherGroup(*list) : NewSuccinctMatcherGroup(*list);
  if (!m) return Fail(m.error());
  return {};
}

Result<void> VerifyGeoIPFile(const std::string& tmp) {
  auto data = resource::ReadWholeFile(tmp);
  if (!data) return Fail(Errorf("open %s: %s", tmp, std::strerror(errno)));
  auto loader = GetGeoDataLoader("standard");
  auto list = (*loader)->Impl().LoadIPByBytes(*data, "cn");
  if (!list) return Fail(list.error());
  auto m = NewGeoIPMatcher(*list);
  if (!m) return Fail(m.error());
  return {};
}

// Opening the database is the whole check; the handle is dropped on return.
Result<void> VerifyMMDBFile(const std::string& tmp) {
  auto db = mmdb::Database::Open(tmp);
  if (!db) return Fail(db.error());
  return {};
}

namespace {

// Existence, download and verification of one list file, as InitGeoSite and InitGeoIP (geodata
// mode) share them.
struct ListFile {
  const char* name;     // "GeoSite.dat"
  const char* setting;  // its key in geox-url: "geosite"
  std::string path;
  std::string url;
  // The configured name that Verify compares against, not the path.
  std::string currentName;
  // Applied to the temporary download, before it takes the place of the file at path.
  std::function<Result<void>(const std::string&)> verifyTmp;
  // Drops the matchers built from the replaced file; called after each successful download.
  std::function<void()> clear;
};

// Fetches a database file that is missing or invalid at path. Without a download address the error
// says which file, where it was looked for and which setting is empty (an empty address is not a
// URL the fetcher could report on sensibly).
Result<void> fetchGeoFile(const char* name, const char* setting, const std::string& url, const std::string& path,
                          const std::function<Result<void>(const std::string&)>& verify) {
  if (url.empty()) {
    return Fail(Errorf("%s is not at %s and geox-url %s is empty, so there is nowhere to download it from",
                       std::string(name), path, std::string(setting)));
  }
  if (auto r = DownloadToPath(url, path, verify); !r) {
    return Fail(Errorf("%s for %s: %s", url, path, r.error().Message()));
  }
  return {};
}

// Leaves verified untouched on every error return, so the next call tries again. Once it is true,
// later calls only test that the file exists.
Result<void> initListFile(const ListFile& f, bool& verified) {
  if (!exists(f.path)) {
    log::Infoln("Can't find %s, start download", std::string(f.name));
    if (auto r = fetchGeoFile(f.name, f.setting, f.url, f.path, f.verifyTmp); !r) {
      return Fail(Errorf("can't download %s: %s", std::string(f.name), r.error().Message()));
    }
    log::Infoln("Download %s finish", std::string(f.name));
    f.clear();
    // The download was verified before it replaced the file.
    verified = true;
  }
  if (!verified) {
    // Unlike verifyTmp, this reads the installed file through the configured loader and the
    // caches, so a success leaves the CN matcher ready for rules.
    if (auto r = Verify(f.currentName); !r) {
      log::Warnln("%s invalid, remove and download: %s", std::string(f.name), r.error().Message());
      if (auto d = fetchGeoFile(f.name, f.setting, f.url, f.path, f.verifyTmp); !d) {
        return Fail(Errorf("can't download %s: %s", std::string(f.name), d.error().Message()));
      }
      // Needed after the failed check too, so that nothing loaded from the invalid file is handed
      // out for the new one.
      f.clear();
    }
    verified = true;
  }
  return {};
}

}  // namespace

bool GeodataMode() {
  std::lock_guard lk(settingsMu);
  return settings().geodataMode;
}
void SetGeodataMode(bool on) {
  std::lock_guard lk(settingsMu);
  settings().geodataMode = on;
}
std::string LoaderName() {
  std::lock_guard lk(settingsMu);
  return settings().loader;
}
// Applies to loads made from now on; matchers already cached stay until their cache is cleared.
// The name is not checked here: an unknown one reaches GetGeoDataLoader as it is.
void SetLoader(std::string name) {
  if (name == "memc") name = "memconservative";
  std::lock_guard lk(settingsMu);
  settings().loader = std::move(name);
}
std::string SiteMatcher() {
  std::lock_guard lk(settingsMu);
  return settings().siteMatcher;
}
void SetSiteMatcher(std::string name) {
  std::lock_guard lk(settingsMu);
  // Only two values are ever stored: "hybrid" becomes "mph", and an unknown name becomes
  // "succinct" rather than an error.
  settings().siteMatcher = (name == "mph" || name == "hybrid") ? "mph" : "succinct";
}
GeoXUrl GeoXUrls() {
  std::lock_guard lk(settingsMu);
  return settings().urls;
}
void SetGeoXUrls(GeoXUrl urls) {
  std::lock_guard lk(settingsMu);
  settings().urls = std::move(urls);
}

bool GeoIPUsed() { return geoIPUsed.load(); }
bool GeoSiteUsed() { return geoSiteUsed.load(); }
bool ASNUsed() { return asnUsed.load(); }

// Replaces path only with a complete, verified file: write to a temporary, flush, close, verify,
// rename. A failure before the rename leaves the old file as it was. Blocks the calling thread
// until the transfer ends.
Result<void> DownloadToPath(const std::string& url, const std::string& path,
                            const std::function<Result<void>(const std::string&)>& verify) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  // The error is not looked at here: if the directory is still missing, mkstemp fails and reports
  // it.
  if (!dir.empty()) fs::create_directories(dir, ec);
  // Placed beside the target so that the rename stays within one file system, where it is atomic.
  // mkstemp replaces the X characters in tmp with the name it chose.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Errorf("create %s: %s", tmp, std::strerror(errno)));
  // Covers every early return below: closes the descriptor unless fd is -1 and deletes the
  // temporary unless keep is set.
  struct Cleanup {
    int fd;
    std::string tmp;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};

  // The request runs on a loop of its own: callers are rule constructors, outside any task.
  auto fetch = [](std::string url, int fd) -> Task<Result<void>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(90));
    std::string method = "GET";
    auto request = http::HttpRequest(ctx, url, method);
    auto resp = co_await std::move(request);
    if (!resp) {
      cancel();
      co_return Fail(resp.error());
    }
    auto body = (*resp)->Body;
    Result<void> out;
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
      // Any status outside 200 to 299 is an error, so the body of an error page is not written to
      // the file.
      out = Fail(Error::New((*resp)->Status));
    } else {
      std::array<std::byte, 65536> chunk;
      for (;;) {
        auto n = co_await body->Read(chunk);
        if (!n) {
          // End of file is the normal way out and leaves out as a success; any other read error
          // fails the download.
          if (!n.error().Is(net::ErrEOF())) out = Fail(n.error());
          break;
        }
        // write may take only part of the data: if it takes 40000 of 65536 bytes, the next turn
        // starts at offset 40000 with 25536 left. An interrupted call is repeated from the same
        // offset.
        size_t off = 0;
        while (off < *n) {
          ssize_t w = ::write(fd, chunk.data() + off, *n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            out = Fail(Errorf("write: %s", std::strerror(errno)));
            break;
          }
          off += size_t(w);
        }
        // The break in the write loop leaves only that loop; this one stops the reading.
        if (!out) break;
      }
    }
    body->Close();
    cancel();
    co_return out;
  };
  asio::io_context io;
  auto fut = asio::co_spawn(io, fetch(url, fd), asio::use_future);
  // Returns once the coroutine has finished and the loop has no work left, so the get below does
  // not wait.
  io.run();
  if (auto r = fut.get(); !r) return r;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    cleanup.fd = -1;
    return Fail(Errorf("write %s: %s", tmp, std::strerror(errno)));
  }
  // The descriptor is closed by now, and its number may be reused by another thread, so the
  // cleanup must not close it again.
  cleanup.fd = -1;
  if (verify) {
    if (auto r = verify(tmp); !r) return Fail(Errorf("downloaded file is invalid: %s", r.error().Message()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errorf("rename %s: %s", tmp, std::strerror(errno)));
  // The temporary name no longer exists after the rename, so there is nothing to unlink.
  cleanup.keep = true;
  return {};
}

// Cheap to repeat: after a first success it only checks that the file is still there.
Result<void> InitGeoSite() {
  geoSiteUsed.store(true);
  std::lock_guard lk(geoSiteMu);
  auto& paths = constant::Path();
  ListFile f{"GeoSite.dat", "geosite", paths.GeoSite(), GeoXUrls().GeoSite, "", VerifyGeoSiteFile, ClearGeoSiteCache};
  f.currentName = paths.GeoSiteName();
  return initListFile(f, geoSiteVerified);
}

Result<void> InitGeoIP() {
  geoIPUsed.store(true);
  std::lock_guard lk(geoIPMu);
  auto& paths = constant::Path();
  if (GeodataMode()) {
    ListFile f{"GeoIP.dat", "geoip", paths.GeoIP(), GeoXUrls().GeoIP, "", VerifyGeoIPFile, ClearGeoIPCache};
    f.currentName = paths.GeoIPName();
    // A local copy, since the shared state has three values. It goes back as 1 only on success,
    // and a missing file resets the state first, so a failed download does not leave it marked as
    // verified.
    bool verified = geoIPVerified == 1;
    if (!exists(f.path)) geoIPVerified = 0;
    auto r = initListFile(f, verified);
    if (r) geoIPVerified = 1;
    return r;
  }
  std::string path = paths.MMDB();
  std::string url = GeoXUrls().MMDB;
  if (!exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto r = fetchGeoFile("MMDB", "mmdb", url, path, VerifyMMDBFile); !r) {
      return Fail(Errorf("can't download MMDB: %s", r.error().Message()));
    }
    // Makes the next use open the new file instead of the reader kept from before.
    mmdb::ReloadIP();
  }
  if (geoIPVerified != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto r = fetchGeoFile("MMDB", "mmdb", url, path, VerifyMMDBFile); !r) {
        return Fail(Errorf("can't download MMDB: %s", r.error().Message()));
      }
      mmdb::ReloadIP();
    }
    geoIPVerified = 2;
  }
  // Opened now rather than at the first look-up, so the log names the database in use when a
  // profile with GEOIP rules is applied (once per file: the reader is kept until a reload).
  if (auto db = mmdb::IPInstance(); !db) return Fail(Errorf("can't load MMDB %s: %s", path, db.error().Message()));
  return {};
}

// Same steps as the MMDB part of InitGeoIP, except that a fresh download counts as verified at
// once and the database is not opened here.
Result<void> InitASN() {
  asnUsed.store(true);
  std::lock_guard lk(asnMu);
  std::string path = constant::Path().ASN();
  std::string url = GeoXUrls().ASN;
  if (!exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto r = fetchGeoFile("ASN.mmdb", "asn", url, path, VerifyMMDBFile); !r) {
      return Fail(Errorf("can't download ASN.mmdb: %s", r.error().Message()));
    }
    log::Infoln("Download ASN.mmdb finish");
    mmdb::ReloadASN();
    asnVerified = true;
  }
  if (!asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto r = fetchGeoFile("ASN.mmdb", "asn", url, path, VerifyMMDBFile); !r) {
        return Fail(Errorf("can't download ASN: %s", r.error().Message()));
      }
      mmdb::ReloadASN();
    }
    asnVerified = true;
  }
  return {};
}

// Accepts only the configured file names. The test is a load of the CN entry through the caches,
// so a matcher already cached answers without reading the file.
Result<void> Verify(const std::string& filename) {
  auto& paths = constant::Path();
  if (filename == paths.GeoSiteName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (filename == paths.GeoIPName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail(Error::New("not support name"));
}

// Reads a spec of the form [!]list[@attr]... without regard to case. "!News@Ads@cn" gives negated,
// list "news", attributes "ads" and "cn", and the cache key "news@ads,cn".
Result<DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& specIn) {
  if (specIn.empty() || specIn == "!") return Fail(Error::New("country code could not be empty"));
  std::string_view spec = specIn;
  bool negated = false;
  if (spec.front() == '!') {
    negated = true;
    spec.remove_prefix(1);
  }
  std::string lowered(spec);
  for (auto& c : lowered) c = char(std::tolower(uint8_t(c)));
  std::vector<std::string> parts;
  // The views point into lowered, which must not change during the loop. Without a further '@',
  // substr takes all that is left and the loop ends.
  for (std::string_view rest = lowered;;) {
    size_t at = rest.find('@');
    parts.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::string list = lowerTrim(parts[0]);
  std::vector<std::string> attrs;
  for (size_t i = 1; i < parts.size(); i++) {
    std::string a = lowerTrim(parts[i]);
    if (!a.empty()) attrs.push_back(std::move(a));
  }
  // Reached by specs such as "@ads", where nothing but blanks stands before the first '@'.
  if (list.empty()) return Fail(Errorf("empty listname in rule: %s", lowered));
  // Attributes keep their written order, so "news@a@b" and "news@b@a" are cached separately though
  // they select the same entries.
  std::string key = list;
  if (!attrs.empty()) {
    key += "@";
    for (size_t i = 0; i < attrs.size(); i++) key += (i ? "," : "") + attrs[i];
  }
  auto m = siteMatcherCache().Get(key, [&]() -> Result<DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    // A second cache inside the first: "news" and "news@ads" are two matchers but share one parsed
    // list. The two caches have separate locks and entries, so the nested call cannot wait on the
    // outer one.
    auto domains = siteListCache().Get(list, [&]() -> Result<std::shared_ptr<const std::vector<Domain>>> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      auto l = (*loader)->LoadGeoSite(list);
      if (!l) return Fail(l.error());
      return std::make_shared<const std::vector<Domain>>(std::move(*l));
    });
    if (!domains) return Fail(domains.error());
    std::vector<Domain> kept;
    if (!attrs.empty()) {
      for (const auto& d : **domains) {
        // An entry must carry every attribute asked for, not just one of them.
        bool all = std::all_of(attrs.begin(), attrs.end(), [&](const std::string& a) {
          return std::any_of(d.attribute.begin(), d.attribute.end(),
                             [&](const DomainAttribute& da) { return EqualFold(da.key, a); });
        });
        if (all) kept.push_back(d);
      }
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lowered);
    } else {
      // A spec such as "news@" has an '@' but no attribute. It selects the whole list, with a
      // warning.
      if (lowered.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lowered);
      kept = **domains;
    }
    return SiteMatcher() == "mph" ? NewMphMatcherGroup(kept) : NewSuccinctMatcherGroup(kept);
  });
  if (!m) return Fail(m.error());
  // Negation is added outside the cache, so "news" and "!news" share one built matcher.
  if (negated) return DomainMatcherPtr(std::make_shared<NotDomainMatcher>(*m));
  return *m;
}

Result<IPMatcherPtr> LoadGeoIPMatcher(const std::string& codeIn) {
  if (codeIn.empty()) return Fail(Error::New("country code could not be empty"));
  std::string_view code = codeIn;
  bool negated = false;
  if (code.front() == '!') {
    negated = true;
    code.remove_prefix(1);
  }
  std::string key(code);
  for (auto& c : key) c = char(std::tolower(uint8_t(c)));
  // Set only in the caller that ran the build, so a failure shared by several waiting callers is
  // logged once.
  bool built = false;
  auto m = ipMatcherCache().Get(key, [&]() -> Result<IPMatcherPtr> {
    built = true;
    log::Infoln("Load GeoIP rule: %s", key);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto records = (*loader)->LoadGeoIP(key);
    if (!records) return Fail(records.error());
    return NewGeoIPMatcher(*records);
  });
  if (!m) {
    if (built) log::Warnln("Load GeoIP rule: %s", key);
    return Fail(m.error());
  }
  if (negated) return IPMatcherPtr(std::make_shared<NotIPMatcher>(*m));
  return *m;
}

// Turns each CIDR into an address range. One bad entry fails the whole list; an empty list adds no
// ranges and gives a count of 0.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    IPAddr ip;
    if (c.ip.size() == 4) {
      ip = IPAddr::V4({uint8_t(c.ip[0]), uint8_t(c.ip[1]), uint8_t(c.ip[2]), uint8_t(c.ip[3])});
    } else if (c.ip.size() == 16) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), c.ip.data(), 16);
      ip = IPAddr::V6(b);
    } else {
      return Fail(Errorf("error when loading GeoIP: invalid IP: %s", c.ip));
    }
    const uint32_t bits = c.ip.size() * 8;
    // Checked up front because the mask code below caps each byte at 8 bits and would quietly take
    // a longer prefix for a full one.
    if (c.prefix > bits) {
      return Fail(
          Errorf("error when loading GeoIP: %w", Errorf("not valid ipcidr range: %s/%d", ip.String(), int(c.prefix))));
    }
    // The range of the prefix: host bits beyond it do not count.
    std::array<uint8_t, 16> lo{}, hi{};
    const size_t n = c.ip.size();
    for (size_t i = 0; i < n; i++) {
      uint32_t keep = c.prefix >= (i + 1) * 8 ? 8 : c.prefix > i * 8 ? c.prefix - i * 8 : 0;
      uint8_t mask = keep == 0 ? 0 : uint8_t(0xff << (8 - keep));
      lo[i] = uint8_t(c.ip[i]) & mask;
      hi[i] = uint8_t(uint8_t(c.ip[i]) | uint8_t(~mask));
    }
    IPAddr from = n == 4 ? IPAddr::V4({lo[0], lo[1], lo[2], lo[3]}) : IPAddr::V6(lo);
    IPAddr to = n == 4 ? IPAddr::V4({hi[0], hi[1], hi[2], hi[3]}) : IPAddr::V6(hi);
    if (auto r = set.AddRange(from, to); !r) return Fail(Errorf("error when loading GeoIP: %w", r.error()));
  }
  // Runs once, after the last range is added and before the set moves into the matcher.
  if (auto r = set.Merge(); !r) return Fail(r.error());
  return IPMatcherPtr(std::make_shared<GeoIPMatcher>(std::move(set), int(cidrs.size())));
}

namespace {
std::atomic<uint64_t> siteGeneration{0}, ipGeneration{0};
}  // namespace

// Lists go before matchers: the other way round, a matcher built from an old list between the two
// calls would stay cached. The number rises last, so whoever sees the new value finds the old
// entries gone.
void ClearGeoSiteCache() {
  siteListCache().Clear();
  siteMatcherCache().Clear();
  siteGeneration.fetch_add(1);
}

void ClearGeoIPCache() {
  ipMatcherCache().Clear();
  ipGeneration.fetch_add(1);
}

// Compare with a number read earlier: a difference means the cache was cleared since, and matchers
// obtained before that may come from a replaced file.
uint64_t GeoSiteGeneration() { return siteGeneration.load(); }
uint64_t GeoIPGeneration() { return ipGeneration.load(); }

}  // namespace vantorel::geodata
