#pragma once
// The REALITY server: a client whose ClientHello carries a valid token for our X25519 key (as the
// engine's REALITY client writes it) gets a TLS 1.3 handshake with the proof certificate; every
// other client is relayed byte for byte to the real site `Dest` through the in-process inbound,
// within the fallback limits, and never learns that anything else listens here.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/listener.h"
#include "constant/tunnel.h"
#include "frame/reality_config.h"

#include <openssl/types.h>

namespace vantorel::frame::reality {

// The options (`reality-config`): Dest, PrivateKey, ShortID, ServerNames, MaxTimeDifference,
// Proxy and the two fallback limits.
using Config = RealityServerConfig;
using ShortID = std::array<uint8_t, 8>;

// What Build makes of a Config: the settings every handshake reads.
struct ServerSettings {
  std::string Dest;
  std::set<std::string> ServerNames;
  std::array<uint8_t, 32> PrivateKey{};
  std::chrono::nanoseconds MaxTimeDifference{0};  // 0: the time is not checked
  std::set<ShortID> ShortIDs;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload, LimitFallbackDownload;
  bool SessionTicketsDisabled = true;
};

// Bounds on what is read before authentication.
inline constexpr size_t kMaxHelloBytes = 64 * 1024;
inline constexpr std::chrono::seconds kHelloTimeout{30};

// What the real site answers a hello with, as seen on the wire: its choice of cipher suite and key
// exchange group (from its ServerHello), whether a ChangeCipherSpec follows, and the body length
// of each encrypted record of its first flight. An authenticated client's handshake is given the
// same suite, group and record layout, so that it looks like the site's (the proof certificate's
// chain is far shorter than a real one: the records are padded to the site's lengths).
struct TargetShape {
  uint16_t suite = 0;
  uint16_t group = 0;
  bool changeCipherSpec = false;
  std::vector<size_t> records;
};
// Reads the site's answer to `hello` (the records as the client sent them) from conn: its
// ServerHello, then records until the first flight has ended (nothing more within `quiet` after an
// encrypted record) or `limit` has passed (a wait that ends closes conn). None when the answer is
// no TLS 1.3 ServerHello (a HelloRetryRequest included) or no encrypted record came.
Task<std::optional<TargetShape>> ReadTargetShape(net::Conn& conn, std::chrono::milliseconds quiet,
                                                 std::chrono::milliseconds limit);
// How long a site's shape is reused for hellos of the same kind before it is asked again; an
// answer without a shape (no TLS 1.3, nothing in time) is remembered for a minute, so a site that
// is not what it should be does not hold up every handshake. The wait for the site's answer.
inline constexpr std::chrono::minutes kTargetShapeLifetime{10};
inline constexpr std::chrono::minutes kNoShapeLifetime{1};
inline constexpr std::chrono::seconds kTargetShapeWait{2};

// The ClientHello reader over the bytes received so far: NeedMore until one whole handshake
// message of type ClientHello has arrived in handshake records; Invalid for anything else (not a
// handshake record, a record over 2^14 + 256 bytes, another message type, more than
// kMaxHelloBytes).
struct HelloScan {
  enum Status { NeedMore, Complete, Invalid } status = NeedMore;
  std::vector<uint8_t> message;  // the ClientHello with its 4-byte header, when Complete
};
HelloScan ScanClientHello(std::span<const uint8_t> received);

class Builder : public std::enable_shared_from_this<Builder> {
 public:
  Builder(ServerSettings settings, constant::TunnelPtr tunnel);
  ~Builder();

  const ServerSettings& Settings() const { return s_; }

  // The REALITY handshake on one raw connection, bounded by ctx: the TLS connection of an
  // authenticated client; for any other client, the relay to Dest runs to its end (or until
  // relayCtx ends: a relayed client is a real site's visitor, not bound by the handshake's
  // deadline) and the result is an error (the raw connection is closed then).
  Task<Result<net::ConnPtr>> Handshake(Context ctx, net::ConnPtr raw, Context relayCtx = Context::Background()) const;

  // Hands out only authenticated connections; a task per raw connection runs its handshake.
  net::ListenerPtr NewListener(net::ListenerPtr inner) const;

 private:
  Task<void> fallback(Context ctx, net::ConnPtr raw, std::vector<uint8_t> received) const;
  // The site's shape for this hello: remembered for hellos of the same server name, groups and
  // protocols, else asked of Dest with the client's own hello.
  Task<std::optional<TargetShape>> targetShape(const std::vector<uint8_t>& received, const std::string& key,
                                               asio::any_io_executor ex) const;
  ServerSettings s_;
  constant::TunnelPtr tunnel_;
  std::shared_ptr<EVP_PKEY> key_;
  struct Remembered {
    std::optional<TargetShape> shape;
    Clock::time_point at;
  };
  mutable std::mutex shapesMu_;
  mutable std::map<std::string, Remembered> shapes_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// Errors: "decode private key: %w", "invalid private key", "invalid short_id[%d]: %s",
// "decode short_id[%d] '%s': %w".
Result<BuilderPtr> Build(const Config& config, constant::TunnelPtr tunnel);

}  // namespace vantorel::frame::reality
