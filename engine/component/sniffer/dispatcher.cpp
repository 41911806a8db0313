/*
 * Looks for a host name in what a client sends and writes an accepted name into the connection's
 * metadata. Address and host rules decide first whether to sniff at all, then a sniffer must match
 * the network and the destination port. For TCP the bytes are peeked, so they stay in the
 * connection for its later reader, and failures are counted per destination in skipList_. For UDP
 * a single packet is examined, or the sender is wrapped by a sniffer that needs several packets;
 * this path does not use the failure counts.
 */
#include "component/sniffer/dispatcher.h"

#include <chrono>

#include "common/log/log.h"
#include "component/sniffer/errors.h"
#include "component/sniffer/sniffer.h"

namespace vantorel::sniffer {
namespace {

using constant::NetWork;

// How long a sniffed port waits for the client's bytes.
constexpr auto kPeekWait = std::chrono::seconds(1);

// Null matchers are skipped, and an empty list matches nothing.
bool anyDomain(const std::vector<constant::DomainMatcherPtr>& matchers, const std::string& host) {
  for (const auto& m : matchers) {
    if (m && m->MatchDomain(host)) return true;
  }
  return false;
}

bool anyIp(const std::vector<constant::IpMatcherPtr>& matchers, const IPAddr& ip) {
  for (const auto& m : matchers) {
    if (m && m->MatchIp(ip)) return true;
  }
  return false;
}

// A syntactically valid domain name: at most 253 characters (254 with a final dot), labels of 1
// to 63 letters, digits, hyphens or underscores that neither begin nor end with a hyphen, and at
// least one character that is not a digit.
bool isDomainName(const std::string& s) {
  size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s[l - 1] != '.')) return false;
  // Starting as if after a dot makes a leading dot or hyphen fail the same tests as an empty label
  // or one that begins with a hyphen.
  char last = '.';
  bool nonNumeric = false;
  size_t partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      nonNumeric = true;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot to trigger its check, so it is checked here. After a final dot
  // partLen is 0, which passes, so "a.com." is accepted.
  if (last == '-' || partLen > 63) return false;
  return nonNumeric;
}

// Unmapping lets an IPv4 address and its IPv6-mapped form share one failure entry.
AddrPort destinationKey(const constant::Metadata& m) { return AddrPort{m.DstIP.Unmap(), m.DstPort}; }

// A failed peek that came from the network (deadline, reset...) rather than the client's orderly
// end of stream or the buffer's size.
bool isNetworkError(const Error& e) { return !e.Is(net::ErrEOF()) && !e.Is(net::ErrBufferFull()); }

}  // namespace

const Error& ErrAllSnifferFailed() {
  static const Error& e = *new Error(Error::New("all sniffer failed"));
  return e;
}

bool domainCanReplace(const std::string& host, const std::vector<constant::DomainMatcherPtr>& skipDomain) {
  if (host == "." || !isDomainName(host)) return false;
  return !anyDomain(skipDomain, host);
}

// The sniffed name is recorded in SniffHost either way; Host and DstIP change only with override,
// which leaves the name as the destination in place of the address.
void replaceDomain(constant::Metadata& metadata, const std::string& host, bool override) {
  metadata.SniffHost = host;
  if (override) {
    // Logged before the assignment because the message shows the old Host.
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                 std::string(constant::String(metadata.NetWork)), metadata.SourceDetail(), metadata.RemoteAddress(),
                 metadata.Host, host);
    metadata.Host = host;
    metadata.DstIP = IPAddr();
  }
  metadata.DNSMode = constant::DNSMode::Normal;
}

// skipDomain_ begins as an empty list rather than null, since the sniffing code dereferences it
// without a test.
Dispatcher::Dispatcher()
    : skipDomain_(std::make_shared<const std::vector<constant::DomainMatcherPtr>>()),
      skipList_(cache::WithSize(kSkipCacheSize), cache::WithAge(kSkipCacheAgeSeconds)) {}

std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = std::make_shared<const std::vector<constant::DomainMatcherPtr>>(config.SkipDomain);
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  // Sniffers are stored in the iteration order of the configuration, and that is the order in
  // which they are tried.
  for (const auto& [type, sc] : config.Sniffers) {
    auto s = NewSniffer(type, sc);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", std::string(String(type)));
      // One bad sniffer discards the whole set: the caller gets the error with a fresh dispatcher
      // that has no sniffers, not a partly filled one or a null pointer.
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    d->sniffers_.push_back({std::move(*s), sc});
  }
  return {std::move(d), std::nullopt};
}

