// Datagrams into a server connection core. The input is a list of chunks (2-byte length, then
// the bytes); a chunk whose first byte is odd is sealed by the harness as a client Initial (so its
// frames reach the handshake, ACK and CRYPTO handling past packet protection), an even one is
// delivered as a raw datagram. Between chunks the server sends and its timers fire. No crash, no
// leak, no read past the input; the server never sends more than three times what it received
// before the client's address is validated.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/ca/test_certs.h"
#include "component/tls/quic_keys.h"
#include "component/tls/server.h"
#include "quic_seal.h"
#include "transport/quic/connection.h"
#include "transport/quic/packet.h"

using namespace vantorel;
using namespace vantorel::quic;

namespace {

tls::ServerConfigPtr serverTLS() {
  auto leaf = ca::testing::MakeCert("fuzz.test", "DNS:fuzz.test", nullptr, false);
  auto kp = std::make_shared<ca::KeyPair>();
  kp->Certificate = {leaf.cert};
  kp->Leaf = leaf.cert;
  kp->PrivateKey = leaf.key;
  auto s = std::make_shared<tls::ServerConfig>();
  s->Certificate = kp;
  s->NextProtos = {"h3"};
  s->SessionTicketKey = Bytes(32, 1);
  s->Allow0RTT = true;
  return s;
}

const uint8_t kDCID[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kSCID[8] = {9, 9, 9, 9, 9, 9, 9, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tls::ServerConfigPtr tlsConfig = serverTLS();
  static const ConfigPtr config = [] {
    auto c = std::make_shared<Config>();
    c->EnableDatagrams = true;
    c->Allow0RTT = true;
    c->StatelessResetKey = Bytes(32, 2);
    return c;
  }();
  ServerOptions o;
  o.TLS = tlsConfig;
  o.Config = config;
  o.Remote = NetAddr::Udp(*AddrPort::Parse("192.0.2.1:4433"));
  o.OriginalDestinationCID = *ConnectionID::From(kDCID);
  o.ClientSourceCID = *ConnectionID::From(kSCID);
  MonoTime now = 1'000'000'000;
  auto made = ConnectionCore::NewServer(now, o);
  if (!made) __builtin_trap();
  ConnectionCore& server = **made;
  std::vector<std::byte> out(1500 * 4);
  std::vector<uint8_t> sealed(1500);
  uint64_t pn = 0, received = 0, sent = 0;
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    size_t len = std::min<size_t>(size_t(rest[0]) << 8 | rest[1], rest.size() - 2);
    std::span<const uint8_t> chunk = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    std::span<const uint8_t> dgram = chunk;
    if (!chunk.empty() && (chunk[0] & 1)) {
      size_t n = fuzzing::SealClientInitial(kDCID, kSCID, chunk.subspan(1), pn++, sealed.data(), sealed.size());
      if (!n) continue;
      dgram = {sealed.data(), n};
    }
    received += dgram.size();
    server.Receive(now, o.Remote, std::as_bytes(dgram));
    for (int i = 0; i < 8; ++i) {
      SendResult r = server.Send(now, out, 4);
      if (r.count == 0) break;
      if (r.bytes > out.size() || (r.count > 1 && r.segmentSize * (r.count - 1) >= r.bytes)) __builtin_trap();
      sent += r.bytes;
    }
    if (!server.HandshakeComplete() && sent > 3 * received) __builtin_trap();
    (void)server.TakeEvents();
    now += 5'000'000;
    if (server.NextTimeout() <= now) server.OnTimeout(now);
  }
  return 0;
}
