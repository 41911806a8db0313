// The CONNECT-IP URI check: a URI template with any expression is refused, any text is refused or
// parsed without a fault, and a parsed one has an authority for the HTTP/2 CONNECT.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/masque/packet.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  auto u = masque::ParseConnectURI(uri);
  if (!u) return 0;
  if (uri.find('{') != std::string_view::npos) std::abort();
  auto a = masque::AuthorityFromURL(*u);
  if (a.empty()) std::abort();
  return 0;
}
