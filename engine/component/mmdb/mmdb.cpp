/*
 * Maps IP addresses to country codes or network owners using MaxMind-format files. The first
 * caller after start or a reload opens the file through a shared holder, and later callers get the
 * same reader, or the same stored error, until a reload empties the holder. A look-up walks the
 * database tree to a record, and the reader then decodes that record by the layout its database
 * type calls for. Decoded country codes are kept per record, while ASN answers are decoded on each
 * call.
 */
#include "component/mmdb/mmdb.h"

#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "common/log/log.h"
#include "constant/path.h"

namespace vantorel::mmdb {

namespace {

// The record at an address, or none. IPv4 is looked up as IPv4, so IPv4 trees are found either way.
std::optional<MMDB_lookup_result_s> lookup(const Database& db, const IPAddr& ip) {
  if (!ip.IsValid()) return std::nullopt;
  // The union gives the library one sockaddr pointer whichever family is filled in; sin_family or
  // sin6_family tells it which member to read.
  union {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } u;
  if (ip.Is4() || ip.Is4In6()) {
    u.v4 = {};
    u.v4.sin_family = AF_INET;
    auto b = ip.Unmap().As4();
    std::memcpy(&u.v4.sin_addr, b.data(), 4);
  } else {
    u.v6 = {};
    u.v6.sin6_family = AF_INET6;
    std::memcpy(&u.v6.sin6_addr, ip.Bytes().data(), 16);
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db.Raw(), &u.sa, &err);
  if (err != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
  return r;
}

std::string utf8(const MMDB_entry_data_s& d) { return std::string(d.utf8_string, d.data_size); }

// Follows a path of map keys from the record's entry; the closing nullptr ends the variadic list.
// With no keys the result is the entry's own top value, which the single-code layout relies on.
template <class... Path>
std::optional<MMDB_entry_data_s> value(MMDB_lookup_result_s& r, Path... path) {
  MMDB_entry_data_s d;
  if (MMDB_get_value(&r.entry, &d, path..., nullptr) != MMDB_SUCCESS || !d.has_data) return std::nullopt;
  return d;
}

// A reader opened once per reload. Look-ups read the result without a lock; only the first
// caller after a reload opens the file, under the lock, while the others wait for it.
template <class R>
struct Instance {
  using Value = Result<std::shared_ptr<const R>>;
  // Held while opening and while resetting, so the two cannot interleave. `cur` is null until a
  // load finishes, then points at either a reader or the error.
  std::mutex mu;
  std::shared_ptr<const Value> cur;
};

template <class R>
Result<std::shared_ptr<const R>> open(Instance<R>& inst, std::string (constant::PathConfig::*pathOf)(),
                                      const char* loadMsg, const char* failMsg) {
  if (auto c = std::atomic_load(&inst.cur)) return *c;
  std::lock_guard lk(inst.mu);
  // Checked again under the lock, because another caller may have finished the load while this one
  // waited; without it each waiter would open the file again.
  if (auto c = std::atomic_load(&inst.cur)) return *c;
  std::string path = (constant::Path().*pathOf)();
  log::Infoln(loadMsg, path);
  auto db = Database::Open(path);
  typename Instance<R>::Value v = Fail(Error::New("not opened"));
  if (db) {
    v = std::shared_ptr<const R>(std::make_shared<R>(*db));
  } else {
    log::Errorln(failMsg, db.error().Message());
    // A failure is stored like a success, so later callers get the error at once and do not retry
    // the file on each look-up.
    v = Fail(db.error());
  }
  auto next = std::make_shared<const typename Instance<R>::Value>(std::move(v));
  std::atomic_store(&inst.cur, next);
  return *next;
}

Instance<IPReader>& ipInstance() {
  static Instance<IPReader> i;
  return i;
}
Instance<ASNReader>& asnInstance() {
  static Instance<ASNReader> i;
  return i;
}

}  // namespace

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  // The constructor is private, which rules out make_shared here.
  auto db = std::shared_ptr<Database>(new Database());
  db->db_ = std::make_unique<MMDB_s>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (rc != MMDB_SUCCESS) {
    // Dropping the handle keeps the destructor from calling MMDB_close on a database that never
    // opened.
    db->db_.reset();
    if (rc == MMDB_IO_ERROR) return Fail(Errorf("%s: %s", MMDB_strerror(rc), std::strerror(errno)));
    return Fail(Error::New(MMDB_strerror(rc)));
  }
  if (db->db_->metadata.database_type) db->type_ = db->db_->metadata.database_type;
  return db;
}

Database::~Database() {
  if (db_) MMDB_close(db_.get());
}

IPReader::IPReader(std::shared_ptr<Database> db) : db_(std::move(db)) {
  const std::string& t = db_->Type();
  // The type name fixes the record layout once for the reader's lifetime; a name that matches
  // neither special type is read as a country record.
  kind_ = t == kSingleCodeType ? Kind::SingleCode : t == "Kelm-geoip0" ? Kind::CodeList : Kind::CountryRecord;
}

std::vector<std::string> IPReader::decode(void* entryPtr) const {
  // Rebuilds a look-up result around the bare entry, since value() takes one and reads only its
  // entry.
  MMDB_lookup_result_s r{};
  r.found_entry = true;
  r.entry = *static_cast<MMDB_entry_s*>(entryPtr);
  std::vector<std::string> out;
  switch (kind_) {
    case Kind::CountryRecord: {
      auto d = value(r, "country", "iso_code");
      // Country databases built from registry data keep the code in a flat "country_code" field.
      if (!d || d->type != MMDB_DATA_TYPE_UTF8_STRING) d = value(r, "country_code");
      if (d && d->type == MMDB_DATA_TYPE_UTF8_STRING && d->data_size > 0) {
        std::string code = utf8(*d);
        // Only codes from country records are lowered, so "US" becomes "us"; the other two layouts
        // keep their text as stored.
        for (auto& c : code) c = char(std::tolower(uint8_t(c)));
        out.push_back(std::move(code));
      }
      break;
    }
    case Kind::SingleCode: {
      auto d = value(r);
      if (d && d->type == MMDB_DATA_TYPE_UTF8_STRING && d->data_size > 0) out.push_back(utf8(*d));
      break;
    }
    case Kind::CodeList: {
      MMDB_entry_data_list_s* list = nullptr;
      // The list is freed on every way out: a failed walk may still hand back what it built.
      struct Free {
        // Held by reference because the list is still null here and is only filled in by the call
        // below.
        MMDB_entry_data_list_s*& l;
        ~Free() { MMDB_free_entry_data_list(l); }
      } release{list};
      if (MMDB_get_entry_data_list(&r.entry, &list) != MMDB_SUCCESS || !list) break;
      const MMDB_entry_data_s& top = list->entry_data;
      if (top.type == MMDB_DATA_TYPE_UTF8_STRING) {
        out.push_back(utf8(top));
      } else if (top.type == MMDB_DATA_TYPE_ARRAY) {
        // Only the array's direct text elements count; other elements are skipped whole.
        uint32_t n = top.data_size;
        // The library flattens the value into a linked list in which a container is followed by
        // its contents, so the first element comes right after the array's own node.
        MMDB_entry_data_list_s* e = list->next;
        for (uint32_t i = 0; i < n && e; i++) {
          if (e->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING) {
            out.push_back(utf8(e->entry_data));
            e = e->next;
          } else {
            // Skip a nested value: maps and arrays announce how many items follow.
            uint64_t pending = 1;
            // Counts the nodes still to pass. For a map of two pairs, pending goes from 1 to 0 and
            // then up to 4, and the four key and value nodes bring it back to 0, leaving e on the
            // next direct element.
            while (pending > 0 && e) {
              pending--;
              if (e->entry_data.type == MMDB_DATA_TYPE_MAP) pending += 2 * uint64_t(e->entry_data.data_size);
              if (e->entry_data.type == MMDB_DATA_TYPE_ARRAY) pending += e->entry_data.data_size;
              e = e->next;
            }
          }
        }
      }
      break;
    }
  }
  return out;
}

std::vector<std::string> IPReader::LookupCode(const IPAddr& ip) const {
  auto c = LookupCodes(ip);
  return c ? *c : std::vector<std::string>{};
}

Codes IPReader::LookupCodes(const IPAddr& ip) const {
  // Shared by every address without a record, so a miss allocates nothing after the first; it is
  // never destroyed and stays usable during process exit.
  static const Codes& none = *new Codes(std::make_shared<const std::vector<std::string>>());
  auto r = lookup(*db_, ip);
  if (!r) return none;
  // Addresses that land on the same record share its offset, which makes the offset the cache key.
  const uint32_t offset = r->entry.offset;
  auto& slot = slots_[(offset * 2654435761u >> 16) % kSlots];
  // Two offsets can hash to one slot, so the stored offset must match before its codes are used.
  // The acquire load pairs with the release store below, making the entry's contents visible to
  // readers that take no lock.
  if (const Decoded* d = slot.load(std::memory_order_acquire); d && d->offset == offset) return d->codes;
  auto codes = std::make_shared<const std::vector<std::string>>(decode(&r->entry));
  std::lock_guard lk(mu_);
  // Appending to a deque leaves existing elements in place, so pointers already held in slots or
  // by readers stay valid even when a slot is overwritten. Once 4096 entries exist nothing more is
  // added, and uncached records are decoded on each call.
  if (decoded_.size() < kMaxDecoded) {
    decoded_.push_back({offset, codes});
    slot.store(&decoded_.back(), std::memory_order_release);
  }
  return codes;
}

std::pair<std::string, std::string> ASNReader::LookupASN(const IPAddr& ip) const {
  const std::string& t = db_->Type();
  if (t == "GeoLite2-ASN" || t == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    // In these databases an address without a record gives "0" and an empty name, whereas the
    // ipinfo layout below gives two empty texts.
    std::pair<std::string, std::string> out{"0", ""};
    auto r = lookup(*db_, ip);
    if (!r) return out;
    if (auto d = value(*r, "autonomous_system_number")) {
      uint64_t n = 0;
      switch (d->type) {
        case MMDB_DATA_TYPE_UINT16: n = d->uint16; break;
        case MMDB_DATA_TYPE_UINT32: n = d->uint32; break;
        case MMDB_DATA_TYPE_UINT64: n = d->uint64; break;
        // Goes through uint32_t so that a negative value is not sign-extended: -1 becomes
        // 4294967295.
        case MMDB_DATA_TYPE_INT32: n = uint64_t(uint32_t(d->int32)); break;
        default: break;
      }
      out.first = std::to_string(uint32_t(n));
    }
    if (auto d = value(*r, "autonomous_system_organization"); d && d->type == MMDB_DATA_TYPE_UTF8_STRING) {
      out.second = utf8(*d);
    }
    return out;
  }
  if (t == "ipinfo generic_asn_free.mmdb") {
    std::pair<std::string, std::string> out;
    auto r = lookup(*db_, ip);
    if (!r) return out;
    if (auto d = value(*r, "asn"); d && d->type == MMDB_DATA_TYPE_UTF8_STRING) {
      std::string asn = utf8(*d);
      // Drops the two-letter prefix, so "AS64500" becomes "64500"; a text shorter than two
      // characters gives an empty number.
      out.first = asn.size() >= 2 ? asn.substr(2) : std::string();
    }
    if (auto d = value(*r, "name"); d && d->type == MMDB_DATA_TYPE_UTF8_STRING) out.second = utf8(*d);
    return out;
  }
  log::Warnln("Unsupported ASN type: %s", t);
  return {};
}

Result<std::shared_ptr<const IPReader>> IPInstance() {
  return open(ipInstance(), &constant::PathConfig::MMDB, "Load MMDB file: %s", "Can't load MMDB: %s");
}

Result<std::shared_ptr<const ASNReader>> ASNInstance() {
  return open(asnInstance(), &constant::PathConfig::ASN, "Load ASN file: %s", "Can't load ASN: %s");
}

void ReloadIP() {
  // Waits for a load in progress, which could otherwise store its result after the reset and undo
  // it. Callers still holding the old reader keep it and its database alive until they let go.
  std::lock_guard lk(ipInstance().mu);
  std::atomic_store(&ipInstance().cur, std::shared_ptr<const Instance<IPReader>::Value>());
}

void ReloadASN() {
  std::lock_guard lk(asnInstance().mu);
  std::atomic_store(&asnInstance().cur, std::shared_ptr<const Instance<ASNReader>::Value>());
}

// Opens a separate handle that is closed again on return; the shared readers are not touched.
bool Verify(const std::string& path) { return bool(Database::Open(path)); }

}  // namespace vantorel::mmdb
