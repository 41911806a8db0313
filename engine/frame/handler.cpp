#include "frame/handler.h"

#include <any>

#include "common/log/log.h"
#include "common/net/deadline_conn.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/utils/uuid.h"
#include "inbound/inbound.h"
#include "inbound/inner.h"
#include "transport/mux/protocol.h"
#include "transport/uot/uot.h"
#include "transport/v2ray/mux.h"

namespace vantorel::frame {

namespace {

// Asks the whole chain of wrapped connections, since the layer that needs the extra deadline may
// sit below the outermost one.
bool needsDeadline(const net::Conn* c) {
  for (; c; c = c->Upstream()) {
    if (c->NeedAdditionalReadDeadline()) return true;
  }
  return false;
}

// The additions a protocol server put into the context, with its authenticated user.
vantorel::inbound::Additions contextAdditions(const Context& ctx) {
  vantorel::inbound::Additions out;
  if (const std::any* v = ctx.Value(std::string(kAdditionsKey))) {
    // The pointer form of any_cast yields null for another type, so a missing or foreign value
    // gives empty additions and no exception.
    if (const auto* a = std::any_cast<vantorel::inbound::Additions>(v)) out = *a;
  }
  return out;
}

NetAddr unmapped(NetAddr a, const char* network) {
  a.network = network;
  if (a.ap.IsValid()) a.ap.addr = a.ap.addr.Unmap();
  return a;
}

// One packet connection's write-back path; none once the flow has ended.
struct Flow {
  // Held during a whole write, so replies from several packets do not overlap and the flow cannot
  // drop the writer in the middle of one.
  net::AsyncMutex mu;
  net::PacketConnPtr writer;
};

// LocalAddr gives the flow's generated address and InAddr the listener's side. The packet shares
// the Flow and not the connection itself, so it may outlive the flow: its WriteBack then fails
// with an error.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<Flow> flow, NetAddr rAddr, NetAddr lAddr, buf::Buffer b)
      : flow_(std::move(flow)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), buf_(std::move(b)) {}
  std::span<const std::byte> Data() const override { return buf_.Bytes(); }
  void Drop() override { buf_.Release(); }
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return lAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    if (!from.IsValid()) co_return Fail(Error::New("address is invalid"));
    // A local reference keeps the mutex alive across the waits below, even if the packet is
    // destroyed meanwhile.
    auto flow = flow_;
    co_await flow->mu.Lock();
    Result<size_t> r = Fail(Error::New("writeBack to closed connection"));
    if (flow->writer) r = co_await flow->writer->WriteTo(b, from);
    flow->mu.Unlock();
    co_return r;
  }

 private:
  std::shared_ptr<Flow> flow_;
  NetAddr rAddr_;
  NetAddr lAddr_;
  buf::Buffer buf_;
};

}  // namespace

bool IsSpecialFqdn(std::string_view name) {
  return name == mux::kReservedDomain || name == "v1.mux.cool" || name == uot::kMagicAddress ||
         name == uot::kMagicAddressV2;
}

bool ShouldIgnorePacketError(const Error& e) {
  return e.Is(net::ErrDeadlineExceeded()) || e.Is(net::ErrClosed()) || e.Is(net::ErrClosedPipe()) ||
         e.Is(net::ErrEOF()) || e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded());
}

Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig cfg) {
  auto h = std::make_shared<ListenerHandler>(std::move(cfg));
  // The service takes the handler itself, so the handler has to exist in its shared_ptr first. By
  // now cfg has been moved from, and its values are read from h->cfg_.
  auto svc = mux::Service::New(h, {h->cfg_.MuxOption.Padding, h->cfg_.MuxOption.Brutal.Enabled});
  if (!svc) return Fail(svc.error());
  h->muxService_ = std::move(*svc);
  return h;
}

ListenerHandler::ListenerHandler(ListenerConfig cfg)
    : cfg_(std::move(cfg)), handlerId_(utils::UUIDString(utils::NewUUIDV4())) {}

void ListenerHandler::NewError(const Context&, const Error& e) {
  log::Warnln("%s listener get error: %s", String(cfg_.Type), e.Message());
}

Task<Result<void>> ListenerHandler::NewConnection(Context ctx, net::ConnPtr conn, NetAddr source, NetAddr destination) {
  if (!destination.host.empty() && IsSpecialFqdn(destination.host)) {
    co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(source), std::move(destination));
  }
  if (needsDeadline(conn.get())) conn = net::NewDeadlineConn(std::move(conn));
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = cfg_.Type;
  if (source.ap.IsValid()) m->RawSrcAddr = unmapped(source, "tcp");
  if (destination.ap.IsValid()) m->RawDstAddr = unmapped(destination, "tcp");
  (void)m->SetRemoteAddr(destination);
  vantorel::inbound::SetSrcAddr(*m, source);
  vantorel::inbound::SetInAddr(*m, conn->LocalAddr());
  vantorel::inbound::ApplyAdditions(*m, cfg_.Additions);
  vantorel::inbound::ApplyAdditions(*m, contextAdditions(ctx));
  co_await cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Result<void>{};
}

