/*
 * Sorts dial errors for Retry: a match with one of these five ends the loop, which skips the
 * remaining attempts and waits.
 */
#include "tunnel/retry.h"

#include "common/net/dial_mutex.h"
#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"

namespace vantorel::tunnel {

bool ShouldStopRetry(const Error& err) {
  return err.Is(resolver::ErrIPNotFound()) || err.Is(resolver::ErrIPVersion()) || err.Is(resolver::ErrIPv6Disabled()) ||
         err.Is(loopback::ErrReject()) || err.Is(net::ErrDialLoop());
}

}  // namespace vantorel::tunnel
