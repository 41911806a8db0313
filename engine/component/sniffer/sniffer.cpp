/*
 * Builds the protocol sniffers and forwards their single-buffer calls to the matching parser. The
 * factories settle the port list and the network at construction, and the base class then answers
 * those questions from what it stored. NewSniffer picks a factory by type and returns its result
 * through the common interface.
 */
#include "component/sniffer/sniffer.h"

#include "component/sniffer/errors.h"
#include "component/sniffer/http.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/tls.h"

namespace vantorel::sniffer {

namespace {
// The default has to be filled in here, because an empty list would make the port check accept
// every port. A default of 443 becomes the one-port range 443-443.
utils::IntRanges<uint16_t> portsOr(const SnifferConfig& c, uint16_t port) {
  if (!c.Ports.empty()) return c.Ports;
  return utils::IntRanges<uint16_t>{utils::Range<uint16_t>(port, port)};
}
}  // namespace

Result<std::string> BaseSniffer::SniffData(std::span<const std::byte>) const { return Fail(ErrUnsupportedSniffer()); }

Result<std::string> TLSSniffer::SniffData(std::span<const std::byte> data) const { return SniffTLS(data); }

std::string_view HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0: return "http1";
    case 1: return "http2";
    default: return "unknown";
  }
}

Result<std::string> HTTPSniffer::SniffData(std::span<const std::byte> data) const { return SniffHTTP(data); }

std::shared_ptr<TLSSniffer> NewTLSSniffer(const SnifferConfig& config) {
  return std::make_shared<TLSSniffer>(portsOr(config, 443), constant::NetWork::TCP);
}

std::shared_ptr<HTTPSniffer> NewHTTPSniffer(const SnifferConfig& config) {
  return std::make_shared<HTTPSniffer>(portsOr(config, 80), constant::NetWork::TCP);
}

std::shared_ptr<QuicSniffer> NewQuicSniffer(const SnifferConfig& config) {
  return std::make_shared<QuicSniffer>(portsOr(config, 443), constant::NetWork::UDP);
}

Result<SnifferPtr> NewSniffer(Type type, const SnifferConfig& config) {
  switch (type) {
    case Type::TLS: return NewTLSSniffer(config);
    case Type::HTTP: return NewHTTPSniffer(config);
    case Type::QUIC: return NewQuicSniffer(config);
  }
  // Reached when the value matches no enumerator, for example one cast from an integer.
  return Fail(ErrUnsupportedSniffer());
}

}  // namespace vantorel::sniffer
