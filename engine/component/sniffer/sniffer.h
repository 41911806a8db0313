#pragma once
// The protocol sniffers: TLS server name, HTTP Host header and the server name inside QUIC
// Initial packets, each limited to a set of destination ports.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/utils/ranges.h"
#include "component/sniffer/config.h"
#include "constant/sniffer/sniffer.h"

namespace vantorel::sniffer {

// Port filter and network shared by every sniffer.
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(utils::IntRanges<uint16_t> ports, constant::NetWork network)
      : ports_(std::move(ports)), network_(network) {}

  std::string_view Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
  constant::NetWork SupportNetwork() const override { return network_; }
  // True for an empty port list or when a range holds the port.
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  utils::IntRanges<uint16_t> ports_;
  constant::NetWork network_;
};

class TLSSniffer : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string_view Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
};

class HTTPSniffer : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  // "http1" for version 0, "http2" for 1, else "unknown".
  std::string_view Protocol() const override;
  Result<std::string> SniffData(std::span<const std::byte> data) const override;

 private:
  int version_ = 0;
};

// TCP, default port 443.
std::shared_ptr<TLSSniffer> NewTLSSniffer(const SnifferConfig& config);
// TCP, default port 80.
std::shared_ptr<HTTPSniffer> NewHTTPSniffer(const SnifferConfig& config);
// The sniffer of a type with the configured ports; "unsupported sniffer" for an unknown type.
Result<SnifferPtr> NewSniffer(Type type, const SnifferConfig& config);

}  // namespace vantorel::sniffer
