#include "transport/quic/dial.h"

#include "common/asio.h"
#include "common/net/waiters.h"

namespace vantorel::quic {

namespace {
// The errors are built on the first call and never freed, so the returned references stay valid
// until the process ends. `which` is not range-checked: callers pass 0 to 4, in the order of the
// array.
const Error& shouldNot(int which) {
  static const Error* e[] = {
      new Error(Error::New("should not call Read on quicNetConn")),
      new Error(Error::New("should not call Write on quicNetConn")),
      new Error(Error::New("should not call SetDeadline on quicNetConn")),
      new Error(Error::New("should not call SetReadDeadline on quicNetConn")),
      new Error(Error::New("should not call SetWriteDeadline on quicNetConn")),
  };
  return *e[which];
}
}  // namespace

Task<Result<size_t>> quicNetConn::Read(std::span<std::byte>) { co_return Fail(shouldNot(0)); }
Task<Result<size_t>> quicNetConn::Write(std::span<const std::byte>) { co_return Fail(shouldNot(1)); }
Result<void> quicNetConn::SetDeadline(net::TimePoint) { return Fail(shouldNot(2)); }
Result<void> quicNetConn::SetReadDeadline(net::TimePoint) { return Fail(shouldNot(3)); }
Result<void> quicNetConn::SetWriteDeadline(net::TimePoint) { return Fail(shouldNot(4)); }

Result<void> quicNetConn::Close() {
  auto r = Connection->CloseWithError(0, "");
  // After the close on the connection's executor, so that its CONNECTION_CLOSE leaves first.
  auto ex = Connection->Executor();
  // The handler takes its own shared pointer, so the socket outlives a carrier that is destroyed
  // before the posted close runs.
  auto p = pc;
  if (net::InThread(ex)) {
    (void)p->Close();
  } else {
    asio::post(ex, [p] { (void)p->Close(); });
  }
  // The caller learns the outcome of the connection's close; that of the socket's close is
  // dropped.
  return r;
}

namespace {
// One attempt: a fresh socket, a single-use endpoint that owns it, a whole handshake.
Task<Result<net::ConnPtr>> dialAttempt(Context ctx, std::string addr, PacketDialerPtr packetDialer,
                                       tls::ConfigPtr tlsConfig, quic::ConfigPtr quicConfig, bool early) {
  // Needs a literal IP and port, because host names are resolved by the dialer before the callback
  // runs.
  auto ap = AddrPort::Parse(addr);
  if (!ap) co_return Fail(Errorf("invalid address %s", addr));
  std::string udp = "udp", local;
  auto pcr = co_await packetDialer->ListenPacket(ctx, std::move(udp), std::move(local), *ap);
  if (!pcr) co_return Fail(pcr.error());
  auto pc = *pcr;
  auto remote = NetAddr::Udp(*ap);
  auto conn = co_await quic::Dial(ctx, pc, true, remote, tlsConfig, quicConfig, early);
  if (!conn) {
    (void)pc->Close();
    co_return Fail(conn.error());
  }
  co_return net::ConnPtr(std::make_shared<quicNetConn>(std::move(*conn), std::move(pc)));
}
}  // namespace

Task<Result<std::pair<net::PacketConnPtr, quic::ConnectionPtr>>> DialQuic(const Context& ctx, std::string address,
                                                                          std::vector<dialer::Option> options,
                                                                          PacketDialerPtr packetDialer,
                                                                          tls::ConfigPtr tlsConfig,
                                                                          quic::ConfigPtr quicConfig, bool early) {
  if (!packetDialer) co_return Fail(Error::New("packetConn is nil"));
  // The dialer may still run a losing attempt after it returned: each attempt's coroutine holds
  // copies of what it uses, not references into this frame or the closure.
  auto attempt = [packetDialer, tlsConfig, quicConfig, early](const Context& ctx, std::string, std::string addr) {
    return dialAttempt(ctx, std::move(addr), packetDialer, tlsConfig, quicConfig, early);
  };
  options.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(std::move(attempt))));
  auto d = dialer::NewDialer(std::move(options));
  std::string udp = "udp";
  auto r = co_await d.DialContext(ctx, std::move(udp), std::move(address));
  if (!r) co_return Fail(r.error());
  auto* qc = dynamic_cast<quicNetConn*>(r->get());
  if (!qc) co_return Fail(Error::New("quic: the dialer returned another kind of connection"));
  co_return std::pair{qc->pc, qc->Connection};
}

}  // namespace vantorel::quic
