// Record data in zone-file presentation form. Every reader checks its bounds and gives up on the
// first malformed field, and the record is then written in the generic form instead, so hostile
// data never yields a partial text.

#include "dnsmsg/rdata_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "dnsmsg/msg.h"

namespace vantorel::dns {

namespace {

// Turns one record's wire data into text by walking it with a Reader, a cursor whose successful
// reads move it forward, so fields have to be read in wire order. RDataText asks known() for the
// type's own layout; known() reads the fields into optionals and usually hands them to fields(),
// which joins them and checks that the cursor reached the end. SVCB parameters and type bit maps
// have loops of their own. An empty optional travels up to RDataText, which then writes the whole
// record as hex. Reader owns no bytes, so the data must outlive it and the spans it returns.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}

  bool Done() const { return at_ == d_.size(); }
  // The subtraction is unsigned, so at_ must not pass the size: it would wrap to a huge count and
  // the bounds checks built on it would let everything through.
  size_t Left() const { return d_.size() - at_; }

  std::optional<uint32_t> U8() { return take(1); }
  std::optional<uint32_t> U16() { return take(2); }
  std::optional<uint32_t> U32() { return take(4); }
  // A view of the next n bytes. On failure the cursor stays where it was, so a later, shorter read
  // can still succeed on the wrong bytes; callers must therefore test every field, not just the
  // last one.
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (n > Left()) return std::nullopt;
    auto b = d_.subspan(at_, n);
    at_ += n;
    return b;
  }
  // Consumes everything left, which may be nothing. An empty result is not an error here, so
  // callers that need at least one byte test Done() first.
  std::span<const uint8_t> Rest() {
    auto b = d_.subspan(at_);
    at_ = d_.size();
    return b;
  }
  std::optional<std::string> Name() {
    std::string out;
    const char* err = nullptr;
    // ReadName gets all the data plus an offset, not a subspan, so the offset it returns counts
    // from the start of the data and can be stored in at_ directly. Zero can only mean an error,
    // since even the root name takes one byte.
    size_t next = ReadName(d_, at_, out, &err);
    if (next == 0) return std::nullopt;
    at_ = next;
    return out;
  }
  // A <character-string>: one length byte and that many bytes.
  std::optional<std::span<const uint8_t>> CharString() {
    auto n = U8();
    if (!n) return std::nullopt;
    return Bytes(*n);
  }

