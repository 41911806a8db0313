// STUN servers: resolving the configured entries and discovering the public addresses.

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "common/asio.h"
#include "common/sync.h"
#include "protocol/hysteria2/rendezvous/parallel.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "protocol/hysteria2/rendezvous/stun.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

// One entry's addresses of the wanted families.
Task<Result<std::vector<AddrPort>>> resolveEntry(Context ctx, std::string entry, bool wantV4, bool wantV6,
                                                 ResolverFunc resolve) {
  // If the entry does not split into host and port, the whole text is the host, so a bare name
  // works without a port.
  std::string host = entry, portText;
  if (auto hp = SplitHostPort(entry)) {
    host = hp->host;
    portText = hp->port;
  } else if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    host = entry.substr(1, entry.size() - 2);  // a bracketed IPv6 literal without a port
  }
  uint16_t port = kSTUNDefaultPort;
  if (!portText.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The whole text must be a number: "3478x" stops before the end and fails, as do "-1" and
    // "70000".
    if (ec != std::errc{} || end != portText.data() + portText.size() || v > 65535) {
      co_return Fail(Error::New("resolve STUN port: " + portText));
    }
    port = static_cast<uint16_t>(v);
  }
  std::vector<AddrPort> out;
  // A literal needs no resolver. An IPv4-mapped IPv6 address counts as IPv4 and is stored
  // unmapped. An unwanted family gives an empty list, not an error.
  if (auto ip = IPAddr::Parse(host)) {
    bool v4 = ip->Unmap().Is4();
    if ((v4 && wantV4) || (!v4 && wantV6)) out.push_back({v4 ? ip->Unmap() : *ip, port});
    co_return out;
  }
  if (!resolve) co_return Fail(Error::New("realm: resolver is required"));
  auto resolving = resolve(ctx, host, wantV4, wantV6);
  auto ips = co_await std::move(resolving);
  if (!ips) co_return Fail(Errorf("resolve STUN server: %s: %w", entry, ips.error()));
  for (auto& ip : *ips) {
    bool v4 = ip.Unmap().Is4();
    // The answers are filtered by family again, so the result does not depend on the resolver
    // honouring the two flags.
    if ((v4 && wantV4) || (!v4 && wantV6)) out.push_back({v4 ? ip.Unmap() : ip, port});
  }
  co_return out;
}

}  // namespace

Task<Result<std::vector<AddrPort>>> ResolveSTUNServers(const Context& ctx, const std::vector<std::string>& entries,
                                                       bool wantV4, bool wantV6, ResolverFunc resolve) {
  std::vector<Task<Result<std::vector<AddrPort>>>> tasks;
  // resolveEntry takes its arguments by value, so each task owns its copies while it is suspended.
  for (auto& e : entries) tasks.push_back(resolveEntry(ctx, e, wantV4, wantV6, resolve));
  auto all = All(std::move(tasks));
  auto results = co_await std::move(all);
  std::vector<AddrPort> out;
  for (auto& r : results) {
    // One entry that fails to resolve fails the whole call, even if others gave addresses.
    if (!r) co_return Fail(r.error());
    for (auto& a : *r) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  // Reached without any error when, for example, the entries are all literals of an unwanted
  // family.
  if (out.empty()) co_return Fail(Error::New("no STUN servers resolved"));
  co_return out;
}

// Asks all servers over the given socket and, in each window, sends again to those that have not
// answered. Servers that report the same public address add it once. A read error other than a
// deadline ends the call even if addresses were already found.
Task<Result<std::vector<AddrPort>>> Discover(const Context& ctx, net::PacketConnPtr socket,
                                             const std::vector<AddrPort>& servers, DiscoverTimings t) {
  if (servers.empty()) co_return Fail(Error::New("no STUN servers"));
  struct Request {
    AddrPort server;
    stun::TransactionID id;
    bool answered = false;
  };
  std::vector<Request> reqs;
  for (auto& s : servers) {
    Request r{s, {}};
    // Each server has its own random id, kept through all windows, so a late answer to an earlier
    // send still matches.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(r.id.data()), static_cast<int>(r.id.size())) != 1) {
      co_return Fail(Error::New("build STUN request: random source failed"));
    }
    reqs.push_back(r);
  }
  // Clears the read deadline on every way out, or later reads on the caller's socket would inherit
  // the last short one.
  struct ClearDeadline {
    net::PacketConn& pc;
    ~ClearDeadline() { (void)pc.SetReadDeadline(net::kNoDeadline); }
  } clear{*socket};
  std::vector<AddrPort> found;
  std::optional<Error> last;
  std::vector<std::byte> b(2048);
  auto unanswered = [&] { return std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return !r.answered; }); };
  for (auto window : t.windows) {
    if (ctx.Done() || !unanswered()) break;
    std::vector<Error> sendErrors;
    size_t sent = 0;
    for (auto& r : reqs) {
      if (r.answered) continue;
      auto msg = stun::BindingRequest(r.id);
      auto to = NetAddr::Udp(r.server);
      auto w = co_await socket->WriteTo(msg, to);
      if (w) {
        ++sent;
      } else {
        sendErrors.push_back(Errorf("send STUN request to %s: %w", r.server.String(), w.error()));
      }
    }
    if (!sendErrors.empty()) last = Error::Join(sendErrors);
    if (sent == 0) {
      // last is set here: the window began with at least one unanswered server, so sending nothing
      // means at least one send error.
      last = Errorf("no STUN requests sent: %w", *last);
      break;
    }
    auto end = Clock::now() + window;
    while (unanswered() && !ctx.Done() && Clock::now() < end) {
      // Short reads, so that a cancelled context ends discovery soon.
      (void)socket->SetReadDeadline(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
      auto r = co_await socket->ReadFrom(b);
      if (!r) {
        // A short read that timed out is not a failure; the loop condition decides whether the
        // window goes on.
        if (r.error().Is(net::ErrDeadlineExceeded())) continue;
        co_return Fail(Errorf("read STUN response: %w", r.error()));
      }
      auto m = stun::Decode(std::span(b).first(r->first));
      if (!m) continue;
      // Answers are matched by id, not by sender address, and a repeated answer finds no open
      // request.
      auto it = std::find_if(reqs.begin(), reqs.end(), [&](auto& q) { return !q.answered && q.id == m->id; });
      if (it == reqs.end()) continue;
      // Marked even if the answer has no mapped address, so that server is not asked again.
      it->answered = true;
      if (m->xorMapped && std::find(found.begin(), found.end(), *m->xorMapped) == found.end()) {
        found.push_back(*m->xorMapped);
      }
    }
  }
  // Found addresses win over a cancelled context or failed sends. Without them, cancellation is
  // reported first, then the last send error.
  if (!found.empty()) co_return found;
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (last) co_return Fail(*last);
  co_return Fail(Error::New("no STUN responses received"));
}

}  // namespace vantorel::hysteria2::rendezvous
