#include "protocol/hysteria2/gecko/salamander.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

#include "common/asio.h"
#include "common/utils/masks.h"
#include "protocol/hysteria2/gecko/forward.h"

namespace vantorel::hysteria2 {

struct SalamanderObfuscator::State {
  crypto_generichash_state keyed;  // BLAKE2b-256 after the password: each mask copies it
};

SalamanderObfuscator::SalamanderObfuscator(std::span<const std::byte> password) : s_(std::make_unique<State>()) {
  // Idempotent; the hash and the random source work without it as well.
  [[maybe_unused]] int initialised = sodium_init();
  // The null key makes this a plain hash with the password as its first input. The length 32 must
  // agree with the one given to final in Mask.
  crypto_generichash_init(&s_->keyed, nullptr, 0, 32);
  crypto_generichash_update(&s_->keyed, reinterpret_cast<const unsigned char*>(password.data()), password.size());
}

SalamanderObfuscator::~SalamanderObfuscator() = default;

void SalamanderObfuscator::Mask(std::span<const std::byte, kSalamanderSaltLen> salt,
                                std::span<std::byte, 32> mask) const {
  // Finishing a hash spends its state, so the work is done on a copy and keyed stays ready for the
  // next salt.
  crypto_generichash_state st = s_->keyed;
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(mask.data()), 32);
}

size_t SalamanderObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  auto salt = out.first<kSalamanderSaltLen>();
  // The generator's own call when the pool's source fails: a salt is always drawn.
  if (!utils::FillRandom(salt)) randombytes_buf(salt.data(), salt.size());
  std::array<std::byte, 32> mask;
  Mask(std::span<const std::byte, kSalamanderSaltLen>(out.data(), kSalamanderSaltLen), mask);
  // The packet is either apart from out or exactly where its masked bytes go (in place).
  utils::XorMask32(mask, in.data(), out.data() + kSalamanderSaltLen, in.size());
  return in.size() + kSalamanderSaltLen;
}

bool SalamanderObfuscator::Deobfuscate(std::span<std::byte> datagram) const {
  if (datagram.size() < kSalamanderSaltLen) return false;
  std::array<std::byte, 32> mask;
  Mask(std::span<const std::byte, kSalamanderSaltLen>(datagram.data(), kSalamanderSaltLen), mask);
  std::byte* p = datagram.data() + kSalamanderSaltLen;
  utils::XorMask32(mask, p, p, datagram.size() - kSalamanderSaltLen);
  return true;
}

namespace {

class SalamanderPacketConn final : public ForwardPacketConn, private net::DatagramTransform {
 public:
  SalamanderPacketConn(net::PacketConnPtr inner, std::span<const std::byte> password)
      : ForwardPacketConn(std::move(inner)), obfs_(password) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(b);
      if (!r) co_return r;
      size_t n = std::min(r->first, b.size());
      if (!obfs_.Deobfuscate(b.first(n))) continue;  // no salt: not ours
      n -= kSalamanderSaltLen;
      // Callers expect the packet at the start of b, and the two ranges can overlap, hence
      // memmove. The salt takes room in b too: a 100-byte buffer yields at most 92 bytes of
      // packet.
      std::memmove(b.data(), b.data() + kSalamanderSaltLen, n);
      co_return std::pair{n, std::move(r->second)};
    }
  }

  Task<Result<net::Packet>> WaitReadFrom() override {
    for (;;) {
      auto r = co_await inner_->WaitReadFrom();
      if (!r) co_return r;
      if (r->data.IsNull() || !obfs_.Deobfuscate(r->data.Bytes())) continue;
      r->data.Advance(kSalamanderSaltLen);
      co_return r;
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto out = buf::Buffer::New(b.size() + kSalamanderSaltLen);
    out.Extend(obfs_.Obfuscate(b, out.Free()));
    auto r = co_await inner_->WritePacket(std::move(out), to);
    if (!r) co_return Fail(r.error());
    // Reports the caller's own length, without the 8 salt bytes.
    co_return b.size();
  }

  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    if (b.Start() >= kSalamanderSaltLen) {
      // The salt goes into the headroom and the packet is masked where it lies.
      size_t n = b.Len();
      // With Start 20 and length 100, whole begins at 12 and spans 108 bytes, so the masked packet
      // lands exactly on the original.
      auto whole = std::span<std::byte>(b.Raw() + b.Start() - kSalamanderSaltLen, n + kSalamanderSaltLen);
      obfs_.Obfuscate(b.Bytes(), whole);
      b.ExtendHeader(kSalamanderSaltLen);
      co_return co_await inner_->WritePacket(std::move(b), to);
    }
    auto out = buf::Buffer::New(b.Len() + kSalamanderSaltLen);
    out.Extend(obfs_.Obfuscate(b.Bytes(), out.Free()));
    b.Release();
    co_return co_await inner_->WritePacket(std::move(out), to);
  }

  net::DatagramTransform* Transform() override { return this; }

 private:
  size_t Overhead() const override { return kSalamanderSaltLen; }
  void Encode(std::span<const std::byte> in, std::span<std::byte> out) override { obfs_.Obfuscate(in, out); }
  std::span<std::byte> Decode(std::span<std::byte> d, const NetAddr&, buf::Buffer&) override {
    if (!obfs_.Deobfuscate(d)) return {};  // no salt: not ours
    return d.subspan(kSalamanderSaltLen);
  }

  SalamanderObfuscator obfs_;
};

}  // namespace

// The password is hashed during construction, so its bytes need not outlive this call.
net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, std::span<const std::byte> password) {
  return std::make_shared<SalamanderPacketConn>(std::move(pc), password);
}

}  // namespace vantorel::hysteria2
