#include "component/profile/cachefile/records.h"

#include <chrono>
#include <cstring>

namespace vantorel::cachefile {

Timestamp Timestamp::Now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {sec, static_cast<uint32_t>(rem)};
}

namespace {

// Writes the low bytes of v, highest first: 0x0102 with a width of 2 gives 01 02. Higher bits are
// dropped silently, so the caller must choose a width that holds the value.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putStr(std::string& out, std::string_view s) {
  if (s.size() < 32) {
    // Lengths up to 31 fit in the header byte itself: "Hash" has 4 characters and starts with
    // 0xa4.
    out.push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    putBE(out, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    putBE(out, s.size(), 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    putBE(out, s.size(), 4);
  }
  out.append(s);
}

// Binary has no form with the length inside the header byte, so even a 16-byte hash takes two
// bytes in front: 0xc4 and 0x10.
void putBin(std::string& out, std::span<const uint8_t> b) {
  if (b.size() <= 0xff) {
    out.push_back(static_cast<char>(0xc4));
    putBE(out, b.size(), 1);
  } else if (b.size() <= 0xffff) {
    out.push_back(static_cast<char>(0xc5));
    putBE(out, b.size(), 2);
  } else {
    out.push_back(static_cast<char>(0xc6));
    putBE(out, b.size(), 4);
  }
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// The smallest of the three timestamp forms that holds the value.
void putTime(std::string& out, const Timestamp& t) {
  auto sec = static_cast<uint64_t>(t.Sec);
  // Negative times must be ruled out first. Only the 12-byte form carries a signed second count.
  if (t.Sec >= 0 && (sec >> 34) == 0) {
    if (t.Nsec == 0 && (sec >> 32) == 0) {
      // The second byte, 0xff, is extension type -1, which MessagePack reserves for timestamps.
      // Appending these headers as C strings works because none contains a zero byte.
      out += "\xd6\xff";
      putBE(out, sec, 4);
    } else {
      out += "\xd7\xff";
      // Nanoseconds take the upper 30 bits and seconds the lower 34. This relies on Nsec being
      // below 1000000000, which is less than 2 to the power of 30.
      putBE(out, (static_cast<uint64_t>(t.Nsec) << 34) | sec, 8);
    }
  } else {
    out += "\xc7\x0c\xff";
    putBE(out, t.Nsec, 4);
    // A negative second count is written as its two's complement bits, and Time casts it back.
    putBE(out, sec, 8);
  }
}

// Allocated once and never destroyed, so the reference stays valid even while other statics are
// being torn down.
const Error& errShort() {
  static const Error& e = *new Error(Error::New("msgpack: unexpected end of data"));
  return e;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Done() const { return i_ == b_.size(); }

  Result<uint8_t> Byte() {
    if (i_ >= b_.size()) return Fail(errShort());
    return b_[i_++];
  }
  Result<uint64_t> BE(int n) {
    if (b_.size() - i_ < static_cast<size_t>(n)) return Fail(errShort());
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | b_[i_++];
    return v;
  }
  Result<std::span<const uint8_t>> Bytes(uint64_t n) {
    if (b_.size() - i_ < n) return Fail(errShort());
    auto s = b_.subspan(i_, n);
    i_ += n;
    return s;
  }
  // A map header: the number of entries.
  Result<uint64_t> MapLen() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    if ((*c & 0xf0) == 0x80) return *c & 0x0f;
    if (*c == 0xde) return BE(2);
    if (*c == 0xdf) return BE(4);
    return Fail(Errorf("msgpack: invalid code=%x decoding map length", *c));
  }
  Result<std::string> Str() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint64_t n;
    if ((*c & 0xe0) == 0xa0) {
      n = *c & 0x1f;
    } else if (*c >= 0xd9 && *c <= 0xdb) {
      auto r = BE(1 << (*c - 0xd9));
      if (!r) return Fail(r.error());
      n = *r;
    } else if (*c == 0xc0) {
      return std::string();
    } else {
      return Fail(Errorf("msgpack: invalid code=%x decoding string", *c));
    }
    auto s = Bytes(n);
    if (!s) return Fail(s.error());
    return std::string(reinterpret_cast<const char*>(s->data()), s->size());
  }
  // Binary (or a string, which the writers of this format may use); none for nil.
  Result<std::optional<std::vector<uint8_t>>> Bin() {
    if (i_ < b_.size() && b_[i_] == 0xc0) {
      ++i_;
      return std::optional<std::vector<uint8_t>>();
    }
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint64_t n;
    if (*c >= 0xc4 && *c <= 0xc6) {
      auto r = BE(1 << (*c - 0xc4));
      if (!r) return Fail(r.error());
      n = *r;
    } else if ((*c & 0xe0) == 0xa0) {
      n = *c & 0x1f;
    } else if (*c >= 0xd9 && *c <= 0xdb) {
      auto r = BE(1 << (*c - 0xd9));
      if (!r) return Fail(r.error());
      n = *r;
    } else {
      return Fail(Errorf("msgpack: invalid code=%x decoding bytes length", *c));
    }
    auto s = Bytes(n);
    if (!s) return Fail(s.error());
    return std::optional<std::vector<uint8_t>>(std::in_place, s->begin(), s->end());
  }
  Result<Timestamp> Time() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    if (*c == 0xc0) return Timestamp{};
    uint64_t n;
    if (*c == 0xd6) {
      n = 4;
    } else if (*c == 0xd7) {
      n = 8;
    } else if (*c == 0xc7) {
      auto r = BE(1);
      if (!r) return Fail(r.error());
      n = *r;
    } else {
      return Fail(Errorf("msgpack: invalid code=%x decoding time", *c));
    }
    auto type = Byte();
    if (!type) return Fail(type.error());
    if (*type != 0xff) return Fail(Errorf("msgpack: unexpected ext id=%d decoding time", static_cast<int8_t>(*type)));
    if (n == 4) {
      auto s = BE(4);
      if (!s) return Fail(s.error());
      return Timestamp{static_cast<int64_t>(*s), 0};
    }
    if (n == 8) {
      auto v = BE(8);
      if (!v) return Fail(v.error());
      auto nsec = static_cast<uint32_t>(*v >> 34);
      if (nsec > 999999999) return Fail(Error::New("msgpack: invalid timestamp nanoseconds"));
      return Timestamp{static_cast<int64_t>(*v & ((uint64_t{1} << 34) - 1)), nsec};
    }
    if (n == 12) {
      auto nsec = BE(4);
      if (!nsec) return Fail(nsec.error());
      auto sec = BE(8);
      if (!sec) return Fail(sec.error());
      if (*nsec > 999999999) return Fail(Error::New("msgpack: invalid timestamp nanoseconds"));
      return Timestamp{static_cast<int64_t>(*sec), static_cast<uint32_t>(*nsec)};
    }
    return Fail(Errorf("msgpack: invalid ext len=%d decoding time", n));
  }
  // Steps over one value of any type (nesting is bounded).
  Result<void> Skip(int depth = 0) {
    if (depth > 32) return Fail(Error::New("msgpack: nesting too deep"));
    auto c = Byte();
    if (!c) return Fail(c.error());
    const uint8_t x = *c;
    auto skipN = [&](uint64_t n) -> Result<void> {
      auto s = Bytes(n);
      if (!s) return Fail(s.error());
      return {};
    };
    auto items = [&](uint64_t n) -> Result<void> {
      for (uint64_t k = 0; k < n; ++k)
        if (auto r = Skip(depth + 1); !r) return r;
      return {};
    };
    if (x <= 0x7f || x >= 0xe0 || x == 0xc0 || x == 0xc2 || x == 0xc3) return {};
    if ((x & 0xf0) == 0x80) return items(2 * (x & 0x0f));
    if ((x & 0xf0) == 0x90) return items(x & 0x0f);
    if ((x & 0xe0) == 0xa0) return skipN(x & 0x1f);
    switch (x) {
      case 0xc4:
      case 0xc5:
      case 0xc6:
      case 0xd9:
      case 0xda:
      case 0xdb: {
        int w = x <= 0xc6 ? 1 << (x - 0xc4) : 1 << (x - 0xd9);
        auto n = BE(w);
        if (!n) return Fail(n.error());
        return skipN(*n);
      }
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        auto n = BE(1 << (x - 0xc7));
        if (!n) return Fail(n.error());
        return skipN(*n + 1);
      }
      case 0xca:
      case 0xce:
      case 0xd2: return skipN(4);
      case 0xcb:
      case 0xcf:
      case 0xd3: return skipN(8);
      case 0xcc:
      case 0xd0: return skipN(1);
      case 0xcd:
      case 0xd1: return skipN(2);
      case 0xd4: return skipN(2);
      case 0xd5: return skipN(3);
      case 0xd6: return skipN(5);
      case 0xd7: return skipN(9);
      case 0xd8: return skipN(17);
      case 0xdc:
      case 0xdd: {
        auto n = BE(x == 0xdc ? 2 : 4);
        if (!n) return Fail(n.error());
        return items(*n);
      }
      case 0xde:
      case 0xdf: {
        auto n = BE(x == 0xde ? 2 : 4);
        if (!n) return Fail(n.error());
        return items(2 * *n);
      }
      default: return Fail(Errorf("msgpack: invalid code=%x", x));
    }
  }

 private:
  std::span<const uint8_t> b_;
  size_t i_ = 0;
};

