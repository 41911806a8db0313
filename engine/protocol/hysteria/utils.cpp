/*
 * Splits "host:port" and turns the port into a number, reporting failures as errors.
 */
#include "protocol/hysteria/utils.h"

#include <charconv>

namespace vantorel::hysteria {

Result<SplitAddress> SplitHostPort(std::string_view address) {
  std::string err;
  auto hp = vantorel::SplitHostPort(address, &err);
  if (!hp) return Fail(Error::New(err.empty() ? "invalid address" : err));
  unsigned v = 0;
  const char* b = hp->port.data();
  const char* e = b + hp->port.size();
  auto [p, ec] = std::from_chars(b, e, v);
  // from_chars stops at the first non-digit, so "443x" fails on p != e, while 70000 parses and
  // fails the range check.
  if (hp->port.empty() || ec != std::errc{} || p != e || v > 65535) {
    return Fail(Errorf("invalid port in address: %s", std::string(address)));
  }
  return SplitAddress{std::move(hp->host), uint16_t(v)};
}

}  // namespace vantorel::hysteria
