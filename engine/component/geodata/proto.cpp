/*
 * Decodes and encodes GeoSite and GeoIP records in the protobuf wire format without generated
 * code. On the way in, pb::Reader splits a buffer into tags and values, eachField drives it over
 * one message, and a small handler per message type stores the fields it knows. Nested messages
 * are decoded from views into the same buffer, and the first malformed value fails the whole
 * decode. On the way out, each nested message is built in its own string first, since its length
 * has to precede it.
 */
#include "component/geodata/proto.h"

namespace vantorel::geodata {

const Error& ErrInvalidWire() {
  // The object is allocated once and not deleted, so the reference stays valid even while other
  // statics are being destroyed at exit.
  static const Error& e = *new Error(Error::New("proto: cannot parse invalid wire-format data"));
  return e;
}

namespace pb {

// Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300 with size 2. The
// tenth byte can supply only bit 63, so a value above 1 there would overflow and is refused. On
// failure size is left untouched and value may be partial.
bool DecodeVarint(std::string_view b, uint64_t& value, size_t& size) {
  value = 0;
  for (size_t i = 0; i < b.size() && i < 10; i++) {
    uint8_t c = uint8_t(b[i]);
    if (i == 9 && c > 1) return false;
    value |= uint64_t(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) {
      size = i + 1;
      return true;
    }
  }
  return false;
}

Result<uint64_t> Reader::Varint() {
  uint64_t v = 0;
  size_t n = 0;
  if (!DecodeVarint(data_.substr(pos_), v, n)) return Fail(ErrInvalidWire());
  pos_ += n;
  return v;
}

// The low three bits are the wire type and the rest is the field number: 0x12 is field 2, wire
// type 2. Field numbers run from 1 to 2^29 - 1, and the check precedes the cast to 32 bits.
Result<std::pair<uint32_t, uint32_t>> Reader::Tag() {
  auto t = Varint();
  if (!t) return Fail(t.error());
  uint64_t field = *t >> 3;
  if (field == 0 || field > 0x1fffffff) return Fail(ErrInvalidWire());
  return std::pair<uint32_t, uint32_t>(uint32_t(field), uint32_t(*t & 7));
}

// Returns a view into the reader's data, not a copy, so it lives only as long as that buffer.
// Comparing with the bytes left, rather than adding n to pos_, avoids overflow for a huge length.
Result<std::string_view> Reader::Bytes() {
  auto n = Varint();
  if (!n) return Fail(n.error());
  if (*n > data_.size() - pos_) return Fail(ErrInvalidWire());
  auto out = data_.substr(pos_, size_t(*n));
  pos_ += size_t(*n);
  return out;
}

// Must follow Tag directly, with the value still unread. Wire type 1 is a fixed 8 bytes and 5 a
// fixed 4; a varint or length-delimited value is read and dropped.
Result<void> Reader::Skip(uint32_t wireType) {
  switch (wireType) {
    case 0: {
      auto v = Varint();
      if (!v) return Fail(v.error());
      return {};
    }
    case 1:
    case 5: {
      size_t n = wireType == 1 ? 8 : 4;
      if (n > data_.size() - pos_) return Fail(ErrInvalidWire());
      pos_ += n;
      return {};
    }
    case 2: {
      auto b = Bytes();
      if (!b) return Fail(b.error());
      return {};
    }
    default: return Fail(ErrInvalidWire());  // groups are not used by these records
  }
}

}  // namespace pb

namespace {

// Walks the fields of one message; `field` handles the known ones and reports whether it took the
// value. Values of unknown fields, or of known fields in another wire type, are skipped.
template <class F>
Result<void> eachField(std::string_view data, F field) {
  pb::Reader r(data);
  while (!r.Done()) {
    auto tag = r.Tag();
    if (!tag) return Fail(tag.error());
    // A handler that returns false must not have moved the reader, because Skip then reads the
    // same value from its start.
    auto took = field(r, tag->first, tag->second);
    if (!took) return Fail(took.error());
    if (!*took) {
      if (auto s = r.Skip(tag->second); !s) return Fail(s.error());
    }
  }
  return {};
}

// The wire type is tested before anything is read, which keeps the promise eachField relies on.
// The bytes are copied into out, so the result outlives the input buffer.
Result<bool> takeString(pb::Reader& r, uint32_t wire, std::string& out) {
  if (wire != 2) return false;
  auto b = r.Bytes();
  if (!b) return Fail(b.error());
  out.assign(*b);
  return true;
}

Result<bool> takeVarint(pb::Reader& r, uint32_t wire, uint64_t& out) {
  if (wire != 0) return false;
  auto v = r.Varint();
  if (!v) return Fail(v.error());
  out = *v;
  return true;
}

Result<DomainAttribute> decodeAttribute(std::string_view data) {
  DomainAttribute a;
  auto r = eachField(data, [&](pb::Reader& rd, uint32_t f, uint32_t w) -> Result<bool> {
    uint64_t v = 0;
    switch (f) {
      case 1: return takeString(rd, w, a.key);
      case 2: {
        auto t = takeVarint(rd, w, v);
        // Stores only when the value was taken. Without the test, a field 2 of another wire type
        // would reset boolValue from the untouched v of 0.
        if (t && *t) a.boolValue = v != 0;
        return t;
      }
      case 3: {
        auto t = takeVarint(rd, w, v);
        if (t && *t) a.intValue = int64_t(v);
        return t;
      }
      default: return false;
    }
  });
  if (!r) return Fail(r.error());
  return a;
}

Result<Domain> decodeDomain(std::string_view data) {
  Domain d;
  auto r = eachField(data, [&](pb::Reader& rd, uint32_t f, uint32_t w) -> Result<bool> {
    switch (f) {
      case 1: {
        uint64_t v = 0;
        auto t = takeVarint(rd, w, v);
        if (t && *t) d.type = DomainType(int32_t(v));
        return t;
      }
      case 2: return takeString(rd, w, d.value);
      case 3: {
        if (w != 2) return false;
        auto b = rd.Bytes();
        if (!b) return Fail(b.error());
        auto a = decodeAttribute(*b);
        if (!a) return Fail(a.error());
        // Repeated fields append in file order, while for single fields such as the value above
        // the last occurrence wins.
        d.attribute.push_back(std::move(*a));
        return true;
      }
      default: return false;
    }
  });
  if (!r) return Fail(r.error());
  return d;
}

// The address is kept as raw bytes and the prefix as read; nothing here relates one to the other.
Result<CIDR> decodeCIDR(std::string_view data) {
  CIDR c;
  auto r = eachField(data, [&](pb::Reader& rd, uint32_t f, uint32_t w) -> Result<bool> {
    switch (f) {
      case 1: return takeString(rd, w, c.ip);
      case 2: {
        uint64_t v = 0;
        auto t = takeVarint(rd, w, v);
        if (t && *t) c.prefix = uint32_t(v);
        return t;
      }
      default: return false;
    }
  });
  if (!r) return Fail(r.error());
  return c;
}

// dec handles one entry's bytes, so the same walk builds both list types. One entry that fails to
// decode discards the whole list.
template <class T, class Dec>
Result<std::vector<T>> decodeList(std::string_view data, Dec dec) {
  std::vector<T> out;
  auto r = eachField(data, [&](pb::Reader& rd, uint32_t f, uint32_t w) -> Result<bool> {
    if (f != 1 || w != 2) return false;
    auto b = rd.Bytes();
    if (!b) return Fail(b.error());
    auto e = dec(*b);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
    return true;
  });
  if (!r) return Fail(r.error());
  return out;
}

// Writers.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast to char keeps the low eight bits: seven of payload plus the continuation bit. 300
    // is written as AC, then 02.
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
// Writes the field even when b is empty, so an empty nested message still counts as an element;
// callers leave out empty strings themselves.
void putBytes(std::string& out, uint32_t field, std::string_view b) {
  putVarint(out, (uint64_t(field) << 3) | 2);
  putVarint(out, b.size());
  out.append(b);
}
void putUint(std::string& out, uint32_t field, uint64_t v) {
  // Zero is omitted, as proto3 does for default values, so a reader sees no field at all.
  if (v == 0) return;
  putVarint(out, uint64_t(field) << 3);
  putVarint(out, v);
}

}  // namespace

Result<GeoSite> DecodeGeoSite(std::string_view data) {
  GeoSite s;
  auto r = eachField(data, [&](pb::Reader& rd, uint32_t f, uint32_t w) -> Result<bool> {
    switch (f) {
      case 1: return takeString(rd, w, s.countryCode);
      case 2: {
        if (w != 2) return false;
        auto b = rd.Bytes();
        if (!b) return Fail(b.error());
        auto d = decodeDomain(*b);
        if (!d) return Fail(d.error());
        s.domain.push_back(std::move(*d));
        return true;
      }
      default: return false;
    }
  });
  if (!r) return Fail(r.error());
  return s;
}

Result<GeoIP> DecodeGeoIP(std::string_view data) {
  GeoIP g;
  auto r = eachField(data, [&](pb::Reader& rd, uint32_t f, uint32_t w) -> Result<bool> {
    switch (f) {
      case 1: return takeString(rd, w, g.countryCode);
      case 2: {
        if (w != 2) return false;
        auto b = rd.Bytes();
        if (!b) return Fail(b.error());
        auto c = decodeCIDR(*b);
        if (!c) return Fail(c.error());
        g.cidr.push_back(std::move(*c));
        return true;
      }
      case 3: {
        uint64_t v = 0;
        auto t = takeVarint(rd, w, v);
        if (t && *t) g.reverseMatch = v != 0;
        return t;
      }
      default: return false;
    }
  });
  if (!r) return Fail(r.error());
  return g;
}

Result<std::vector<GeoSite>> DecodeGeoSiteList(std::string_view data) {
  return decodeList<GeoSite>(data, DecodeGeoSite);
}

Result<std::vector<GeoIP>> DecodeGeoIPList(std::string_view data) { return decodeList<GeoIP>(data, DecodeGeoIP); }

std::string EncodeGeoSite(const GeoSite& site) {
  std::string out;
  // The code goes first because ScanForEntry accepts an entry only if it opens with field 1. An
  // entry with an empty code has no such field.
  if (!site.countryCode.empty()) putBytes(out, 1, site.countryCode);
  for (const auto& d : site.domain) {
    std::string dm;
    putUint(dm, 1, uint64_t(d.type));
    if (!d.value.empty()) putBytes(dm, 2, d.value);
    for (const auto& a : d.attribute) {
      std::string am;
      if (!a.key.empty()) putBytes(am, 1, a.key);
      putUint(am, 2, a.boolValue ? 1 : 0);
      // A negative intValue becomes a large unsigned number and takes ten bytes; decodeAttribute
      // casts it back.
      putUint(am, 3, uint64_t(a.intValue));
      putBytes(dm, 3, am);
    }
    putBytes(out, 2, dm);
  }
  return out;
}

std::string EncodeGeoIP(const GeoIP& ip) {
  std::string out;
  if (!ip.countryCode.empty()) putBytes(out, 1, ip.countryCode);
  for (const auto& c : ip.cidr) {
    std::string cm;
    if (!c.ip.empty()) putBytes(cm, 1, c.ip);
    putUint(cm, 2, c.prefix);
    putBytes(out, 2, cm);
  }
  putUint(out, 3, ip.reverseMatch ? 1 : 0);
  return out;
}

// Adds the tag and length that make a record a list element: a 20-byte record becomes 22 bytes,
// starting 0A 14. Results appended one after another form a list that DecodeGeoSiteList or
// DecodeGeoIPList can read, provided the records are of the matching type.
std::string EncodeListEntry(std::string_view record) {
  std::string out;
  putBytes(out, 1, record);
  return out;
}

}  // namespace vantorel::geodata
