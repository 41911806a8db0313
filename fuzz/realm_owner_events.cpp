// A realm owner's input from the rendezvous service: the event stream, split at the first byte's
// offset into two reads, and the data of each punch event.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "protocol/hysteria2/rendezvous/rendezvous.h"

using namespace vantorel::hysteria2::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = std::min<size_t>(data[0], text.size());
  EventReader r;
  for (auto part : {text.substr(0, cut), text.substr(cut)}) {
    auto evs = r.Feed(part);
    if (!evs) return 0;
    for (const auto& e : *evs) {
      if (e.Data.size() > kMaxEventBytes) __builtin_trap();
      auto p = DecodeAddressesAndSecret(e.Data, "punch event");
      if (p && p->Addresses.size() > e.Data.size()) __builtin_trap();
    }
  }
  return 0;
}
