#pragma once
// DNS over QUIC (RFC 9250): one QUIC connection per server, shared by every query, one
// bidirectional stream per query, ALPN "doq", each message preceded by its 2-byte length. The
// connection comes through the name server's dialer, so proxy routes apply (the proxy must carry
// UDP).

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "dns/client.h"
#include "transport/quic/quic.h"
#include "tunnel/dns_dialer.h"

namespace vantorel::dns {

// Close codes of a DoQ connection (RFC 9250 section 4.3).
inline constexpr uint64_t kDoQNoError = 0;
inline constexpr uint64_t kDoQInternalError = 1;

// True when err is, or wraps, a QUIC failure that a new connection cures: the peer's (or our)
// close without error at either layer, an idle time-out, a stateless reset, rejected 0-RTT data.
bool isQUICRetryError(const Error& err);

// The QUIC settings of a DNS upstream: keep-alive every 20 s and a token store for one server
// (10 tokens, least recently used dropped); the transport's defaults otherwise.
quic::ConfigPtr newDNSQUICConfig();
// The same settings with a new, empty token store.
quic::ConfigPtr withFreshTokenStore(const quic::ConfigPtr& c);

// Where the QUIC connections of DNS servers are made and live: one of the engine's I/O contexts,
// which last as long as the process: the caller's own when it is one (its queries need no hop),
// else the runtime's next. A client keeps its connection for later queries, so it is never made
// on another context, which may be a short-lived loop (a download while a configuration is
// applied) that ends before the connection is released.
asio::any_io_executor dnsQUICExecutor(const asio::any_io_executor& caller);

// Frames a DNS message for a DoQ stream: 2-byte big-endian length, then the message.
Result<std::vector<uint8_t>> doqFrame(std::span<const uint8_t> msg);
// Reads one framed message from a stream: the length, then exactly that many bytes (an answer may
// arrive over several packets). Errors name the server `addr`.
Task<Result<Msg>> doqReadMsg(net::Conn& stream, const std::string& addr);

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify);
  ~dnsOverQUIC() override;

  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override;
  // Closes the shared connection with code 0 and forgets it.
  void ResetConnection() override;
  // Closes the shared connection with code 0 (it stays stored).
  Result<void> Close();

  quic::ConfigPtr getQUICConfig() const;
  void resetQUICConfig();
  // Closes the shared connection (code 1 with an error, 0 without) and forgets it.
  void closeConnWithError(const std::optional<Error>& err);

 private:
  struct conn;
  using connPtr = std::shared_ptr<conn>;
  // A query's hold on a connection: a replaced connection closes when its last hold ends.
  class lease {
   public:
    explicit lease(connPtr c);
    lease(lease&& o) noexcept : c_(std::move(o.c_)) {}
    lease& operator=(lease&& o) noexcept;
    ~lease();
    conn* operator->() const { return c_.get(); }

   private:
    connPtr c_;
  };
  Task<Result<Msg>> exchangeQUIC(const Context& ctx, const Msg& q);
  Task<Result<lease>> getConnection(const Context& ctx, bool useShared);
  Task<Result<quic::StreamPtr>> openStream(const Context& ctx, lease& c);
  Task<Result<quic::ConnectionPtr>> openConnection(const Context& ctx);
  // The dial itself, on dnsQUICExecutor() of the caller's.
  static Task<Result<quic::ConnectionPtr>> dial(std::shared_ptr<dnsOverQUIC> self, Context ctx);
  // Stores c as the shared connection; the one it replaces closes once its last query ends.
  void store(connPtr c);

  const std::string addr_;
  const tunnel::DNSDialerPtr dialer_;
  const bool skipCertVerify_;
  mutable std::mutex quicConfigGuard_;
  quic::ConfigPtr quicConfig_;
  mutable std::shared_mutex connMu_;
  connPtr conn_;
  // Serialises opening connections (the exclusive half of connMu across the dial).
  net::AsyncMutex openMu_;
};
using dnsOverQUICPtr = std::shared_ptr<dnsOverQUIC>;

// The client for a "quic" name server at "host:port"; params as for every client
// ("skip-cert-verify").
std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& addr, resolver::ResolverPtr r,
                                    const std::map<std::string, std::string>& params,
                                    constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

}  // namespace vantorel::dns
