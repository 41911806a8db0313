// DHCP server messages on arbitrary bytes: no crash and no read past the datagram; what decodes
// has a hardware address of at most 16 bytes and name servers made of whole 4-byte entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/dhcp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = vantorel::dhcp::Decode(std::as_bytes(std::span(data, size)));
  if (!m) return 0;
  if (m->ClientHW.size() > 16) std::abort();
  auto servers = vantorel::dhcp::NameServers(*m);
  auto it = m->Options.find(vantorel::dhcp::kOptDomainNameServer);
  size_t optLen = it == m->Options.end() ? 0 : it->second.size();
  if (servers.size() != optLen / 4) std::abort();
  (void)m->Type();
  return 0;
}
