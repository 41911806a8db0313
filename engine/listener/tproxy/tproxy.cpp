#include "listener/tproxy/tproxy.h"

#include "inbound/accept.h"
#include "inbound/listen.h"

namespace vantorel::listener::tproxy {

// Allocated once and never freed, so the reference stays valid even during static destruction.
const Error& ErrNotSupported() {
  static const Error& e = *new Error(Error::New("not supported on current platform"));
  return e;
}

Result<std::shared_ptr<Listener>> Listener::New(const std::string& addr, constant::TunnelPtr,
                                                vantorel::inbound::Additions) {
  auto acc = inbound::PlainListen(addr);
  if (!acc) return Fail(acc.error());
  error_code ec;
  acc->close(ec);
  return Fail(ErrNotSupported());
}

Result<std::shared_ptr<UDPListener>> UDPListener::NewUDP(const std::string& addr, constant::TunnelPtr,
                                                         vantorel::inbound::Additions) {
  auto pc = vantorel::inbound::ListenPacket("udp", addr);
  if (!pc) return Fail(pc.error());
  (void)(*pc)->Close();
  return Fail(ErrNotSupported());
}

}  // namespace vantorel::listener::tproxy
