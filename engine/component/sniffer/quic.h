#pragma once
// QUIC sniffing: the server name of the ClientHello carried in the CRYPTO frames of a flow's
// Initial packets. The sniffer cannot work on one buffer; it wraps the flow's packet sender,
// watches the client's packets as they pass and reassembles the ClientHello across them.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "common/buf/buffer.h"
#include "common/context.h"
#include "component/sniffer/sniffer.h"
#include "component/sniffer/wire.h"
#include "constant/sniffer/sniffer.h"
#include "constant/tunnel.h"

namespace vantorel::sniffer {

class QuicSniffer : public BaseSniffer, public MultiPacketSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string_view Protocol() const override { return "quic"; }
  // Always "unsupported sniffer": QUIC is sniffed through WrapperSender.
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) override;
};

// UDP, default port 443.
std::shared_ptr<QuicSniffer> NewQuicSniffer(const SnifferConfig& config);

// How long DoSniff waits for the ClientHello.
inline constexpr std::chrono::seconds kQuicSniffWait{3};

// The sniffing sender of one flow. It only observes: every packet goes on to the inner sender
// unchanged. Sniffing ends at the first complete ClientHello, the first bad client packet, the
// wait of DoSniff or Close; afterwards packets are only forwarded.
class QuicPacketSender : public constant::PacketSender, private wire::CryptoSink {
 public:
  QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace);
  ~QuicPacketSender() override;

  void AddMapping(const constant::Metadata& original, const constant::Metadata& metadata) override;
  void Close() override;
  Task<Result<void>> DoSniff(constant::Metadata& metadata) override;
  Task<void> Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override;
  IPAddr RestoreReadFrom(const IPAddr& from) override;
  void Send(constant::PacketAdapterPtr packet) override;

  // Reads one client datagram; an error ends sniffing.
  Result<void> ReadQuicData(std::span<const std::byte> payload);
  // True once sniffing has ended.
  bool Closed() override;

 private:
  wire::Status OnCrypto(uint64_t offset, std::span<const uint8_t> data) override;
  wire::Status OnPacketDone() override;
  void closeSniff();
  void closeLocked();

  std::shared_mutex lock_;
  wire::CryptoStream stream_;
  buf::Buffer buffer_;  // reassembly buffer, from the pool on first use
  std::optional<std::string> result_;
  bool closed_ = false;

  const ReplaceDomain replace_;
  const constant::PacketSenderPtr sender_;
  // Done once sniffing has ended; DoSniff waits on it.
  std::pair<Context, CancelFunc> chClose_;
};

}  // namespace vantorel::sniffer
