// DNS message decoding on arbitrary bytes: no crash, no read past the input, whatever decodes
// encodes again and decodes to the same records (with and without name compression), and every
// record's data has a text form (the generic one when malformed).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnsmsg/msg.h"
#include "dnsmsg/rdata_text.h"

using vantorel::dns::Msg;

static bool sameRecords(const Msg& a, const Msg& b) {
  if (a.Questions.size() != b.Questions.size() || a.Answer.size() != b.Answer.size() || a.Ns.size() != b.Ns.size() ||
      a.Extra.size() != b.Extra.size())
    return false;
  for (size_t i = 0; i < a.Questions.size(); i++) {
    if (a.NameOf(a.Questions[i]) != b.NameOf(b.Questions[i])) return false;
  }
  const std::vector<vantorel::dns::RR>* as[] = {&a.Answer, &a.Ns, &a.Extra};
  const std::vector<vantorel::dns::RR>* bs[] = {&b.Answer, &b.Ns, &b.Extra};
  for (int s = 0; s < 3; s++) {
    for (size_t i = 0; i < as[s]->size(); i++) {
      const auto& x = (*as[s])[i];
      const auto& y = (*bs[s])[i];
      auto dx = a.DataOf(x), dy = b.DataOf(y);
      if (a.NameOf(x) != b.NameOf(y) || x.Rrtype != y.Rrtype || x.Ttl != y.Ttl ||
          !std::equal(dx.begin(), dx.end(), dy.begin(), dy.end()))
        return false;
    }
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Msg m;
  if (m.Unpack(std::span<const uint8_t>(data, size))) return 0;
  for (bool compress : {false, true}) {
    std::vector<uint8_t> wire;
    if (m.Pack(wire, compress)) __builtin_trap();
    Msg back;
    if (back.Unpack(wire) || !sameRecords(m, back)) __builtin_trap();
  }
  for (const auto* sec : {&m.Answer, &m.Ns, &m.Extra}) {
    for (const auto& rr : *sec) {
      if (vantorel::dns::RDataText(rr.Rrtype, m.DataOf(rr)).empty()) __builtin_trap();
    }
  }
  m.Truncate(512);
  return 0;
}
