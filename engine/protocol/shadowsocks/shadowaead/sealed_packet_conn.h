#pragma once
// A datagram connection that seals every datagram it writes and opens every one it reads, the
// form both the AEAD and the stream ciphers use: a codec of the cipher's Pack and UnpackInPlace.

#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "common/buf/buffer.h"
#include "common/net/forward_conn.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"

namespace vantorel::shadowsocks {

// Codec: static Pack(dst, plaintext, const Cipher&) and UnpackInPlace(pkt, const Cipher&), each
// answering the span written or opened.
template <class Cipher, class Codec>
class SealedPacketConn final : public net::ForwardPacketConn {
 public:
  SealedPacketConn(net::PacketConnPtr pc, std::shared_ptr<const Cipher> cipher)
      : ForwardPacketConn(std::move(pc)), cipher_(std::move(cipher)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await pc_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto p = Codec::UnpackInPlace(b.first(r->first), *cipher_);
    if (!p) co_return Fail(p.error());
    std::memmove(b.data(), p->data(), p->size());
    co_return std::pair<size_t, NetAddr>{p->size(), r->second};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto out = buf::Buffer::New(buf::kUDPBufferSize + 1);
    auto p = Codec::Pack({out.Raw(), out.Cap()}, b, *cipher_);
    if (!p) co_return Fail(p.error());
    auto w = co_await pc_->WriteTo(*p, to);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // Opened in the pooled buffer it arrived in.
  Task<Result<net::Packet>> WaitReadFrom() override {
    auto r = co_await pc_->WaitReadFrom();
    if (!r) co_return Fail(r.error());
    if (r->data.IsNull()) co_return Fail(shadowaead::ErrShortPacket());
    auto p = Codec::UnpackInPlace(r->data.Bytes(), *cipher_);
    if (!p) co_return Fail(p.error());  // the buffer goes back with r
    size_t start = static_cast<size_t>(p->data() - r->data.Raw());
    r->data.Resize(start, start + p->size());
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<const Cipher> cipher_;
};

}  // namespace vantorel::shadowsocks
