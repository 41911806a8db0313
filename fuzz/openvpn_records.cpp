// What an OpenVPN server sends inside TLS: the key method 2 record and the push reply (first
// byte chooses).
#include <cstdint>
#include <string_view>

#include "protocol/openvpn/keys.h"
#include "protocol/openvpn/push.h"

using namespace vantorel::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    (void)ParseServerKeyMethod2Record(in);
  } else {
    (void)ParsePushReply(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  }
  return 0;
}
