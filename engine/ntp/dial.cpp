/*
 * Hands the dial unchanged to the engine's dialer, in the shape that DialFunc expects.
 */
#include "ntp/dial.h"

#include "component/dialer/dialer.h"

namespace vantorel::ntp {

Task<Result<net::ConnPtr>> DialUDP(const Context& ctx, const std::string& network, const std::string& address) {
  co_return co_await dialer::DialContext(ctx, network, address);
}

}  // namespace vantorel::ntp