// The skip lists come first and win over every reason to sniff. After them, one reason is enough:
// no host with parsePureIp_, a mapped address with forceDnsMapping_, or a forced host.
bool Dispatcher::shouldOverride(const constant::Metadata& metadata) const {
  if (anyIp(skipDstAddress_, metadata.DstIP)) return false;
  if (anyIp(skipSrcAddress_, metadata.SrcIP)) return false;
  if (metadata.Host.empty() && parsePureIp_) return true;
  if (metadata.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  return anyDomain(forceDomain_, metadata.Host);
}

bool Dispatcher::forced(const std::string& host) const { return anyDomain(forceDomain_, host); }

uint8_t Dispatcher::FailureCount(const AddrPort& destination) {
  // Unmapped as in destinationKey, otherwise the lookup could miss the entry.
  AddrPort key{destination.addr.Unmap(), destination.port};
  return skipList_.Get(key).first;
}

void Dispatcher::cacheSniffFailed(const constant::Metadata& metadata) {
  // Saturates one above the threshold, so the count never wraps.
  skipList_.Compute(destinationKey(metadata), [](uint8_t old, bool) {
    return std::pair<uint8_t, bool>{old <= kMaxFailures ? static_cast<uint8_t>(old + 1) : old, false};
  });
}

// Returns true only when a name was accepted and written to the metadata.
Task<bool> Dispatcher::TCPSniff(const net::BufferedConnPtr& conn, constant::Metadata& metadata) {
  if (!shouldOverride(metadata)) co_return false;

  const entry* chosen = nullptr;
  for (const auto& e : sniffers_) {
    auto nw = e.sniffer->SupportNetwork();
    if ((nw == NetWork::TCP || nw == NetWork::ALLNet) && e.sniffer->SupportPort(metadata.DstPort)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) co_return false;
  bool override = chosen->config.OverrideDest;

  bool isForced = forced(metadata.Host);
  auto key = destinationKey(metadata);
  // A forced host is sniffed whatever the skip list says.
  if (!isForced) {
    // Counting stops at kMaxFailures + 1, the first value to pass this test, so the destination is
    // then left alone until its entry leaves the cache.
    if (auto [count, ok] = skipList_.Get(key); ok && count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key.String());
      co_return false;
    }
  }

  auto host = co_await sniffDomain(conn, metadata);
  if (!host) {
    if (!isForced) cacheSniffFailed(metadata);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", metadata.SrcIP.String(),
                 static_cast<int>(metadata.SrcPort), metadata.String(), static_cast<int>(metadata.DstPort));
    co_return false;
  }
  if (domainCanReplace(*host, *skipDomain_)) {
    // A usable name wipes out earlier failures. A name that was found but refused does neither: it
    // is not counted and the entry stays.
    skipList_.Delete(key);
    replaceDomain(metadata, *host, override);
    co_return true;
  }
  log::Debugln("[Sniffer] Skip sni[%s]", *host);
  co_return false;
}

// A failure to get the first byte ends the search, because no other sniffer would have data
// either. Later failures only move on to the next sniffer.
Task<Result<std::string>> Dispatcher::sniffDomain(const net::BufferedConnPtr& conn,
                                                  const constant::Metadata& metadata) {
  for (const auto& e : sniffers_) {
    const auto& s = e.sniffer;
    if (s->SupportNetwork() != NetWork::TCP || !s->SupportPort(metadata.DstPort)) continue;
    std::string proto(s->Protocol());
    std::string dst = metadata.DstIP.String();

    // Wait for the client's first byte, but not for ever: some protocols speak server-first.
    (void)conn->SetReadDeadline(Clock::now() + kPeekWait);
    auto first = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(net::kNoDeadline);
    if (first.err) {
      Error err = *first.err;
      // On a timeout or reset the destination is counted and the connection closed, so the caller
      // is left with a closed connection. End of stream and a full buffer are returned without
      // closing it here.
      if (isNetworkError(err)) {
        cacheSniffFailed(metadata);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip", dst, proto);
        (void)conn->Close();
      }
      co_return Fail(err);
    }

    // Asks for exactly what has already arrived, so this peek does not wait for more.
    auto buffered = co_await conn->Peek(conn->Buffered());
    if (buffered.err) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", dst, proto, *buffered.err);
      continue;
    }
    auto host = s->SniffData(buffered.data);
    if (!host) {
      // The sniffer may name the length it needs. With 200 bytes buffered and a need of 517, the
      // peek waits up to kPeekWait for the other 317. This happens once per sniffer; a second
      // request for more counts as no result.
      if (auto need = NeedAtLeastLength(host.error())) {
        (void)conn->SetReadDeadline(Clock::now() + kPeekWait);
        auto more = co_await conn->Peek(*need);
        (void)conn->SetReadDeadline(net::kNoDeadline);
        if (more.err) {
          log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", dst, proto, *more.err);
          continue;
        }
        host = s->SniffData(more.data);
      }
    }
    // A result that parses as an IP address is no host name, so the next sniffer gets its turn.
    if (host && !IPAddr::Parse(*host)) co_return std::move(*host);
  }
  co_return Fail(ErrAllSnifferFailed());
}

// Hands back the sender it was given unless a multi-packet sniffer wraps it. Failing to find a
// name is not an error here and leaves the metadata as it was.
constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  auto metadata = packet->Metadata();
  if (!metadata || !shouldOverride(*metadata)) return sender;

  const entry* found = nullptr;
  std::string host;
  for (const auto& e : sniffers_) {
    auto nw = e.sniffer->SupportNetwork();
    if ((nw != NetWork::UDP && nw != NetWork::ALLNet) || !e.sniffer->SupportPort(metadata->DstPort)) continue;
    // The first matching sniffer of this kind ends the search. This packet is not parsed here; the
    // name arrives later through the callback.
    if (auto* multi = dynamic_cast<MultiPacketSniffer*>(e.sniffer.get())) {
      bool override = e.config.OverrideDest;
      // The callback holds its own reference to the list, so it does not depend on the dispatcher
      // still existing when it runs.
      auto skipDomain = skipDomain_;
      auto replace = [override, skipDomain](constant::Metadata& m, const std::string& name) {
        if (domainCanReplace(name, *skipDomain)) {
          replaceDomain(m, name, override);
        } else {
          log::Debugln("[Sniffer] Skip sni[%s]", name);
        }
      };
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    // A packet this sniffer cannot read is simply offered to the next one.
    if (auto h = e.sniffer->SniffData(packet->Data())) {
      found = &e;
      host = std::move(*h);
      break;
    }
  }
  if (found) {
    // The name is judged after the loop, so a refused one does not lead to another sniffer being
    // tried.
    if (domainCanReplace(host, *skipDomain_)) {
      replaceDomain(*metadata, host, found->config.OverrideDest);
    } else {
      log::Debugln("[Sniffer] Skip sni[%s]", host);
    }
  }
  return sender;
}

}  // namespace vantorel::sniffer
