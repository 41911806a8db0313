#pragma once
// Loaders of one named list out of "GeoSite.dat" or "GeoIP.dat": the standard loader decodes the
// whole file; the memory-conserving loader (the default) scans the file for the one entry and
// decodes only that. Loaders are found by name.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/geodata/proto.h"

namespace vantorel::geodata {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // File names are taken below the home directory.
  virtual Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& list) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) = 0;
};

class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  LoaderImplementation& Impl() { return *impl_; }
  // The list from the current GeoSite / GeoIP file.
  Result<std::vector<Domain>> LoadGeoSite(const std::string& list);
  Result<std::vector<CIDR>> LoadGeoIP(const std::string& code);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// "memconservative" or "standard"; else "unable to locate GeoData loader %s".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name);

// ASCII case folding: codes are ASCII.
bool EqualFold(std::string_view a, std::string_view b);

// The file offset and length of the first list entry whose code equals `code` (case folded), by
// the scan the memory-conserving loader does. Exposed for fuzzing.
struct ScanResult {
  enum class Outcome { Found, NotFound, BadForm } outcome;
  std::string entry;  // the whole entry when found
};
ScanResult ScanForEntry(std::FILE* f, std::string_view code);

}  // namespace vantorel::geodata
