#pragma once
// The sniffer dispatcher: decides whether a connection is sniffed at all, runs the protocol
// sniffers on the client's first bytes (or a UDP flow's first packet), remembers destinations
// where sniffing keeps failing, and writes the name it finds into the connection's metadata.
// Configuration application builds one per configuration; it is shared by every connection task.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/cache/lru.h"
#include "common/error.h"
#include "common/net/buffered_conn.h"
#include "common/netip.h"
#include "component/sniffer/config.h"
#include "constant/metadata.h"
#include "constant/rule.h"
#include "constant/sniffer/sniffer.h"
#include "constant/tunnel.h"

namespace vantorel::sniffer {

// "all sniffer failed": no sniffer found a name in the client's first bytes.
const Error& ErrAllSnifferFailed();

// The `sniffer` section as configuration parsing builds it.
struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IpMatcherPtr> SkipSrcAddress;
  std::vector<constant::IpMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

class Dispatcher {
 public:
  // How many failures make a destination skipped, and how long its count lives.
  static constexpr int kSkipCacheSize = 128;
  static constexpr int kSkipCacheAgeSeconds = 600;
  static constexpr uint8_t kMaxFailures = 5;

  // An empty, disabled dispatcher.
  Dispatcher();

  // Whether the configuration switched sniffing on.
  bool Enable() const { return enable_; }
  // Sniffs a stream connection; true when a name was found and written into metadata. A client
  // that stays silent for a second on a sniffed port is closed.
  Task<bool> TCPSniff(const net::BufferedConnPtr& conn, constant::Metadata& metadata);
  // Given the first packet of a new UDP flow: the sender to use for the flow (sender itself, or
  // a wrapper that sniffs the flow's next packets).
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet, constant::PacketSenderPtr sender);

  // The failure count recorded for a destination (0 when none).
  uint8_t FailureCount(const AddrPort& destination);

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, std::optional<Error>> NewDispatcher(const Config& config);

  struct entry {
    SnifferPtr sniffer;
    SnifferConfig config;
  };

  bool shouldOverride(const constant::Metadata& metadata) const;
  bool forced(const std::string& host) const;
  Task<Result<std::string>> sniffDomain(const net::BufferedConnPtr& conn, const constant::Metadata& metadata);
  void cacheSniffFailed(const constant::Metadata& metadata);

  bool enable_ = false;
  // Tried in the order of their types (TLS, HTTP, QUIC).
  std::vector<entry> sniffers_;
  std::vector<constant::DomainMatcherPtr> forceDomain_;
  std::vector<constant::IpMatcherPtr> skipSrcAddress_;
  std::vector<constant::IpMatcherPtr> skipDstAddress_;
  std::shared_ptr<const std::vector<constant::DomainMatcherPtr>> skipDomain_;
  cache::LruCache<AddrPort, uint8_t> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// Builds a dispatcher from the configuration. A sniffer that cannot be made logs
// "Sniffer name[%s] is error" and gives an empty, disabled dispatcher together with its error.
std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config& config);

// A name that may replace the destination's: a valid domain name (not "." and not an IP
// literal) that no skip matcher lists.
bool domainCanReplace(const std::string& host, const std::vector<constant::DomainMatcherPtr>& skipDomain);
// Records the sniffed host; with override, routes and dials by it (the address is dropped).
void replaceDomain(constant::Metadata& metadata, const std::string& host, bool override);

}  // namespace vantorel::sniffer