// Walks a map, handing each key to on(key, reader); unknown keys must be skipped by on.
template <class F>
Result<void> eachEntry(std::span<const uint8_t> b, F on) {
  Reader r(b);
  auto n = r.MapLen();
  if (!n) return Fail(n.error());
  for (uint64_t k = 0; k < *n; ++k) {
    auto key = r.Str();
    if (!key) return Fail(key.error());
    // If on read too little or too much, the next Str would start in the middle of a value.
    if (auto res = on(*key, r); !res) return res;
  }
  return {};
}

}  // namespace

std::string Encode(const EtagWithHash& r) {
  std::string out;
  // Map header for three entries. The low digit must match the number of fields written below, or
  // decoding goes wrong.
  out.push_back(static_cast<char>(0x83));
  putStr(out, "Hash");
  putBin(out, r.Hash);
  putStr(out, "ETag");
  putStr(out, r.ETag);
  putStr(out, "Time");
  putTime(out, r.Time);
  return out;
}

std::string Encode(const StorageData& r) {
  std::string out;
  out.push_back(static_cast<char>(0x82));
  putStr(out, "Data");
  if (r.Data)
    putBin(out, *r.Data);
  else
    out.push_back(static_cast<char>(0xc0));
  putStr(out, "Time");
  putTime(out, r.Time);
  return out;
}

Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> b) {
  EtagWithHash out;
  auto res = eachEntry(b, [&](const std::string& key, Reader& r) -> Result<void> {
    if (key == "Hash") {
      auto v = r.Bin();
      if (!v) return Fail(v.error());
      // The length must be checked before the copy, which always takes the full size of Hash. A
      // nil hash passes and leaves the default.
      if (*v && (*v)->size() != out.Hash.size())
        return Fail(Errorf("msgpack: hash of %d bytes, want 16", (*v)->size()));
      if (*v) std::memcpy(out.Hash.data(), (*v)->data(), out.Hash.size());
      return {};
    }
    if (key == "ETag") {
      auto v = r.Str();
      if (!v) return Fail(v.error());
      out.ETag = std::move(*v);
      return {};
    }
    if (key == "Time") {
      auto v = r.Time();
      if (!v) return Fail(v.error());
      out.Time = *v;
      return {};
    }
    return r.Skip();
  });
  if (!res) return Fail(res.error());
  return out;
}

Result<StorageData> DecodeStorageData(std::span<const uint8_t> b) {
  StorageData out;
  auto res = eachEntry(b, [&](const std::string& key, Reader& r) -> Result<void> {
    if (key == "Data") {
      auto v = r.Bin();
      if (!v) return Fail(v.error());
      // Nil data stays none instead of becoming an empty vector, so a record survives encoding and
      // decoding unchanged.
      out.Data = std::move(*v);
      return {};
    }
    if (key == "Time") {
      auto v = r.Time();
      if (!v) return Fail(v.error());
      out.Time = *v;
      return {};
    }
    return r.Skip();
  });
  if (!res) return Fail(res.error());
  return out;
}

}  // namespace vantorel::cachefile
