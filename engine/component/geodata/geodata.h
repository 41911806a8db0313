#pragma once
// The geo databases as the rules see them: settings written by configuration application, the
// initialisation that makes sure a database file exists and is sound before the first rule that
// needs it is built (downloading a missing or invalid file), and cached matchers per list name or
// code, built once and kept until the databases are updated.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/geodata/proto.h"
#include "component/geodata/strmatcher.h"

namespace vantorel::geodata {

// Download addresses of the four databases.
struct GeoXUrl {
  std::string GeoIP;
  std::string MMDB;
  std::string ASN;
  std::string GeoSite;
};

// Each read and written as a whole.
bool GeodataMode();
void SetGeodataMode(bool on);
std::string LoaderName();
void SetLoader(std::string name);
std::string SiteMatcher();
// "mph" and "hybrid" are kept as "mph", anything else as "succinct".
void SetSiteMatcher(std::string name);
GeoXUrl GeoXUrls();
void SetGeoXUrls(GeoXUrl urls);

// Whether a rule ever needed the database.
bool GeoIPUsed();
bool GeoSiteUsed();
bool ASNUsed();

// Make sure the file exists and is sound; download (and verify) it when it is missing or not.
Result<void> InitGeoSite();
Result<void> InitGeoIP();
Result<void> InitASN();
// Whether the current list file loads its "cn" entry; "not support name" for other files.
Result<void> Verify(const std::string& filename);

// What GEOIP rules in geodata mode ask.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const IPAddr& ip) const = 0;
  virtual int Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// "cn", "!cn", "cn@ads,...": the list's matcher, negated with "!", limited to entries that carry
// every named attribute.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(const std::string& spec);
Result<IPMatcherPtr> LoadGeoIPMatcher(const std::string& code);
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);
void ClearGeoSiteCache();
void ClearGeoIPCache();
// Move on every clear: a holder of a matcher built at another generation fetches it again.
uint64_t GeoSiteGeneration();
uint64_t GeoIPGeneration();

// Whether a file (a download waiting to replace a database) is sound: a list that the standard
// loader decodes with its "cn" entry, or a MaxMind database that opens.
Result<void> VerifyGeoSiteFile(const std::string& path);
Result<void> VerifyGeoIPFile(const std::string& path);
Result<void> VerifyMMDBFile(const std::string& path);

// Downloads url into path: the body must come with a 2xx status, goes to a temporary file in the
// same directory (0600), must pass `verify` (given the temporary file), and then replaces path.
Result<void> DownloadToPath(const std::string& url, const std::string& path,
                            const std::function<Result<void>(const std::string& tmpPath)>& verify);

}  // namespace vantorel::geodata
