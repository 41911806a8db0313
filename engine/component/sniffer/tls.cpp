/*
 * Adapts the wire parsers to the engine's byte spans and Result type.
 */
#include "component/sniffer/tls.h"

#include "component/sniffer/errors.h"
#include "component/sniffer/wire.h"

namespace vantorel::sniffer {

namespace {
std::span<const uint8_t> asU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// The host is a view into the caller's data, so it is copied into an owning string. StatusError
// gets the whole struct because a short record also carries the needed length.
Result<std::string> toResult(const wire::Sniffed& s) {
  if (s.status != wire::Status::kOk) return Fail(StatusError(s));
  return std::string(s.host);
}
}  // namespace

Result<std::string> SniffTLS(std::span<const std::byte> data) { return toResult(wire::ParseTLSRecord(asU8(data))); }

Result<std::string> ReadClientHello(std::span<const std::byte> m) { return toResult(wire::ParseClientHello(asU8(m))); }

}  // namespace vantorel::sniffer
