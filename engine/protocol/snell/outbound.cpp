/*
 * Dials proxied connections through a Snell server, over a stream of their own or over one taken
 * from a pool. NewSnell checks and normalises the options, then installs the dialer and, with
 * reuse, a pool whose factory calls back into the adapter. Both paths build their stream in
 * newStream; the connect header then goes out through writeHeader or is handed to the pool to
 * travel with the first payload. UDP dials a stream of its own and writes a UDP header in place of
 * the connect one.
 */
#include "protocol/snell/outbound.h"

#include "protocol/shadowsocks/simple_obfs/obfs.h"

namespace vantorel::outbound {

Snell::Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version, bool reuse)
    : Base(std::move(base)), option_(std::move(option)), obfs_(std::move(obfs)), version_(version), reuse_(reuse) {
  auto b = std::as_bytes(std::span(option_.Psk));
  psk_.assign(b.begin(), b.end());
}

constant::ProxyInfo Snell::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

snell::SnellPtr Snell::newStream(net::ConnPtr conn) const {
  if (obfs_.Mode == "tls") {
    conn = simple_obfs::NewTLSObfs(std::move(conn), obfs_.Host);
  } else if (obfs_.Mode == "http") {
    auto hp = SplitHostPort(addr_);
    // The disguise takes the server's port from addr_, or an empty one if the address does not
    // split.
    conn = simple_obfs::NewHTTPObfs(std::move(conn), obfs_.Host, hp ? hp->port : std::string());
  }
  return std::make_shared<snell::Snell>(snell::StreamLayer(std::move(conn), psk_, version_), false);
}

Task<Result<void>> Snell::writeHeader(const Context& ctx, net::ConnPtr stream, const constant::Metadata& metadata) {
  HandshakeGuard guard(ctx, stream);
  Result<void> r;
  if (metadata.NetWork == constant::NetWork::UDP) {
    r = co_await snell::WriteUDPHeader(*stream, version_);
    // Version 4 reads the server's answer at once; version 3 with the first packet.
    if (r && version_ == 4) {
      if (auto* s = dynamic_cast<snell::Snell*>(stream.get())) r = co_await s->ReadReply();
    }
  } else {
    std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
    r = co_await snell::WriteHeaderWithReuse(*stream, host, metadata.DstPort, version_, reuse_);
  }
  // The guard is finished on success and failure alike, and its error takes precedence over r.
  if (auto cerr = guard.Finish()) co_return Fail(*cerr);
  co_return r;
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                    const constant::Metadata& metadata) {
  snell::SnellPtr s = newStream(std::move(conn));
  s->EndAtEmptyChunk();
  auto r = co_await writeHeader(ctx, s, metadata);
  if (!r) co_return Fail(r.error());
  co_return s;
}

Task<Result<constant::ConnPtr>> Snell::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  if (pool_) {
    // The request header goes out with the first payload: a pooled stream is open already, so
    // nothing else would make the request's first frame worth sending on its own. Not behind
    // TLS obfuscation: a new connection's first write becomes its ClientHello, and simple-obfs's
    // server left one that carried a large first payload unanswered.
    std::vector<std::byte> header;
    if (obfs_.Mode != "tls") {
      std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
      // Built before the pool is asked, so a target that cannot be encoded fails without taking a
      // stream.
      auto h = snell::RequestHeader(host, metadata.DstPort, version_, reuse_);
      if (!h) co_return Fail(h.error());
      header = std::move(*h);
    }
    // The background context: the dial's own deadline does not bound a new pooled connection.
    Context bg = Context::Background();
    auto c = co_await pool_->GetContext(bg, std::move(header));
    if (!c) co_return Fail(c.error());
    if (obfs_.Mode == "tls") {
      // Unlike the pool call above, this write runs under the dial's own ctx. After a failure the
      // header may be partly sent, so the stream is closed and not used further.
      if (auto r = co_await writeHeader(ctx, *c, metadata); !r) {
        (void)(*c)->Close();
        co_return Fail(r.error());
      }
    }
    co_return NewConn(std::move(*c), *this);
  }
  co_return co_await DialStream(ctx, metadata, &Snell::StreamConnContext);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(const Context& ctx,
                                                                 const constant::Metadata& metadata) {
  // The caller's metadata is const, and writeHeader picks the UDP header by NetWork, so a copy
  // carries the change.
  constant::Metadata m = metadata;
  m.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, addr_);
  if (!c) co_return Fail(c.error());
  net::ConnPtr raw = std::move(*c);
  // raw is passed as a copy of the pointer, which leaves it here to be closed if the header fails.
  auto s = newStream(raw);
  if (auto r = co_await writeHeader(ctx, s, m); !r) {
    (void)raw->Close();
    co_return Fail(r.error());
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(snell::NewPacketConn(std::move(s)), self);
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  SnellOption opt = option;
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  SimpleObfsOption obfs;
  if (auto r = ObfsDecoder().Decode(opt.ObfsOpts, &obfs); !r) {
    return Fail(Errorf("snell %s initialize obfs error: %w", addr, r.error()));
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return Fail(Errorf("snell %s obfs mode error: %s", addr, obfs.Mode));
  }
  // These rewrites come before the checks and the reuse choice, which rely on them: 5 with reuse
  // set becomes 4 and gets a pool, while 2 gets one whatever Reuse says.
  if (opt.Version == 0) opt.Version = 1;
  if (opt.Version == 5) opt.Version = 4;
  bool reuse = opt.Version == 2 || (opt.Version == 4 && opt.Reuse);
  // An unset version has become 1 by now, so udp without a version is refused here too.
  if ((opt.Version == 1 || opt.Version == 2) && opt.UDP) {
    return Fail(Errorf("snell version %d not support UDP", opt.Version));
  }
  if (opt.Version < 1 || opt.Version > 4) return Fail(Errorf("snell version error: %d", opt.Version));

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Snell, opt.UDP);
  auto s = std::make_shared<Snell>(std::move(b), opt, std::move(obfs), opt.Version, reuse);
  s->SetDialer(opt.NewDialer(s->DialOptions()));
  if (reuse) {
    // The pool holds the adapter weakly: the adapter owns the pool.
    std::weak_ptr<Snell> weak = s;
    s->pool_.emplace([weak](const Context& ctx) -> Task<Result<snell::SnellPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(net::ErrClosed());
      std::string network = "tcp";
      auto c = co_await self->dialer_->DialContext(ctx, network, self->addr_);
      if (!c) co_return Fail(c.error());
      // The socket, under the wrappers the dialer may have put around it.
      std::shared_ptr<net::TcpConn> tcp;
      // Walks down through Upstream() to the first TcpConn; tcp stays null if there is none. This
      // has to come before *c is moved into newStream.
      for (net::Conn* p = c->get(); p && !tcp; p = p->Upstream())
        if (auto* t = dynamic_cast<net::TcpConn*>(p)) tcp = t->shared_from_this();
      auto s = self->newStream(std::move(*c));
      s->SetSocket(std::move(tcp));
      co_return s;
    });
  }
  return s;
}

}  // namespace vantorel::outbound
