#pragma once
// The KCP tunnel's configuration: one record for client and server, its defaults, the mode
// presets and the derivation of the packet key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantorel::kcptun {

struct Config {
  std::string Key;    // empty: the default key setting
  std::string Crypt;  // packet cipher; unknown names become "aes"
  std::string Mode;   // preset of the four no-delay parameters
  int Conn = 0;
  int AutoExpire = 0;   // seconds
  int ScavengeTTL = 0;  // seconds
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;  // milliseconds
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;  // seconds
};

// The key used when a record leaves "key" empty. It is public (every build ships the same value),
// so it is a setting the engine may change, and a record that relies on it says so in the log.
inline constexpr std::string_view kShippedDefaultKey = "he'll be quiet";
std::string DefaultKey();
void SetDefaultKey(std::string key);

// Applies the defaults, the mode preset and the multiplexer version clamp; never fails. An empty
// Key takes DefaultKey(), with a warning that the packets are keyed with a public default.
void FillDefaults(Config& c);

// Values no behaviour is defined for: a pool size outside 1-65535, a keep-alive that is not
// positive. Checked after FillDefaults, before anything is built from the record.
Result<void> Validate(const Config& c);

// The 32-byte packet key: PBKDF2-HMAC-SHA1 over the key text with the tunnel's fixed salt.
std::array<uint8_t, 32> DeriveKey(std::string_view key);

}  // namespace vantorel::kcptun
