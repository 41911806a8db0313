#pragma once
// The GeoSite and GeoIP list files: protocol-buffer records read by a small bounded reader of our
// own. Every length is checked against the bytes left before anything is taken or allocated, and
// lists grow only as the data proves their entries, so a hostile file costs at most its own size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::geodata {

// Domain_Type of a GeoSite entry.
enum class DomainType : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

struct DomainAttribute {
  std::string key;
  bool boolValue = false;
  int64_t intValue = 0;
};

struct Domain {
  DomainType type = DomainType::Plain;
  std::string value;
  std::vector<DomainAttribute> attribute;
};

struct CIDR {
  std::string ip;  // 4 or 16 bytes in a sound file
  uint32_t prefix = 0;
};

struct GeoSite {
  std::string countryCode;
  std::vector<Domain> domain;
};

struct GeoIP {
  std::string countryCode;
  std::vector<CIDR> cidr;
  bool reverseMatch = false;
};

// "proto: cannot parse invalid wire-format data"
const Error& ErrInvalidWire();

namespace pb {

// Reads one message's fields in order.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }
  size_t Pos() const { return pos_; }
  Result<uint64_t> Varint();
  // Field number and wire type.
  Result<std::pair<uint32_t, uint32_t>> Tag();
  // A length-delimited value.
  Result<std::string_view> Bytes();
  // Skips a value of the wire type.
  Result<void> Skip(uint32_t wireType);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A varint at the front of b; the value and its size, or none when it does not decode.
bool DecodeVarint(std::string_view b, uint64_t& value, size_t& size);

}  // namespace pb

Result<GeoSite> DecodeGeoSite(std::string_view data);
Result<GeoIP> DecodeGeoIP(std::string_view data);
Result<std::vector<GeoSite>> DecodeGeoSiteList(std::string_view data);
Result<std::vector<GeoIP>> DecodeGeoIPList(std::string_view data);

// Writers of the same records (tests, benchmarks and fuzz seeds).
std::string EncodeGeoSite(const GeoSite& site);
std::string EncodeGeoIP(const GeoIP& ip);
// One list entry (field 1 of the list) around an encoded record.
std::string EncodeListEntry(std::string_view record);

}  // namespace vantorel::geodata
