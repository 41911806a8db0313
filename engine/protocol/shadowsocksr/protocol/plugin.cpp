#include "protocol/shadowsocksr/protocol/plugin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/log/log.h"
#include "protocol/shadowsocks/crypto/kdf.h"

namespace vantorel::ssr::protocol {

AuthSnapshot AuthData::Next(const tools::Entropy& rand) {
  std::lock_guard lk(mu_);
  if (s_.connectionID == 0 || s_.connectionID > 0xFF000000u) {
    rand.Bytes(s_.clientID);
    s_.connectionID = static_cast<uint32_t>(rand.Intn(1u << 24));
  }
  ++s_.connectionID;
  return s_;
}

void PutAuthData(Bytes& out, const AuthSnapshot& a, uint32_t now) {
  tools::PutLE32(out, now);
  tools::Append(out, a.clientID);
  tools::PutLE32(out, a.connectionID);
}

void PutEncryptedData(Bytes& out, const AuthSnapshot& a, uint32_t now, std::span<const std::byte> userKey,
                      std::string_view salt, uint16_t v1, uint16_t v2) {
  Bytes block;
  block.reserve(16);
  PutAuthData(block, a, now);
  tools::PutLE16(block, v1);
  tools::PutLE16(block, v2);
  auto key = shadowsocks::crypto::Kdf(tools::Base64(userKey) + std::string(salt), 16);
  // One block under CBC with a zero IV; the key is always 16 bytes, so set-up cannot fail.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {}, enc[32];
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, enc, &n, reinterpret_cast<const unsigned char*>(block.data()), 16);
  EVP_CIPHER_CTX_free(c);
  tools::Append(out, std::as_bytes(std::span(enc, 16)));
}

UserData InitUserData(const Base& b, std::string_view salt, Bytes (*hash)(std::span<const std::byte>)) {
  UserData u;
  std::string_view param = b.Param;
  size_t colon = param.find(':');
  if (colon != std::string_view::npos) {
    std::string_view id = param.substr(0, colon), rest = param.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));  // later parts are ignored
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec == std::errc() && end == id.data() + id.size() && !id.empty()) {
      for (int i = 0; i < 4; ++i) u.userID[i] = std::byte((n >> (8 * i)) & 0xFF);
      auto key = tools::AsBytes(rest);
      u.userKey = hash ? hash(key) : Bytes(key.begin(), key.end());
    } else {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", salt);
    }
  }
  if (u.userKey.empty()) {
    u.userKey = b.Key;
    b.Rand->Bytes(u.userID);
  }
  return u;
}

size_t GetDataLength(std::span<const std::byte> data, const tools::Entropy& rand) {
  size_t head = 30;
  if (data.size() >= 2) {
    switch (uint8_t(data[0]) & 7) {
      case 1: head = 7; break;
      case 3: head = 4 + uint8_t(data[1]); break;
      case 4: head = 19; break;
      default: break;
    }
  }
  return std::min(head + static_cast<size_t>(rand.Intn(32)), data.size());
}

net::ConnPtr Protocol::StreamConn(net::ConnPtr c, std::span<const std::byte> iv) {
  if (Transparent()) return c;
  return std::make_shared<Conn>(std::move(c), Stream(iv));
}

net::PacketConnPtr Protocol::PacketConn(net::PacketConnPtr pc) {
  auto p = Packet();
  if (!p) return pc;
  return std::make_shared<protocol::PacketConn>(std::move(pc), std::move(p));
}

namespace {

// Reads at most this much from the layer below per call.
constexpr size_t kReadSize = 32 * 1024;

}  // namespace

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  for (;;) {
    if (decodedOff_ < decoded_.size()) {
      size_t n = std::min(b.size(), decoded_.size() - decodedOff_);
      std::memcpy(b.data(), decoded_.data() + decodedOff_, n);
      decodedOff_ += n;
      if (decodedOff_ == decoded_.size()) {
        decoded_.clear();
        decodedOff_ = 0;
      }
      co_return n;
    }
    // A frame that failed its check leaves the stream out of step with the server: every later
    // read fails the same way rather than hand on unchecked bytes.
    if (broken_) co_return Fail(*broken_);
    size_t have = in_.size();
    in_.resize(have + kReadSize);
    auto r = co_await conn_->Read(std::span(in_).subspan(have));
    if (!r) {
      in_.resize(have);
      co_return Fail(r.error());
    }
    in_.resize(have + *r);
    auto used = p_->Decode(decoded_, in_);
    if (!used) {
      broken_ = used.error();
      in_.clear();
      decoded_.clear();
      decodedOff_ = 0;
      co_return Fail(*broken_);
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(*used));
  }
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  out_.clear();
  if (auto e = p_->Encode(out_, b); !e) co_return Fail(e.error());
  if (!out_.empty()) {
    auto w = co_await conn_->Write(out_);
    if (!w) co_return Fail(w.error());
  }
  co_return b.size();
}

Task<Result<std::pair<size_t, NetAddr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  auto d = p_->DecodePacket(b.first(r->first));
  if (!d) co_return Fail(d.error());
  std::memmove(b.data(), d->data(), d->size());
  co_return std::pair<size_t, NetAddr>{d->size(), std::move(r->second)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  Bytes out;
  out.reserve(b.size() + 160);
  if (auto e = p_->EncodePacket(out, b); !e) co_return Fail(e.error());
  auto w = co_await pc_->WriteTo(out, to);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

}  // namespace vantorel::ssr::protocol
