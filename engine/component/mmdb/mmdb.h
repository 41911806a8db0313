#pragma once
// The MaxMind-format databases: the country database (codes of an address) and the ASN database
// (number and organisation of an address), each opened once on first use and shared read-only by
// every task. A database that cannot be opened is an error for its callers and no match for the
// rules; the process carries on, and the next reload tries again.

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

struct MMDB_s;

namespace vantorel::mmdb {

// An opened database file.
class Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  const std::string& Type() const { return type_; }
  MMDB_s* Raw() const { return db_.get(); }

 private:
  Database() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
};

enum class Kind : uint8_t { CountryRecord = 0, SingleCode = 1, CodeList = 2 };

// The database type name that marks single-code country databases.
inline constexpr const char* kSingleCodeType = "Kelm-geoip1";

using Codes = std::shared_ptr<const std::vector<std::string>>;

class IPReader {
 public:
  explicit IPReader(std::shared_ptr<Database> db);
  Kind kind() const { return kind_; }
  // The codes of an address, possibly none.
  std::vector<std::string> LookupCode(const IPAddr& ip) const;
  // The same, shared: a database holds a few hundred distinct records, so each record's codes are
  // decoded once and every later look-up that lands on it only walks the tree.
  Codes LookupCodes(const IPAddr& ip) const;

 private:
  struct Decoded {
    uint32_t offset;
    Codes codes;
  };
  std::vector<std::string> decode(void* entry) const;

  std::shared_ptr<Database> db_;
  Kind kind_;
  static constexpr size_t kSlots = 1024, kMaxDecoded = 4096;
  mutable std::array<std::atomic<const Decoded*>, kSlots> slots_{};
  mutable std::mutex mu_;
  mutable std::deque<Decoded> decoded_;  // owns what the slots point at; never shrinks
};

class ASNReader {
 public:
  explicit ASNReader(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  // The number as decimal text and the organisation; empty texts for an unknown database type.
  std::pair<std::string, std::string> LookupASN(const IPAddr& ip) const;

 private:
  std::shared_ptr<Database> db_;
};

// Opened on first use after start or after a reload; the opening error is kept until the reload.
Result<std::shared_ptr<const IPReader>> IPInstance();
Result<std::shared_ptr<const ASNReader>> ASNInstance();
void ReloadIP();
void ReloadASN();

// Whether the file opens as a MaxMind database.
bool Verify(const std::string& path);

}  // namespace vantorel::mmdb
