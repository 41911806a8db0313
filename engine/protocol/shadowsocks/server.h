#pragma once
// The Shadowsocks server: "none", the AEAD methods of the client's method set, the 2022 methods
// (one pre-shared key; their own time window, salt and packet id checks, ss2022/server.h) and,
// for any other name, the legacy cipher table (any case, stream ciphers included). One TCP socket per address
// of Listen and, with Udp, one UDP socket beside it. Every stream's request address is read under
// the header deadline; a stream that fails it is closed without a word. AEAD request salts (of
// either table) pass a bounded replay filter.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "constant/listener.h"
#include "inbound/addition.h"
#include "listener/listener.h"
#include "protocol/shadowsocks/options.h"

namespace vantorel::shadowsocks::server {

inline constexpr const char* kDefaultInName = "DEFAULT-SHADOWSOCKS";

// The method names the server serves itself; others go to the legacy table.
bool IsServiceMethod(std::string_view name);
bool Is2022Method(std::string_view name);

// Request salts seen lately: two generations of at most `perGeneration` each, the older dropped
// when the newer fills. Thread-safe.
class SaltFilter {
 public:
  explicit SaltFilter(size_t perGeneration = 1 << 16) : limit_(perGeneration) {}
  // False when the salt was seen; otherwise remembers it.
  bool Check(std::span<const std::byte> salt);

 private:
  std::mutex mu_;
  size_t limit_;
  std::unordered_set<std::string> cur_, prev_;
};

// Starts the server (nothing is left open when it fails).
Result<constant::MultiAddrListenerPtr> New(const ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions);

// The named listener of kind `shadowsocks` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<ShadowSocksOption> option);

// The top-level `ss-config` text: scheme://cipher:password@host:port (the scheme is not looked
// at, a fragment is ignored, the user information is percent-decoded).
struct SSURL {
  std::string addr;
  std::string cipher;
  std::string password;
};
Result<SSURL> ParseSSURL(std::string_view text);
// The server of an `ss-config` text: its host and port, cipher and password, UDP on, no additions
// (in-name "DEFAULT-SHADOWSOCKS").
Result<constant::MultiAddrListenerPtr> NewFromURL(const std::string& text, constant::TunnelPtr tunnel);

// The general section's `ss-config` key, and the top-level server its text describes.
inline constexpr const char* kTopLevelKey = "ss-config";
listener::TopLevelServer TopLevelServer(const std::string& text);

// The length of the SOCKS address leading a datagram, 0 when it has none whole.
size_t DatagramAddrLen(std::span<const std::byte> datagram);

}  // namespace vantorel::shadowsocks::server