Task<Result<void>> ListenerHandler::ParseSpecialFqdn(Context ctx, net::ConnPtr conn, NetAddr source,
                                                     NetAddr destination) {
  const std::string& host = destination.host;
  if (host == mux::kReservedDomain) {
    co_return co_await muxService_->NewConnection(std::move(ctx), std::move(conn), std::move(source));
  }
  if (host == v2ray::kMuxCoolDomain) {
    auto r = co_await v2ray::ServeMuxSession(std::move(ctx), conn, *this, std::move(source), std::move(destination));
    (void)conn->Close();
    co_return r;
  }
  if (host == uot::kMagicAddress) {
    auto pc = uot::NewPacketStream(std::move(conn), uot::AddrForm::Uot, {});
    NetAddr any{"udp", *AddrPort::Parse("0.0.0.0:0"), {}, 0};
    co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(source), std::move(any));
  }
  if (host == uot::kMagicAddressV2) {
    auto h = co_await uot::ReadUotHeader(*conn);
    if (!h) co_return Fail(Errorf("read UoT request: %w", h.error()));
    NetAddr dest = h->Destination.ToNetAddr("udp");
    auto pc = uot::NewPacketStream(std::move(conn), h->IsConnect ? uot::AddrForm::None : uot::AddrForm::Uot, dest);
    co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(source), std::move(dest));
  }
  co_return Fail(Error::New("not special fqdn"));
}

Task<Result<void>> ListenerHandler::NewPacketConnection(Context ctx, net::PacketConnPtr conn, NetAddr source,
                                                        NetAddr /*destination*/) {
  auto flow = std::make_shared<Flow>();
  flow->writer = conn;
  const std::string key = utils::UUIDString(utils::NewUUIDV4());
  NetAddr rAddr{std::string(String(cfg_.Type)), {}, key, 0};
  NetAddr lAddr = conn->LocalAddr();
  if (const std::any* v = ctx.Value(std::string(kInAddrKey))) {
    if (const auto* a = std::any_cast<NetAddr>(v)) lAddr = *a;
  }
  const vantorel::inbound::Additions extra = contextAdditions(ctx);
  Error end = net::ErrEOF();
  for (;;) {
    auto p = co_await conn->WaitReadFrom();
    if (!p) {
      end = p.error();
      break;
    }
    if (p->data.IsNull()) p->data = buf::Buffer::New(0);
    auto pk = std::make_shared<packet>(flow, rAddr, lAddr, std::move(p->data));
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = cfg_.Type;
    // A flow carried in a stream keeps its stream's network: its source is a TCP endpoint.
    if (source.ap.IsValid()) m->RawSrcAddr = unmapped(source, source.network == "tcp" ? "tcp" : "udp");
    if (p->from.ap.IsValid()) m->RawDstAddr = unmapped(p->from, "udp");
    (void)m->SetRemoteAddr(p->from);
    vantorel::inbound::SetSrcAddr(*m, source);
    vantorel::inbound::SetInAddr(*m, lAddr);
    vantorel::inbound::ApplyAdditions(*m, cfg_.Additions);
    vantorel::inbound::ApplyAdditions(*m, extra);
    cfg_.Tunnel->HandleUDPPacket(std::move(pk), std::move(m));
  }
  co_await flow->mu.Lock();
  flow->writer.reset();
  flow->mu.Unlock();
  (void)conn->Close();
  if (ShouldIgnorePacketError(end)) co_return Result<void>{};
  co_return Fail(end);
}

// The tunnel's task itself for an ordinary destination: no frame of this handler's in front of it.
Task<> ListenerHandler::HandleSocket(std::span<const std::byte> target, net::ConnPtr conn,
                                     vantorel::inbound::Additions additions) {
  auto [c, m] = vantorel::inbound::NewSocket(target, std::move(conn), cfg_.Type, cfg_.Additions);
  if (IsSpecialFqdn(m->Host)) return handleSpecialSocket(std::move(c), std::move(m), std::move(additions));
  vantorel::inbound::ApplyAdditions(*m, additions);
  return cfg_.Tunnel->HandleTCPConn(std::move(c), std::move(m));
}

Task<> ListenerHandler::handleSpecialSocket(net::ConnPtr c, constant::MetadataPtr m,
                                            vantorel::inbound::Additions additions) {
  Context ctx = WithValue(Context::Background(), std::string(kAdditionsKey), std::any(additions));
  NetAddr source{"tcp", {m->SrcIP, m->SrcPort}, {}, 0};
  NetAddr dest{"tcp", {}, m->Host, m->DstPort};
  auto r = co_await ParseSpecialFqdn(ctx, c, std::move(source), std::move(dest));
  if (!r) {
    NewError(ctx, r.error());
    (void)c->Close();
  }
}

Result<net::ConnPtr> Dialer::DialContext(const Context&, std::string_view network, const NetAddr& destination) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Errorf("unsupported network %s", std::string(network)));
  }
  return inbound::inner::HandleTcp(tunnel_, destination.String(), proxy_);
}

Result<net::PacketConnPtr> Dialer::ListenPacket(const Context&, const NetAddr&) const {
  return Fail(Error::New("unsupported ListenPacket"));
}

}  // namespace vantorel::frame
