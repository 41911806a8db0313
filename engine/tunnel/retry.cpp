#include "tunnel/retry.h"

#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"

namespace vantorel::tunnel {

bool ShouldStopRetry(const Error& err) {
  return err.Is(resolver::ErrIPNotFound()) || err.Is(resolver::ErrIPVersion()) ||
         err.Is(resolver::ErrIPv6Disabled()) || err.Is(loopback::ErrReject());
}

Task<bool> SleepUnder(const Context& ctx, Clock::duration d) {
  if (ctx.Done()) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await Await(ctx, [&](auto tok) { return t.async_wait(tok); });
  co_return !ec && !ctx.Done();
}

}  // namespace vantorel::tunnel
