// The TLS server handshake on arbitrary client flights: the bytes go through the per-level
// message reader into a server in QUIC or TCP mode with tickets and 0-RTT on (ClientHello with
// pre-shared keys, a second hello after a retry, Finished). No crash, no leak, no read past the
// input; every failure leaves an alert.
#include <cstddef>
#include <cstdint>

#include "component/ca/test_certs.h"
#include "component/tls/server.h"

using namespace vantorel;
using namespace vantorel::tls;

static ServerConfigPtr config(bool quic) {
  auto leaf = ca::testing::MakeCert("fuzz.test", "DNS:fuzz.test", nullptr, false);
  auto kp = std::make_shared<ca::KeyPair>();
  kp->Certificate = {leaf.cert};
  kp->Leaf = leaf.cert;
  kp->PrivateKey = leaf.key;
  auto s = std::make_shared<ServerConfig>();
  s->Certificate = kp;
  s->NextProtos = {"h3", "http/1.1"};
  s->QUIC = quic;
  s->Allow0RTT = quic;
  if (quic) s->QUICTransportParameters = {0x01, 0x01, 0x00};
  s->SessionTicketKey = Bytes(32, 1);
  s->Groups = {kSecp256r1, kX25519};
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerConfigPtr quic = config(true), tcp = config(false);
  if (size < 1) return 0;
  ServerHandshake hs(data[0] & 1 ? quic : tcp);
  HandshakeReader in;
  // Flights separated by the byte pair ff ff: each arrives at the next level.
  View rest(data + 1, size - 1);
  Level levels[] = {Level::Initial, Level::Initial, Level::Handshake, Level::Application};
  for (Level l : levels) {
    size_t cut = rest.size();
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == 0xff && rest[i + 1] == 0xff) {
        cut = i;
        break;
      }
    }
    if (!in.Add(l, rest.first(cut))) return 0;
    uint8_t type;
    View whole, body;
    while (in.Next(l, type, whole, body)) {
      if (!hs.Handle(type, whole, body)) {
        if (hs.Alert() == 0) __builtin_trap();
        return 0;
      }
      (void)hs.TakeActions();
    }
    if (cut == rest.size()) break;
    rest = rest.subspan(cut + 2);
  }
  return 0;
}
