// The realm server's request input: the first byte picks what the rest is, a request body (JSON
// with its validation) or an escaped path (routing, its segments, the nonce check, the client IP
// of a trusted header). Nothing may fail other than by a refusal.
#include <cstdint>
#include <string_view>

#include "protocol/hysteria2_realm/server.h"

using namespace vantorel::hysteria2_realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    RequestBody b;
    if (DecodeBody(text, b) == BodyStatus::Ok) {
      if (b.Addresses) (void)ValidateAddresses(*b.Addresses);
      (void)ValidateHexField("nonce", b.Nonce, 32);
      (void)ValidateHexField("obfs", b.Obfs, 64);
      if (b.Addresses)
        for (const auto& a : *b.Addresses) (void)JSONQuote(a);
    }
    return 0;
  }
  static constexpr std::string_view methods[] = {"GET", "POST", "DELETE", "PUT"};
  auto r = RouteOf(methods[(data[0] >> 1) & 3], text);
  (void)JSONQuote(r.id);
  (void)ValidateHexField("nonce", r.nonce, 32);
  (void)ClientIP(text, true, "127.0.0.1:1");
  return 0;
}
