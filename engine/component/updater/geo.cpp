/*
 * Refreshes geo database files and makes the engine read them again. updateGeoFile handles one
 * database: it takes that file's lock, hashes the file on disk, downloads, and, when the hash
 * differs, has the data checked as a temporary file before it takes the old one's place. The four
 * single updates call it directly, while UpdateGeoDatabases picks the databases in use and runs
 * them side by side. geoUpdating keeps full runs from overlapping; the per-file locks order a full
 * run against single updates.
 */
#include "component/updater/geo.h"

#include <atomic>
#include <chrono>

#include "common/batch/batch.h"
#include "common/log/log.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/utils/hash.h"
#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"

namespace vantorel::updater {

namespace {

// One row per database, so updateGeoFile needs no cases of its own. The address and path are
// looked up through member pointers at each run, which picks up a changed configuration.
struct GeoDatabase {
  const char* label;  // as the messages name it
  std::string geodata::GeoXUrl::*url;
  std::string (constant::PathConfig::*path)();
  Result<void> (*verify)(const std::string& path);
  void (*drop)();  // makes the engine read the file again at next use
};

const GeoDatabase kGeoMMDBFile{"MMDB", &geodata::GeoXUrl::MMDB, &constant::PathConfig::MMDB, geodata::VerifyMMDBFile,
                               mmdb::ReloadIP};
const GeoDatabase kGeoASNFile{"ASN", &geodata::GeoXUrl::ASN, &constant::PathConfig::ASN, geodata::VerifyMMDBFile,
                              mmdb::ReloadASN};
const GeoDatabase kGeoIPFile{"GeoIP", &geodata::GeoXUrl::GeoIP, &constant::PathConfig::GeoIP, geodata::VerifyGeoIPFile,
                             geodata::ClearGeoIPCache};
const GeoDatabase kGeoSiteFile{"GeoSite", &geodata::GeoXUrl::GeoSite, &constant::PathConfig::GeoSite,
                               geodata::VerifyGeoSiteFile, geodata::ClearGeoSiteCache};

// One writer per database file: the bridge can start a single update while a full run is going.
net::AsyncMutex& geoFileLock(const GeoDatabase& db) {
  static net::AsyncMutex mmdbMu, asnMu, geoIPMu, geoSiteMu;
  // Databases are told apart by address, so callers must pass the constants above and not a copy;
  // a copy would end up on the GeoSite lock.
  if (&db == &kGeoMMDBFile) return mmdbMu;
  if (&db == &kGeoASNFile) return asnMu;
  if (&db == &kGeoIPFile) return geoIPMu;
  return geoSiteMu;
}

std::atomic<bool> geoUpdating{false};

struct GeoWritten {
  Result<void> result;
  bool invalid = false;  // the download did not pass the check: nothing was replaced
};

Task<Result<void>> updateGeoFile(const GeoDatabase& db) {
  auto& mu = geoFileLock(db);
  // Taken before the file is hashed: a run that waited sees what the earlier one wrote, and an
  // identical download then ends without a write.
  co_await mu.Lock();
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{mu};

  const std::string label = db.label;
  const std::string url = geodata::GeoXUrls().*db.url;
  const std::string path = (constant::Path().*db.path)();
  auto vehicle = resource::NewHTTPVehicle(url, path, "", {}, std::chrono::seconds(90), 0);

  // The all-zero hash stands for a file that cannot be read: any sound download replaces it.
  auto hashOld = [path] {
    auto data = resource::ReadWholeFile(path);
    return data ? utils::MakeHash(std::string_view(*data)) : utils::HashType{};
  };
  auto hashTask = RunBlocking(std::move(hashOld));
  const utils::HashType old = co_await std::move(hashTask);

  const Context ctx = Context::Background();
  auto read = vehicle->Read(ctx, old);
  auto got = co_await std::move(read);
  if (!got) co_return Fail(Errorf("can't download %s database file: %w", label, got.error()));
  // Comes before the empty check, so a read that reports the old hash succeeds whatever its data
  // holds. The engine keeps what it has loaded.
  if (got->hash == old) co_return Result<void>{};
  if (got->data.empty()) co_return Fail(Errorf("can't download %s database file: no data", label));

  auto verify = db.verify;
  auto write = [path, verify, data = std::move(got->data)] {
    GeoWritten w;
    w.result = resource::SafeWrite(path, data, [&](const std::string& tmp) {
      auto r = verify(tmp);
      // Tells a rejected download from a failed write. Both end in an error result, but a rejected
      // one returns before drop, as the old file is untouched.
      w.invalid = !r;
      return r;
    });
    return w;
  };
  auto writeTask = RunBlocking(std::move(write));
  GeoWritten w = co_await std::move(writeTask);
  if (w.invalid) co_return Fail(Errorf("invalid %s database file: %s", label, w.result.error().Message()));
  // Whether the rename happened or not, what the engine holds may no longer match the disk.
  db.drop();
  if (!w.result) co_return Fail(Errorf("can't save %s database file: %w", label, w.result.error()));
  co_return Result<void>{};
}

Task<Result<void>> updateGeoInUse() {
  std::vector<const GeoDatabase*> dbs;
  if (geodata::GeoIPUsed()) dbs.push_back(geodata::GeodataMode() ? &kGeoIPFile : &kGeoMMDBFile);
  if (geodata::ASNUsed()) dbs.push_back(&kGeoASNFile);
  if (geodata::GeoSiteUsed()) dbs.push_back(&kGeoSiteFile);
  if (dbs.empty()) co_return Result<void>{};
  auto [b, bctx] = batch::Batch<bool>::New(Runtime::Default().Next(), Context::Background());
  for (const auto* db : dbs) {
    b->Spawn(db->label, [db]() -> Task<Result<bool>> {
      // updateGeoFile works on a background context of its own, so a failure in one task does not
      // cancel the downloads of the others.
      auto r = co_await updateGeoFile(*db);
      if (!r) co_return Fail(r.error());
      co_return true;
    });
  }
  co_await b->Wait();
  if (auto e = b->Err()) co_return Fail(e->Err);
  co_return Result<void>{};
}

}  // namespace

// These hand back the task without being coroutines themselves; the reference they pass stays
// valid because the constants live as long as the process.
Task<Result<void>> UpdateMMDB() { return updateGeoFile(kGeoMMDBFile); }
Task<Result<void>> UpdateASN() { return updateGeoFile(kGeoASNFile); }
Task<Result<void>> UpdateGeoIp() { return updateGeoFile(kGeoIPFile); }
Task<Result<void>> UpdateGeoSite() { return updateGeoFile(kGeoSiteFile); }

Task<Result<void>> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (geoUpdating.exchange(true)) co_return Fail(Error::New("GEO database is updating, skip"));
  struct Release {
    ~Release() { geoUpdating.store(false); }
  } release;
  log::Infoln("[GEO] Updating GEO database");
  auto r = co_await updateGeoInUse();
  if (!r) {
    log::Errorln("[GEO] update GEO database error: %s", r.error());
    co_return r;
  }
  co_return Result<void>{};
}

}  // namespace vantorel::updater
