#pragma once
// The padding scheme of AnyTLS clients: a short text that gives, per packet number, the sizes the
// first writes of a session are cut or padded to, so their lengths do not show what they carry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/anytls/util.h"

namespace vantorel::anytls::padding {

inline constexpr int CheckMark = -1;
// A server's scheme is peer input: no size beyond a padding frame's length field, and no more
// items per line than this, so a scheme cannot make a client write without bound.
inline constexpr int64_t kMaxSize = 65535;
inline constexpr size_t kMaxItems = 64;

extern const std::string_view DefaultPaddingScheme;

class PaddingFactory {
 public:
  // Sizes for packet n: positive values are record sizes, CheckMark a check mark. Fresh random
  // values on every call.
  std::vector<int> GenerateRecordPayloadSizes(uint32_t n) const;

  StringMap scheme;
  std::vector<std::byte> RawScheme;
  uint32_t Stop = 0;
  std::string Md5;  // 32 lower-case hex digits of RawScheme
};
using FactoryPtr = std::shared_ptr<const PaddingFactory>;

// None when the text has no entry or no decimal "stop".
FactoryPtr NewPaddingFactory(std::span<const std::byte> raw);
FactoryPtr NewPaddingFactory(std::string_view raw);

// The current factory, shared by every session of one client (or one server inbound), replaced
// whole.
class Holder {
 public:
  FactoryPtr Load() const {
    std::lock_guard lk(mu_);
    return f_;
  }
  void Store(FactoryPtr f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  FactoryPtr f_;
};
using HolderPtr = std::shared_ptr<Holder>;

// Installs the scheme when it parses; false (holder unchanged) when it does not.
bool UpdatePaddingScheme(std::span<const std::byte> raw, Holder& holder);
bool UpdatePaddingScheme(std::string_view raw, Holder& holder);

// Lower-case hex MD5 of b.
std::string Md5Hex(std::span<const std::byte> b);

}  // namespace vantorel::anytls::padding
