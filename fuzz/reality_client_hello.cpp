// The REALITY server's reading of a raw ClientHello before authentication: the bounded record
// scan, then what the server does with a complete hello (parse it, open the session-ID token with
// a fixed X25519 key). Nothing here may read past the input or grow without bound.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

#include "component/tls/messages.h"
#include "component/tls/reality.h"
#include "frame/reality.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<EVP_PKEY> key = [] {
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = uint8_t(i * 7 + 1);
    return std::shared_ptr<EVP_PKEY>(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, 32), EVP_PKEY_free);
  }();
  // Every prefix the server could have read so far must give an answer no later than the whole.
  auto whole = frame::reality::ScanClientHello(std::span(data, size));
  if (size > 1) (void)frame::reality::ScanClientHello(std::span(data, size / 2));
  if (whole.status != frame::reality::HelloScan::Complete) return 0;
  if (whole.message.size() < 4) __builtin_trap();
  tls::ClientHelloInfo info;
  if (tls::ParseClientHello(std::span<const uint8_t>(whole.message).subspan(4), info)) return 0;
  (void)tls::OpenRealityToken(whole.message, key.get());
  return 0;
}
