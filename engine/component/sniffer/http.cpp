/*
 * Adapts the wire-level HTTP parsers to Result: a status other than kOk becomes an Error through
 * StatusError, and a found host is copied and lower-cased, ASCII letters only.
 */
#include "component/sniffer/http.h"

#include "component/sniffer/errors.h"
#include "component/sniffer/wire.h"

namespace vantorel::sniffer {

namespace {
// Copies nothing, so the view is valid only as long as b's bytes.
std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
}  // namespace

Result<std::string> SniffHTTP(std::span<const std::byte> data) {
  wire::Sniffed s = wire::ParseHTTPHost(u8(data));
  if (s.status != wire::Status::kOk) return Fail(StatusError(s));
  std::string host(s.host);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return host;
}

Result<void> BeginWithHTTPMethod(std::span<const std::byte> data) {
  wire::Status st = wire::BeginWithHTTPMethod(u8(data));
  if (st != wire::Status::kOk) return Fail(StatusError(st));
  return {};
}

}  // namespace vantorel::sniffer