 private:
  // Big-endian integer of n bytes, at most 4, or the shift would push the first bytes out of the
  // 32-bit value. For example {1, 187} gives 1 * 256 + 187 = 443.
  std::optional<uint32_t> take(size_t n) {
    if (n > Left()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | d_[at_ + i];
    at_ += n;
    return v;
  }
  std::span<const uint8_t> d_;
  size_t at_ = 0;
};

std::string hexUpper(std::span<const uint8_t> b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

std::string base64(std::span<const uint8_t> b) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes. The
  // loop leaves zero, one or two bytes for the branches below.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    for (int k = 18; k >= 0; k -= 6) s.push_back(table[(v >> k) & 63]);
  }
  // One byte left gives two digits and two pad signs: 0x4D becomes 0x4D0000, whose top six-bit
  // groups are 19 and 16, so "TQ==". The first index needs no mask because v has 24 bits.
  if (i + 1 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16;
    s += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    s += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return s;
}

// Base32 with the extended hex alphabet, no padding (NSEC3 hashed owner names).
std::string base32hex(std::span<const uint8_t> b) {
  static const char* table = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string s;
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t x : b) {
    // Bits already written are not cleared from buf; they drift out at the top, and the mask with
    // 31 hides them. At most 12 bits are pending at a time, well within 32.
    buf = buf << 8 | x;
    bits += 8;
    while (bits >= 5) {
      s.push_back(table[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are padded with zeros on the right to make a full digit. The single byte
  // 0xFF gives 31 ("V"), then its three remaining bits 111 become 11100 = 28 ("S").
  if (bits > 0) s.push_back(table[(buf << (5 - bits)) & 31]);
  return s;
}

// The bytes of a <character-string> between double quotes: '"' and '\' escaped, bytes outside
// printable ASCII as \DDD.
std::string quoted(std::span<const uint8_t> b) {
  std::string s = "\"";
  for (uint8_t c : b) {
    if (c == '"' || c == '\\') {
      s.push_back('\\');
      s.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      // Room for the backslash, three digits and the terminator. The digits are decimal, not
      // octal: byte 200 is written as \200.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      s += buf;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  s.push_back('"');
  return s;
}

// Needs at least 4 bytes and does not check; known() and the list helper in svcbValue() pass
// exactly 4.
std::string ipv4(std::span<const uint8_t> b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Reads 16 bytes through the bare pointer, so the caller must have checked the length.
std::string ipv6(std::span<const uint8_t> b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return {};
  return buf;
}

// YYYYMMDDHHmmSS in UTC, as signature times are written.
std::string sigTime(uint32_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// The types of an NSEC/NSEC3 type bit map, by mnemonic.
std::optional<std::string> typeBitmap(std::span<const uint8_t> b) {
  // Each mnemonic is added with a space before it, so the result can be appended straight to the
  // preceding field, and an empty bit map adds nothing.
  std::string s;
  Reader r(b);
  int last = -1;
  while (!r.Done()) {
    auto window = r.U8();
    auto len = r.U8();
    // Windows must strictly increase, which rules out repeats; last starts at -1 so that window 0
    // is accepted. A window covers 256 types, hence at most 32 bytes of bits.
    if (!window || !len || *len == 0 || *len > 32 || int(*window) <= last) return std::nullopt;
    last = int(*window);
    auto bits = r.Bytes(*len);
    if (!bits) return std::nullopt;
    for (size_t i = 0; i < bits->size(); i++) {
      for (int k = 0; k < 8; k++) {
        // The highest bit of a byte stands for the lowest type number. With window 0 and bytes
        // {0x40, 0x01}, the set bits are i = 0, k = 1 (type 1) and i = 1, k = 7 (type 15).
        if ((*bits)[i] & (0x80 >> k)) s += " " + TypeName(static_cast<uint16_t>(*window * 256 + i * 8 + k));
      }
    }
  }
  return s;
}

const char* svcbKeyName(uint16_t key) {
  switch (key) {
    case 0: return "mandatory";
    case 1: return "alpn";
    case 2: return "no-default-alpn";
    case 3: return "port";
    case 4: return "ipv4hint";
    case 5: return "ech";
    case 6: return "ipv6hint";
    case 7: return "dohpath";
    default: return nullptr;
  }
}

std::string svcbKey(uint16_t key) {
  if (const char* n = svcbKeyName(key)) return n;
  return "key" + std::to_string(key);
}

// One SvcParam's value text; none when malformed.
std::optional<std::string> svcbValue(uint16_t key, std::span<const uint8_t> v) {
  Reader r(v);
  std::string s;
  // Splits the value into items of size bytes and joins their texts with commas. An empty value or
  // an incomplete last item is malformed, so one() can rely on getting exactly size bytes.
  auto list = [&](size_t size, auto one) -> std::optional<std::string> {
    if (v.empty() || v.size() % size) return std::nullopt;
    for (size_t i = 0; i < v.size(); i += size) {
      if (i) s += ',';
      s += one(v.subspan(i, size));
    }
    return s;
  };
  switch (key) {
    case 0:
      if (v.empty() || v.size() % 2) return std::nullopt;
      while (!r.Done()) {
        if (!s.empty()) s += ',';
        // Dereferenced without a test because the even length checked above guarantees two bytes
        // whenever the reader is not done.
        s += svcbKey(static_cast<uint16_t>(*r.U16()));
      }
      return s;
    case 1: {
      // Commas and backslashes inside an identifier are escaped twice: once for the list, once
      // for the quoted string.
      while (!r.Done()) {
        auto id = r.CharString();
        if (!id || id->empty()) return std::nullopt;
        if (!s.empty()) s += ',';
        for (uint8_t c : *id) {
          if (c == ',' || c == '\\') s += "\\\\";
          if (c == '"') s += '\\';
          if (c < 0x20 || c > 0x7e) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            s += buf;
          } else {
            s.push_back(static_cast<char>(c));
          }
        }
      }
      return "\"" + s + "\"";
    }
    case 2:
      // This key is a bare flag: a value makes it malformed, and the empty text returned tells
      // svcb() to print the key without "=".
      if (!v.empty()) return std::nullopt;
      return s;
    case 3:
      if (v.size() != 2) return std::nullopt;
      return std::to_string(*r.U16());
    case 4: return list(4, ipv4);
    case 5: return base64(v);
    case 6: return list(16, ipv6);
    default: {
      auto q = quoted(v);
      return q;
    }
  }
}

std::optional<std::string> svcb(Reader& r) {
  auto priority = r.U16();
  auto target = r.Name();
  if (!priority || !target) return std::nullopt;
  std::string s = std::to_string(*priority) + " " + *target;
  int last = -1;
  while (!r.Done()) {
    auto key = r.U16();
    auto len = r.U16();
    // Keys must strictly increase, so duplicates are refused too. Port (3) followed by alpn (1)
    // fails here and sends the whole record to the generic form.
    if (!key || !len || int(*key) <= last) return std::nullopt;
    last = int(*key);
    auto value = r.Bytes(*len);
    if (!value) return std::nullopt;
    auto text = svcbValue(static_cast<uint16_t>(*key), *value);
    if (!text) return std::nullopt;
    s += " " + svcbKey(static_cast<uint16_t>(*key));
    // Tests the text, not the wire value: an unnamed key with an empty value has the text "" in
    // quotes and is printed as key8="".
    if (!text->empty()) s += "=" + *text;
  }
  return s;
}

// Joins the fields with single spaces; none when any is missing or data is left over.
template <class... T>
std::optional<std::string> fields(Reader& r, T&&... parts) {
  std::string s;
  bool ok = true;
  auto add = [&](auto&& p) {
    if (!ok) return;
    if (!p) {
      ok = false;
      return;
    }
    if (!s.empty()) s += ' ';
    s += *p;
  };
  (add(parts), ...);
  // Done() is read after the arguments were evaluated, and r is a reference, so it sees the
  // position behind the last field. MX data {0, 10, 0, 1} parse as 10 and ".", but the byte left
  // over rejects them.
  if (!ok || !r.Done()) return std::nullopt;
  return s;
}

std::optional<std::string> num(std::optional<uint32_t> v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Applies a formatter to a field that may be missing and passes the missing state on, so that
// fields() can find it later.
template <class F>
std::optional<std::string> map(std::optional<std::span<const uint8_t>> b, F f) {
  if (!b) return std::nullopt;
  return f(*b);
}

// None covers both a type without a layout here and data that do not fit the layout; RDataText
// treats the two alike.
std::optional<std::string> known(uint16_t type, std::span<const uint8_t> data) {
  Reader r(data);
  switch (type) {
    case TypeA:
      if (data.size() != 4) return std::nullopt;
      return ipv4(data);
    case TypeAAAA:
      if (data.size() != 16) return std::nullopt;
      return ipv6(data);
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
    case TypeDNAME: return fields(r, r.Name());
    case TypeSOA: {
      // The fields are read into variables first because C++ does not fix the order in which
      // function arguments are evaluated; reads placed directly in the fields() call could run out
      // of wire order. Declarators within one declaration do run left to right.
      auto mname = r.Name();
      auto rname = r.Name();
      auto serial = num(r.U32()), refresh = num(r.U32()), retry = num(r.U32()), expire = num(r.U32()),
           minimum = num(r.U32());
      return fields(r, mname, rname, serial, refresh, retry, expire, minimum);
    }
    case 13: {  // HINFO
      auto cpu = map(r.CharString(), quoted);
      auto os = map(r.CharString(), quoted);
      return fields(r, cpu, os);
    }
    case TypeMX: {
      auto pref = num(r.U16());
      auto host = r.Name();
      return fields(r, pref, host);
    }
    case TypeTXT:
    case 99: {  // SPF: one character-string at least
      // Without this test the loop would not run and empty data would yield an empty text instead
      // of the generic form.
      if (data.empty()) return std::nullopt;
      std::string s;
      while (!r.Done()) {
        auto piece = r.CharString();
        if (!piece) return std::nullopt;
        if (!s.empty()) s += ' ';
        s += quoted(*piece);
      }
      return s;
    }
    case TypeSRV: {
      auto priority = num(r.U16()), weight = num(r.U16()), port = num(r.U16());
      auto target = r.Name();
      return fields(r, priority, weight, port, target);
    }
    case 35: {  // NAPTR
      auto order = num(r.U16()), pref = num(r.U16());
      auto flags = map(r.CharString(), quoted), services = map(r.CharString(), quoted),
           regexp = map(r.CharString(), quoted);
      auto replacement = r.Name();
      return fields(r, order, pref, flags, services, regexp, replacement);
    }
    case 43: {  // DS
      auto tag = num(r.U16()), alg = num(r.U8()), digestType = num(r.U8());
      // An empty digest has to be caught here: its hex would be a present but empty string, which
      // fields() accepts.
      if (r.Done()) return std::nullopt;
      auto digest = std::optional<std::string>(hexUpper(r.Rest()));
      return fields(r, tag, alg, digestType, digest);
    }
    case 46: {  // RRSIG
      auto covered = r.U16();
      // TypeName needs a number, so the missing state is carried over by hand; the two signature
      // times below do the same.
      auto coveredText = covered ? std::optional<std::string>(TypeName(static_cast<uint16_t>(*covered))) : std::nullopt;
      auto alg = num(r.U8()), labels = num(r.U8()), ttl = num(r.U32());
      auto expiration = r.U32();
      auto inception = r.U32();
      auto exp = expiration ? std::optional<std::string>(sigTime(*expiration)) : std::nullopt;
      auto inc = inception ? std::optional<std::string>(sigTime(*inception)) : std::nullopt;
      auto tag = num(r.U16());
      auto signer = r.Name();
      if (r.Done()) return std::nullopt;
      auto sig = std::optional<std::string>(base64(r.Rest()));
      return fields(r, coveredText, alg, labels, ttl, exp, inc, tag, signer, sig);
    }
    case 47: {  // NSEC
      auto next = r.Name();
      if (!next) return std::nullopt;
      auto types = typeBitmap(r.Rest());
      if (!types) return std::nullopt;
      // No separator is added, since the type list brings its own leading space.
      return *next + *types;
    }
    case 48: {  // DNSKEY
      auto flags = num(r.U16()), protocol = num(r.U8()), alg = num(r.U8());
      if (r.Done()) return std::nullopt;
      auto key = std::optional<std::string>(base64(r.Rest()));
      return fields(r, flags, protocol, alg, key);
    }
    case 50: {  // NSEC3
      auto alg = num(r.U8()), flags = num(r.U8()), iterations = num(r.U16());
      // An empty salt is written as "-", which keeps the field visible in the space-separated
      // text.
      auto salt =
          map(r.CharString(), [](std::span<const uint8_t> b) { return b.empty() ? std::string("-") : hexUpper(b); });
      auto next = map(r.CharString(), base32hex);
      if (!alg || !flags || !iterations || !salt || !next) return std::nullopt;
      auto types = typeBitmap(r.Rest());
      if (!types) return std::nullopt;
      return *alg + " " + *flags + " " + *iterations + " " + *salt + " " + *next + *types;
    }
    case 52: {  // TLSA
      auto usage = num(r.U8()), selector = num(r.U8()), matching = num(r.U8());
      if (r.Done()) return std::nullopt;
      auto cert = std::optional<std::string>(hexUpper(r.Rest()));
      return fields(r, usage, selector, matching, cert);
    }
    case TypeSVCB:
    case TypeHTTPS: return svcb(r);
    case 257: {  // CAA
      auto flags = num(r.U8());
      auto tag = r.CharString();
      if (!flags || !tag || tag->empty()) return std::nullopt;
      std::string tagText(tag->begin(), tag->end());
      for (char c : tagText) {
        // The tag is printed without quotes or escapes, so anything but ASCII letters and digits,
        // such as a space, would blur the field borders.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
      }
      return *flags + " " + tagText + " " + quoted(r.Rest());
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::string RDataText(uint16_t type, std::span<const uint8_t> data) {
  if (auto s = known(type, data)) return *s;
  // The generic form is \#, the byte count and the hex digits: {10, 0, 0} becomes \# 3 0A0000.
  // Empty data end after the count, as \# 0 with no trailing space.
  return "\\# " + std::to_string(data.size()) + (data.empty() ? "" : " " + hexUpper(data));
}

}  // namespace vantorel::dns
