/*
 * Turns the text of a WireGuard configuration request, one key=value per line, into a UapiConfig,
 * and supplies the prefix type used for allowed IPs. ParseUapi reads device keys until the first
 * public_key; from there each line applies to the peer opened last. It only records what was asked
 * for, and the first bad line ends the parse with an error instead of a partial config.
 */
#include "protocol/wireguard/device/uapi.h"

#include <sodium.h>

#include <charconv>

namespace vantorel::wireguard {
namespace {

// Accepts exactly 64 hex digits. With no ignore set and no end pointer, sodium_hex2bin fails on
// any other character.
std::optional<Key> HexKey(std::string_view s) {
  Key k;
  size_t n = 0;
  if (s.size() != 64 || sodium_hex2bin(k.data(), 32, s.data(), s.size(), nullptr, &n, nullptr) != 0 || n != 32)
    return std::nullopt;
  return k;
}

std::optional<bool> Truth(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

}  // namespace

bool AllowedPrefix::Contains(const IPAddr& ip) const {
  if (ip.BitLen() != addr.BitLen()) return false;
  auto& a = addr.Bytes();
  auto& b = ip.Bytes();
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  int rest = bits % 8;
  // Besides being a shortcut, this keeps a /128 from reading a[16], one past the last address
  // byte.
  if (rest == 0) return true;
  // For a /20, full is 2 and rest is 4, so the third byte is compared under mask 0xf0.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string AllowedPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<AllowedPrefix> AllowedPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(text.substr(0, slash));
  auto bits = ParseDecimal<int>(text.substr(slash + 1));
  if (!ip || !bits || !ip->Zone().empty() || *bits < 0 || *bits > ip->BitLen()) return std::nullopt;
  if (ip->Is4In6()) return std::nullopt;
  auto b = ip->Bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(*bits - 8 * i, 0, 8);
    b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  AllowedPrefix p;
  p.addr = ip->Is4() ? IPAddr::V4({b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
  p.bits = *bits;
  return p;
}

Result<UapiConfig> ParseUapi(std::string_view text, const AmneziaParams* amneziaBase,
                             const std::function<void(std::string)>& log) {
  UapiConfig cfg;
  UapiPeer* peer = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still parsed: pos moves to the end of the text and the loop
    // stops after it.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Error::New("failed to parse line: no \"=\""));
    // The split is at the first "=", so a value may itself contain one.
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Values of these keys appear neither in the log nor in the error text built by bad; only the
    // key name does.
    bool secret = key == "private_key" || key == "preshared_key" || key == "public_key";
    if (log) log("UAPI: " + std::string(key) + "=" + (secret ? std::string("(hidden)") : std::string(value)));
    auto bad = [&](std::string_view what) {
      return Fail(Errorf("invalid %s value%s", std::string(key),
                         secret ? std::string()
                                : ": " + std::string(value) + (what.empty() ? "" : " (") + std::string(what) +
                                      (what.empty() ? "" : ")")));
    };
    if (key == "public_key") {
      auto k = HexKey(value);
      if (!k) return bad("");
      cfg.peers.emplace_back();
      // Taken afresh after each emplace_back, because growing the list may move the peers already
      // in it. A repeated public_key opens another entry and is not merged with the first.
      peer = &cfg.peers.back();
      peer->publicKey = *k;
      continue;
    }
    // Device keys are known only before the first peer; a listen_port after a public_key is
    // reported as an invalid peer key.
    if (!peer) {
      if (key == "private_key") {
        if (value.empty()) {
          cfg.privateKey = Key{};
          continue;
        }
        auto k = HexKey(value);
        if (!k) return bad("");
        cfg.privateKey = *k;
      } else if (key == "listen_port") {
        auto v = ParseDecimal<uint16_t>(value);
        if (!v) return bad("");
        cfg.listenPort = *v;
      } else if (key == "fwmark") {
        // The bind's sockets carry the engine's own routing mark.
        if (!value.empty() && !ParseDecimal<uint32_t>(value)) return bad("");
      } else if (key == "replace_peers") {
        auto v = Truth(value);
        if (!v) return bad("");
        cfg.replacePeers = *v;
      } else if (amneziaBase) {
        // The first key not handled above starts from a copy of the base parameters, so those the
        // text does not name keep their base values. Without such a key, cfg.amnezia is left
        // alone.
        if (!cfg.amnezia) cfg.amnezia = *amneziaBase;
        auto set = cfg.amnezia->Set(key, value);
        if (!set) return Fail(set.error());
        // Set answers in two layers: its own error is passed on as it is, while a false result is
        // reported as an unknown device key.
        if (!*set) return Fail(Errorf("invalid UAPI device key: %s", std::string(key)));
      } else {
        return Fail(Errorf("invalid UAPI device key: %s", std::string(key)));
      }
      continue;
    }
    // A repeated key overwrites the earlier value for this peer, except allowed_ip, which appends.
    if (key == "update_only") {
      auto v = Truth(value);
      if (!v) return bad("");
      peer->updateOnly = *v;
    } else if (key == "remove") {
      auto v = Truth(value);
      if (!v) return bad("");
      peer->remove = *v;
    } else if (key == "preshared_key") {
      auto k = HexKey(value);
      if (!k) return bad("");
      peer->presharedKey = *k;
    } else if (key == "endpoint") {
      auto ep = AddrPort::Parse(value);
      if (!ep || !ep->IsValid()) return bad("");
      ep->addr = ep->addr.Unmap();
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseDecimal<uint16_t>(value);
      if (!v) return bad("");
      peer->keepalive = *v;
    } else if (key == "replace_allowed_ips") {
      auto v = Truth(value);
      if (!v) return bad("");
      peer->replaceAllowedIPs = *v;
    } else if (key == "allowed_ip") {
      auto p = AllowedPrefix::Parse(value);
      if (!p) return bad("");
      peer->allowedIPs.push_back(*p);
    } else if (key == "protocol_version") {
      // The version is checked but not stored; a value of 2 gives "invalid protocol_version value:
      // 2 (only version 1)".
      if (value != "1") return bad("only version 1");
    } else {
      return Fail(Errorf("invalid UAPI peer key: %s", std::string(key)));
    }
  }
  return cfg;
}

}  // namespace vantorel::wireguard
