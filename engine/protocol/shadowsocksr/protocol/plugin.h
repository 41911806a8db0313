#pragma once
// The ShadowsocksR protocol plug-ins: the layer next to the application data, above the stream
// cipher. A plug-in authenticates the client in its first packet and cuts the data into frames
// with integrity checks and random padding; for UDP it may add a trailer to every datagram.
//
// A plug-in made by PickProtocol (protocol.h) is a template shared by every connection of an adapter; each
// stream or packet connection gets an instance of its own (Stream, Packet) whose Encode and
// Decode work on byte buffers without I/O, so tests and fuzz targets drive them directly.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocksr/tools/tools.h"

namespace vantorel::ssr::protocol {

using tools::Bytes;

// Settings of one adapter, read-only once built.
struct Base {
  Bytes Key;         // the stream cipher's key (the password-derived 16 bytes with cipher "none")
  int Overhead = 0;  // the obfs plug-in's overhead plus the protocol's
  std::string Param;
  const tools::Entropy* Rand = &tools::Entropy::System();
};

// The client id and connection counter one adapter's connections share.
struct AuthSnapshot {
  std::array<std::byte, 4> clientID{};
  uint32_t connectionID = 0;
};
class AuthData {
 public:
  // Advances the counter (drawing a new client id at first use and past 0xFF000000).
  AuthSnapshot Next(const tools::Entropy& rand);

 private:
  std::mutex mu_;
  AuthSnapshot s_;
};

// 12 bytes: the clock (LE32), client id, connection id (LE32).
void PutAuthData(Bytes& out, const AuthSnapshot& a, uint32_t now);
// The 16-byte AES-128-CBC block (zero IV) of time, client id, connection id and the two values,
// keyed Kdf(base64(userKey) + salt).
void PutEncryptedData(Bytes& out, const AuthSnapshot& a, uint32_t now, std::span<const std::byte> userKey,
                      std::string_view salt, uint16_t v1, uint16_t v2);
// How many bytes of the first write travel in the authentication packet: the SOCKS address at
// its start plus up to 31 bytes, at most the data.
size_t GetDataLength(std::span<const std::byte> data, const tools::Entropy& rand);

// The stream encoding the authenticating plug-ins share: the first write's head (GetDataLength
// bytes, the address among them) goes into the authentication packet (`auth`), everything after
// it, and every later write, into frames of at most maxPiece bytes (`piece`).
template <class Auth, class Piece>
void EncodeStream(std::span<const std::byte> data, bool& authSent, size_t maxPiece, const tools::Entropy& rand,
                  Auth&& auth, Piece&& piece) {
  if (!authSent) {
    size_t h = GetDataLength(data, rand);
    auth(data.first(h));
    data = data.subspan(h);
    authSent = true;
  }
  while (!data.empty()) {
    size_t p = std::min(data.size(), maxPiece);
    piece(data.first(p));
    data = data.subspan(p);
  }
}

// The user a multi-user server knows the client by: "id:key" in the protocol parameter, else the
// cipher key and a random id. `hash` turns the key text into the user key (none: used as it is).
struct UserData {
  Bytes userKey;
  std::array<std::byte, 4> userID{};
};
UserData InitUserData(const Base& b, std::string_view salt, Bytes (*hash)(std::span<const std::byte>));

// One connection's codec.
class Instance {
 public:
  virtual ~Instance() = default;
  // Opens the complete frames at the front of `in` (in place) and appends their payload to out;
  // returns the bytes used (an incomplete frame stays). An error ends the connection.
  virtual Result<size_t> Decode(Bytes& out, std::span<std::byte> in) = 0;
  // Appends the frames carrying data.
  virtual Result<void> Encode(Bytes& out, std::span<const std::byte> data) = 0;
  // One datagram each way; DecodePacket opens in place and returns the payload within d.
  virtual Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) { return d; }
  virtual Result<void> EncodePacket(Bytes& out, std::span<const std::byte> payload) {
    tools::Append(out, payload);
    return {};
  }
};
using InstancePtr = std::unique_ptr<Instance>;

class Protocol {
 public:
  virtual ~Protocol() = default;
  // The instance of one stream whose cipher sends `iv` first (empty with cipher "none").
  virtual InstancePtr Stream(std::span<const std::byte> iv) = 0;
  // The instance of one packet connection; null when datagrams pass unchanged.
  virtual InstancePtr Packet() { return nullptr; }
  // Origin frames nothing: its connections are returned unchanged.
  virtual bool Transparent() const { return false; }
  // No integrity on the wire beyond the stream cipher (origin, auth_sha1_v4's server frames).
  virtual bool Weak() const { return false; }

  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const std::byte> iv);
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc);
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// A plug-in whose connections share one read-only state S (its `base` among it) and the
// adapter's connection counter: each stream gets StreamT(state, next counter, iv), each packet
// connection PacketT(state).
template <class S, class StreamT, class PacketT>
class SharedStateProtocol final : public Protocol {
 public:
  explicit SharedStateProtocol(std::shared_ptr<const S> s) : s_(std::move(s)) {}
  InstancePtr Stream(std::span<const std::byte> iv) override {
    return std::make_unique<StreamT>(s_, auth_.Next(*s_->base.Rand), iv);
  }
  InstancePtr Packet() override { return std::make_unique<PacketT>(s_); }

 private:
  std::shared_ptr<const S> s_;
  AuthData auth_;
};

// Stream and packet connections that run an instance.
class Conn final : public net::ForwardConn<> {
 public:
  Conn(net::ConnPtr c, InstancePtr p) : ForwardConn(std::move(c)), p_(std::move(p)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  InstancePtr p_;
  Bytes in_, decoded_, out_;
  size_t decodedOff_ = 0;
  std::optional<Error> broken_;
};

class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, InstancePtr p) : pc_(std::move(pc)), p_(std::move(p)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
  InstancePtr p_;
};

// The makers the table of plug-ins (protocol.h) picks from, one file per family.
ProtocolPtr NewOrigin(const Base& b);
ProtocolPtr NewAuthSHA1V4(const Base& b);
ProtocolPtr NewAuthAES128(const Base& b, bool sha1);
ProtocolPtr NewAuthChain(const Base& b, bool variantB);

}  // namespace vantorel::ssr::protocol
