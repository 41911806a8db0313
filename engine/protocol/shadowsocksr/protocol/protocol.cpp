#include "protocol/shadowsocksr/protocol/protocol.h"

#include "protocol/shadowsocks/crypto/kdf.h"

namespace vantorel::ssr::protocol {

namespace {

class Origin final : public Protocol {
 public:
  InstancePtr Stream(std::span<const std::byte>) override {
    // StreamConn skips this codec because Transparent is true; it serves callers that use Stream
    // directly.
    struct Pass final : Instance {
      Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
        tools::Append(out, in);
        return in.size();
      }
      Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
        tools::Append(out, data);
        return {};
      }
    };
    return std::make_unique<Pass>();
  }
  bool Transparent() const override { return true; }
  bool Weak() const override { return true; }
};

}  // namespace

ProtocolPtr NewOrigin(const Base&) { return std::make_shared<Origin>(); }

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  struct Entry {
    std::string_view name;
    int overhead;
    ProtocolPtr (*make)(const Base&);
  };
  static const Entry kRegistry[] = {
      {"origin", 0, NewOrigin},
      {"auth_sha1_v4", 7, NewAuthSHA1V4},
      {"auth_aes128_md5", 9, [](const Base& b) { return NewAuthAES128(b, false); }},
      {"auth_aes128_sha1", 9, [](const Base& b) { return NewAuthAES128(b, true); }},
      {"auth_chain_a", 4, [](const Base& b) { return NewAuthChain(b, false); }},
      {"auth_chain_b", 4, [](const Base& b) { return NewAuthChain(b, true); }},
  };
  for (const auto& e : kRegistry) {
    if (e.name != name) continue;
    if (name.starts_with("auth_chain")) {
      // Only whether the cipher can be built matters here; a failure is returned before base is
      // changed.
      std::byte probe[16] = {};
      if (auto k = shadowsocks::crypto::NewRC4(probe); !k) return Fail(k.error());
    }
    // Added before make, so a plug-in that copies base gets the full sum. A second call with the
    // same base would add it again.
    base.Overhead += e.overhead;
    return e.make(base);
  }
  return Fail(Errorf("protocol %s not supported", name));
}

}  // namespace vantorel::ssr::protocol
