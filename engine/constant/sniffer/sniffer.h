#pragma once
// The sniffers' vocabulary: which protocols can be sniffed, what a sniffer offers the dispatcher,
// and the wrapper a multi-packet sniffer puts around a UDP flow's sender.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fmt.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace vantorel::sniffer {

enum class Type : int { TLS = 0, HTTP = 1, QUIC = 2 };

// "TLS", "HTTP", "QUIC", else "Unknown".
std::string_view String(Type t);

// Finds the domain name in a client's first bytes.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // Short name of the protocol, for log lines ("tls", "http1", "quic").
  virtual std::string_view Protocol() const = 0;
  // The name in data, or why there is none.
  virtual Result<std::string> SniffData(std::span<const std::byte> data) const = 0;
  // TCP, UDP or ALLNet.
  virtual constant::NetWork SupportNetwork() const = 0;
  // Whether connections to this destination port are sniffed.
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Installs a sniffed host in a flow's metadata.
using ReplaceDomain = std::function<void(constant::Metadata& metadata, const std::string& host)>;

// A sniffer that needs several packets of a UDP flow.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // A sender that watches the flow's first packets and reports the name through replace.
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace vantorel::sniffer

template <>
struct fmt::formatter<vantorel::sniffer::Type> : vantorel::NameFormatter {
  auto format(vantorel::sniffer::Type t, fmt::format_context& ctx) const {
    return FormatName(vantorel::sniffer::String(t), ctx);
  }
};
