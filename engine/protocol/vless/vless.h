#pragma once
// The VLESS wire format of the client: the request header that leaves in one write with the first
// payload, the addons record it may carry, and the response header taken off before the first
// read. The UDP datagrams of a command-2 request are in packet.h.
//
// Request:  version 0 | user id (16) | addons length (1) | addons | command (1)
//           [| port (2, big-endian) | address type (1) | address]   (not with command 3)
// Response: version 0 | addons length (1) | addons (skipped)

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"

namespace vantorel::vless {

inline constexpr uint8_t kVersion = 0;
// The one flow the addons record carries.
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

enum class Command : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };
inline constexpr uint8_t kAddrIPv4 = 1, kAddrDomain = 2, kAddrIPv6 = 3;

using UserId = std::array<std::byte, 16>;

// The addons record: a protocol-buffer message with field 1 Flow (text) and field 2 Seed (bytes);
// empty fields are left out, so an empty record encodes as nothing.
struct Addons {
  std::string Flow;
  std::vector<std::byte> Seed;
  bool operator==(const Addons&) const = default;
};
// Fails when the encoding would pass 255 bytes (the header's length byte).
Result<std::vector<std::byte>> EncodeAddons(const Addons& a);
// Reads fields 1 and 2 and skips other fields of the known wire types; "vless: bad addons" when
// the bytes are not such a message.
Result<Addons> DecodeAddons(std::span<const std::byte> b);

// The settings of one outbound: the user id and the addons record, if any.
struct Client {
  UserId id{};
  std::shared_ptr<const Addons> addons;
};

// The destination of one request.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;         // kAddrIPv4, kAddrDomain or kAddrIPv6
  std::vector<std::byte> Addr;  // as on the wire: 4 bytes, length byte and name, or 16 bytes
  uint16_t Port = 0;
  bool Mux = false;  // command 3: no address on the wire
};
// The destination of an address: a valid IP gives type 1 or 3, anything else its host as a name
// (an empty host gives a name of length 0). Fails for a name of more than 255 bytes.
Result<DstAddr> DstAddrOf(const NetAddr& addr, bool udp, bool mux);

// The whole request header for dst (without payload).
Result<std::vector<std::byte>> EncodeRequestHeader(const Client& client, const DstAddr& dst);

// "unexpected response version" (a sentinel: test with Is).
const Error& ErrUnexpectedResponseVersion();

// The VLESS stream over a transport connection: the request header goes out with the first write
// (an empty write sends it alone), the response header is read before the first read. Reads and
// writes may run at once; two readers (or writers) before the header went out (came in) may not.
class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr inner, const Client& client, DstAddr dst);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Once the response header is in, reads go straight to the transport, and so does the wait.
  Task<Result<void>> WaitReadable() override {
    if (!received_) return net::Conn::WaitReadable();
    return inner_->WaitReadable();
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> Abort() override { return inner_->Abort(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() const override { return !sent_; }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

  const net::ConnPtr& Inner() const { return inner_; }
  const UserId& Id() const { return id_; }

 private:
  Task<Result<void>> sendRequest(std::span<const std::byte> payload);
  Task<Result<void>> recvResponse();

  net::ConnPtr inner_;
  DstAddr dst_;
  UserId id_;
  std::shared_ptr<const Addons> addons_;
  bool received_ = false;
  bool sent_ = false;
};

// The VLESS stream for client and dst over conn: the Conn itself, or the Vision layer
// (vision::NewConn(the Conn, conn, user id)) around it when the client's addons carry the Vision
// flow. Nothing is written or read here.
Result<net::ConnPtr> NewConn(net::ConnPtr conn, const Client& client, DstAddr dst);

}  // namespace vantorel::vless
