// The system resolver: getaddrinfo, run on the blocking pool so no I/O thread ever waits on it.
// The caller waits under its context; a look-up it gives up on finishes in the pool unobserved.

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/asio.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"

namespace vantorel::resolver {
namespace {

Result<IPs> getAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      return Fail(Errorf("lookup %s: %w", host, Error::FromCode(std::error_code(errno, std::system_category()))));
    }
    return Fail(Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  IPs out;
  for (auto* p = res; p; p = p->ai_next) {
    IPAddr ip;
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      ip = IPAddr::V4(b);
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      ip = IPAddr::V6(b, sa->sin6_scope_id ? std::to_string(sa->sin6_scope_id) : std::string()).Unmap();
    } else {
      continue;
    }
    if (family == AF_INET && !ip.Is4()) continue;
    if (family == AF_INET6 && !ip.Is6()) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(res);
  return out;
}

class systemResolver final : public Resolver {
 public:
  Task<Result<IPs>> LookupIP(const Context& ctx, std::string host) override {
    return lookup(ctx, std::move(host), AF_UNSPEC);
  }
  Task<Result<IPs>> LookupIPv4(const Context& ctx, std::string host) override {
    return lookup(ctx, std::move(host), AF_INET);
  }
  Task<Result<IPs>> LookupIPv6(const Context& ctx, std::string host) override {
    return lookup(ctx, std::move(host), AF_INET6);
  }
  bool Invalid() const override { return true; }

 private:
  using Chan = asio::experimental::concurrent_channel<void(error_code, Result<IPs>)>;

  static Task<Result<IPs>> lookup(Context ctx, std::string host, int family) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    auto ex = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.untracked);
    // Room for the one answer, so nobody waits for a caller that has left.
    auto ch = std::make_shared<Chan>(ex, 1);
    asio::post(Runtime::Default().Blocking(), [ch, ex, host, family]() mutable {
      auto answer = getAddrInfo(host, family);
      // Handed over on the caller's executor, channel included: once it has posted, the pool
      // thread holds nothing that belongs to the caller's I/O context.
      asio::post(ex, [ch = std::move(ch), answer = std::move(answer)]() mutable {
        ch->try_send(error_code{}, std::move(answer));
      });
    });
    auto [ec, res] = co_await Await(ctx, [&](auto tok) { return ch->async_receive(tok); });
    if (ec) co_return Fail(Errorf("lookup %s: %w", host, ContextError(ctx, ec)));
    co_return std::move(res);
  }
};

}  // namespace

ResolverPtr SystemResolver() {
  static const ResolverPtr r = std::make_shared<systemResolver>();
  return r;
}

}  // namespace vantorel::resolver
