#pragma once
// The engine's persistent store "cache.db" in the home directory: the member chosen in each
// selector group, ETags of downloads, subscription information of providers, the control server's
// stored values and, when asked, the fake-IP bindings. One LMDB environment in one file, one named
// database per bucket; every operation is one transaction.
//
// A file that cannot be opened is logged once and every operation becomes a no-op returning the
// empty result: the engine runs on without remembering.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/profile/cachefile/records.h"

struct MDB_env;

namespace vantorel::cachefile {

inline constexpr size_t kMaxStorageKey = 64;
inline constexpr size_t kMaxStorageTotal = 1048576;
inline constexpr size_t kMaxStorageEntries = 16384;

class CacheFile {
 public:
  // Opens (creating, 0600) the store at path. Invalid or version-mismatched files are removed and
  // made anew; a file that still does not open leaves a CacheFile whose operations do nothing.
  // Without `durable` commits skip the flush to disk (tests that write thousands of entries).
  static std::unique_ptr<CacheFile> Open(const std::string& path, bool durable = true);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool IsOpen() const { return env_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Nothing when the store-selected switch is off.
  void SetSelected(std::string_view group, std::string_view member);
  // Group name to member name in key order; none when the switch is off or the store is closed.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const EtagWithHash& record);
  // The stored record, or an empty one.
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view provider, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view provider);

  // The stored bytes, or empty. A value that does not decode is logged and deleted.
  std::vector<uint8_t> GetStorage(std::string_view key);
  // Keys above 64 bytes and data above 1 MiB are refused; the oldest other entries are evicted
  // until the bucket stays within 16,384 entries and 1 MiB of data.
  void SetStorage(std::string_view key, std::span<const uint8_t> data);
  void DeleteStorage(std::string_view key);

  // ---- raw access (tests and the fake-IP pool's store, which owns the "fakeip" buckets) ----
  Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value);
  std::optional<std::string> Get(std::string_view bucket, std::string_view key);
  // Every record of bucket in key order, in one read transaction.
  void ForEach(std::string_view bucket, const std::function<void(std::string_view, std::string_view)>& fn);
  // Puts (value) and deletes (none) in one write transaction.
  using Change = std::pair<std::string, std::optional<std::string>>;
  Result<void> Write(std::string_view bucket, const std::vector<Change>& changes);
  // Empties bucket.
  Result<void> Drop(std::string_view bucket);

 private:
  CacheFile() = default;
  struct Txn;
  unsigned dbi(std::string_view bucket) const;
  void logWrite(const Error& e) const;

  std::string path_;
  MDB_env* env_ = nullptr;
  int hold_ = -1;  // the descriptor whose lock keeps other processes out of the file
  std::map<std::string, unsigned, std::less<>> dbis_;
};

// The process's cache file, opened on first use from the home directory.
CacheFile& Cache();

}  // namespace vantorel::cachefile
