#include "protocol/shadowsocks/kcptun/config.h"

#include <openssl/evp.h>

#include <mutex>

#include "common/log/log.h"

namespace vantorel::kcptun {

namespace {

// The salt every peer of the tunnel uses for the packet key: a protocol constant.
constexpr std::string_view kKeySalt = "kcp-go";
constexpr int kKeyIterations = 4096;

std::mutex defaultKeyMu;
std::string& defaultKeyRef() {
  static std::string key(kShippedDefaultKey);
  return key;
}

struct Preset {
  std::string_view name;
  int noDelay, interval, resend, noCongestion;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

void orDefault(int& v, int def) {
  if (v == 0) v = def;
}

}  // namespace

std::string DefaultKey() {
  std::lock_guard lock(defaultKeyMu);
  return defaultKeyRef();
}

void SetDefaultKey(std::string key) {
  std::lock_guard lock(defaultKeyMu);
  defaultKeyRef() = std::move(key);
}

void FillDefaults(Config& c) {
  if (c.Key.empty()) {
    c.Key = DefaultKey();
    if (c.Key == kShippedDefaultKey) {
      log::Warnln("kcptun: no key set, packets are keyed with the public default key");
    }
  }
  if (c.Crypt.empty()) c.Crypt = "aes";
  if (c.Mode.empty()) c.Mode = "fast";
  orDefault(c.Conn, 1);
  orDefault(c.ScavengeTTL, 600);
  orDefault(c.MTU, 1350);
  orDefault(c.SndWnd, 128);
  orDefault(c.RcvWnd, 512);
  orDefault(c.DataShard, 10);
  orDefault(c.ParityShard, 3);
  orDefault(c.Interval, 50);
  orDefault(c.SockBuf, 4194304);
  orDefault(c.SmuxVer, 1);
  orDefault(c.SmuxBuf, 4194304);
  orDefault(c.FrameSize, 8192);
  orDefault(c.StreamBuf, 2097152);
  orDefault(c.KeepAlive, 10);

  for (const auto& p : kPresets) {
    if (c.Mode == p.name) {
      c.NoDelay = p.noDelay;
      c.Interval = p.interval;
      c.Resend = p.resend;
      c.NoCongestion = p.noCongestion;
      break;
    }
  }
  if (c.SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", c.SmuxVer);
    c.SmuxVer = 2;
  }
  if (c.AutoExpire != 0 && c.AutoExpire < c.ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Result<void> Validate(const Config& c) {
  if (c.Conn < 1 || c.Conn > 65535) return Fail(Errorf("kcptun: conn %d outside 1-65535", c.Conn));
  if (c.KeepAlive <= 0) return Fail(Errorf("kcptun: keepalive %d must be positive", c.KeepAlive));
  return {};
}

std::array<uint8_t, 32> DeriveKey(std::string_view key) {
  std::array<uint8_t, 32> out{};
  PKCS5_PBKDF2_HMAC_SHA1(key.data(), static_cast<int>(key.size()),
                         reinterpret_cast<const unsigned char*>(kKeySalt.data()), static_cast<int>(kKeySalt.size()),
                         kKeyIterations, static_cast<int>(out.size()), out.data());
  return out;
}

}  // namespace vantorel::kcptun
