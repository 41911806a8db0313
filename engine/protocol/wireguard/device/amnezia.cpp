#include "protocol/wireguard/device/amnezia.h"

#include <charconv>
#include <chrono>

#include "protocol/wireguard/device/noise.h"

namespace vantorel::wireguard {
namespace {

// Takes both letter cases and returns -1 for anything else, which the caller must test before
// shifting: 'b' and 'B' give 11.
int AwgHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Highest byte first: 0x01020304 appends 1, 2, 3, 4.
void AwgPutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint32_t HeaderRange::Pick() const {
  if (lo == hi) return lo;
  // Counted in 64 bits because the full range 0 to 0xffffffff has 2^32 values, which would become
  // 0 in 32 bits; that case takes a plain random number instead. For 5-7 the span is 3, so an
  // offset of 0 to 2 is added to 5.
  uint64_t span = uint64_t{hi} - lo + 1;
  if (span > 0xffffffffULL) return RandomUint32();
  return lo + static_cast<uint32_t>(RandomUniform(static_cast<uint32_t>(span)));
}

Result<HeaderRange> ParseHeaderRange(std::string_view text) {
  // Splits at the first dash. In "5-9-12" the upper part is "9-12", which ParseDecimal refuses
  // because it must consume the whole text; "-5" fails on its empty lower part.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto v = ParseDecimal<uint32_t>(text);
    if (!v) return Fail(Errorf("invalid header value %q", std::string(text)));
    return HeaderRange{*v, *v};
  }
  auto lo = ParseDecimal<uint32_t>(text.substr(0, dash));
  auto hi = ParseDecimal<uint32_t>(text.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return Fail(Errorf("invalid header range %q", std::string(text)));
  return HeaderRange{*lo, *hi};
}

// Reads tags left to right, with blanks allowed between them, and returns a template only if the
// whole text is valid. "<b 0x0aFF><r 4><t>" yields three tags of 2, 4 and 4 bytes, 10 in total.
Result<SignatureTemplate> SignatureTemplate::Parse(std::string_view text) {
  SignatureTemplate t;
  size_t total = 0;
  size_t i = 0;
  auto bad = [&](std::string_view why) { return Fail(Errorf("invalid signature packet: %s", std::string(why))); };
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (text[i] != '<') return bad("expected '<'");
    auto end = text.find('>', i);
    if (end == std::string_view::npos) return bad("unclosed tag");
    std::string_view body = text.substr(i + 1, end - i - 1);
    i = end + 1;
    auto sp = body.find(' ');
    // Without a space sp is npos, so substr takes the whole body: "<t>" has the name "t" and an
    // empty argument. A space right after '<' makes the name empty and ends as an unknown tag.
    std::string_view name = body.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view{} : body.substr(sp + 1);
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
    Tag tag;
    if (name == "b") {
      if (arg.size() < 2 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X')) return bad("<b> needs 0x and hex");
      arg.remove_prefix(2);
      // Two digits make one byte, so "0xabc" is refused, as is a bare "0x".
      if (arg.empty() || arg.size() % 2 != 0) return bad("<b> needs an even count of hex digits");
      for (size_t k = 0; k < arg.size(); k += 2) {
        int h = AwgHexDigit(arg[k]), l = AwgHexDigit(arg[k + 1]);
        if (h < 0 || l < 0) return bad("<b> holds a non-hex digit");
        tag.bytes.push_back(static_cast<uint8_t>(h << 4 | l));
      }
      tag.kind = Kind::kBytes;
      tag.n = tag.bytes.size();
    } else if (name == "r" || name == "rd" || name == "rc") {
      auto n = ParseDecimal<uint32_t>(arg);
      // A missing count lands here too, since ParseDecimal returns none for empty text.
      if (!n || *n == 0) return bad("a random tag needs a positive count");
      tag.kind = name == "r" ? Kind::kRandom : name == "rd" ? Kind::kDigits : Kind::kLetters;
      tag.n = *n;
    } else if (name == "t" || name == "c") {
      if (!arg.empty()) return bad("<t> and <c> take no argument");
      tag.kind = name == "t" ? Kind::kTime : Kind::kCount;
      // Must equal what Render appends for these kinds, because Size and the length limit both
      // rely on n.
      tag.n = 4;
    } else {
      return bad("unknown tag");
    }
    total += tag.n;
    // Checked per tag, so an oversized count such as <r 4294967295> is refused during parsing,
    // before Render could allocate for it.
    if (total > amnezia_choices::kMaxDatagram) return bad("longer than a datagram");
    t.tags_.push_back(std::move(tag));
  }
  if (t.tags_.empty()) return bad("empty");
  return t;
}

size_t SignatureTemplate::Size() const {
  size_t n = 0;
  for (auto& t : tags_) n += t.n;
  return n;
}

std::vector<uint8_t> SignatureTemplate::Render(uint32_t packetCount) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  out.reserve(Size());
  for (auto& t : tags_) {
    switch (t.kind) {
      case Kind::kBytes: out.insert(out.end(), t.bytes.begin(), t.bytes.end()); break;
      case Kind::kRandom: {
        size_t at = out.size();
        out.resize(at + t.n);
        RandomBytes({out.data() + at, t.n});
        break;
      }
      case Kind::kDigits:
        for (size_t k = 0; k < t.n; ++k) out.push_back(static_cast<uint8_t>('0' + RandomUniform(10)));
        break;
      case Kind::kLetters:
        for (size_t k = 0; k < t.n; ++k) out.push_back(static_cast<uint8_t>(kLetters[RandomUniform(52)]));
        break;
      case Kind::kTime: {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        AwgPutBE32(out, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
        break;
      }
      case Kind::kCount: AwgPutBE32(out, packetCount); break;
    }
  }
  return out;
}

// Three outcomes: true when stored, false for an unknown key, an error for a known key with a bad
// value. On an error the earlier value stays, because assignment follows successful parsing.
Result<bool> AmneziaParams::Set(std::string_view key, std::string_view value) {
  auto number = [&](uint32_t& slot) -> Result<bool> {
    auto v = ParseDecimal<uint32_t>(value);
    if (!v) return Fail(Errorf("invalid %s value %q", std::string(key), std::string(value)));
    slot = *v;
    return true;
  };
  if (key == "jc") return number(jc);
  if (key == "jmin") return number(jmin);
  if (key == "jmax") return number(jmax);
  if (key == "s1") return number(s1);
  if (key == "s2") return number(s2);
  if (key == "s3") return number(s3);
  if (key == "s4") return number(s4);
  if (key == "itime") {
    auto v = ParseDecimal<uint64_t>(value);
    if (!v) return Fail(Errorf("invalid itime value %q", std::string(value)));
    itime = *v;
    return true;
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto r = ParseHeaderRange(value);
    if (!r) return Fail(Errorf("%s: %w", std::string(key), r.error()));
    h[key[1] - '1'] = *r;
    return true;
  }
  int slot = -1;
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') slot = key[1] - '1';
  if (key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3') slot = 5 + key[1] - '1';
  if (slot >= 0) {
    // An empty value clears the slot; Parse would reject it as an empty template.
    if (value.empty()) {
      signatures[slot].reset();
      return true;
    }
    auto t = SignatureTemplate::Parse(value);
    if (!t) return Fail(Errorf("%s: %w", std::string(key), t.error()));
    signatures[slot] = std::move(*t);
    return true;
  }
  return false;
}

Result<> AmneziaParams::Validate() const {
  using amnezia_choices::kMaxDatagram;
  // The junk sizes matter only when junk is sent, so with jc at 0 they pass unchecked.
  if (jmin > jmax && jc > 0) return Fail(Errorf("jmin %d is above jmax %d", jmin, jmax));
  if (jc > 0 && jmax > kMaxDatagram) return Fail(Errorf("jmax %d is above %d", jmax, int(kMaxDatagram)));
  // Each padding must leave room for its message within one datagram; for s4 that is the smallest
  // transport message plus 1500 bytes.
  if (s1 > kMaxDatagram - kInitiationSize || s2 > kMaxDatagram - kResponseSize ||
      s3 > kMaxDatagram - kCookieReplySize || s4 > kMaxDatagram - kTransportMinSize - 1500)
    return Fail(Error::New("padding larger than a datagram"));
  // Compares each pair once. Bounds are inclusive, so one shared value counts as overlap: 5-10 and
  // 10-20 collide at 10, and a type of 10 would fit both kinds. The defaults 1, 2, 3, 4 pass.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (h[a].lo <= h[b].hi && h[b].lo <= h[a].hi)
        return Fail(Errorf("header ranges h%d and h%d overlap", a + 1, b + 1));
  return {};
}

// A junk count or one set signature is enough; jmin, jmax and itime alone produce no datagrams.
bool AmneziaParams::HasJunk() const {
  if (jc > 0) return true;
  for (auto& s : signatures)
    if (s) return true;
  return false;
}

}  // namespace vantorel::wireguard
