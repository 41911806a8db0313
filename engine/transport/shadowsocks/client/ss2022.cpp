/*
 * Recognises the 2022 method names by exact, case-sensitive match, but constructing a method fails
 * for every name.
 */
#include "transport/shadowsocks/client/ss2022.h"

namespace vantorel::shadowsocks::client {

bool Is2022Method(std::string_view name) {
  for (std::string_view n : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-aes-128-ccm",
                             "2022-blake3-aes-256-ccm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305"})
    if (n == name) return true;
  return false;
}

// The error wraps ErrMethodNotBuilt and adds the name; the other two arguments are ignored.
Result<MethodPtr> New2022Method(std::string_view name, std::string_view, TimeFunc) {
  return Fail(Errorf("%w: %s", ErrMethodNotBuilt(), name));
}

}  // namespace vantorel::shadowsocks::client
