/*
 * Builds a ShadowsocksR proxy from its options and opens TCP and UDP flows through it. The factory
 * derives one key from the cipher or password, then picks the obfs and protocol plug-ins, in that
 * order because the protocol needs the obfs overhead. Each stream is wrapped from the wire inwards
 * and starts by writing the target address through all layers. Datagrams pass through
 * SSRPacketConn, which adds the peer's address before the protocol and cipher layers see the
 * payload and strips it on the way back. The cipher and plug-ins are created once and shared by
 * the adapter's connections.
 */
#include "protocol/shadowsocksr/outbound.h"

#include <cstring>

#include "common/log/log.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/conn.h"
#include "protocol/shadowsocks/shadowstream/stream.h"
#include "transport/socks5/socks5.h"

namespace vantorel::outbound {
namespace {

const Error& errParseAddr() {
  static const Error& e = *new Error(Error::New("parse addr error"));
  return e;
}

// The target of a stream: the host when there is one, else the destination IP.
Result<socks5::Addr> target(const constant::Metadata& m) {
  // The host wins even when an IP is known, so the name goes to the server unresolved. Without
  // either, the request fails before anything is sent.
  if (!m.Host.empty()) {
    auto a = socks5::ParseAddr(JoinHostPort(m.Host, std::to_string(m.DstPort)));
    if (!a) return Fail(Errorf("%w: host name longer than 255 bytes", socks5::ErrAddressInvalid()));
    return a;
  }
  if (!m.DstIP.IsValid()) return Fail(socks5::ErrAddressInvalid());
  return socks5::AddrFromStdAddrPort(m.DstIP, m.DstPort);
}

// Datagrams carry the peer's SOCKS address in front of the payload, both ways.
class SSRPacketConn final : public net::PacketConn {
 public:
  SSRPacketConn(net::PacketConnPtr pc, NetAddr server) : pc_(std::move(pc)), server_(std::move(server)) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto a = socks5::ParseAddrToSocksAddr(to);
    if (!a) co_return Fail(socks5::ErrAddressInvalid());
    std::vector<std::byte> d(a.Bytes().begin(), a.Bytes().end());
    d.insert(d.end(), b.begin(), b.end());
    // The datagram goes to the fixed proxy server, whatever peer was asked for. That peer survives
    // only as the address in front of the payload.
    auto w = co_await pc_->WriteTo(d, server_);
    if (!w) co_return Fail(w.error());
    // Callers count payload bytes, so the address prefix is left out of the result.
    co_return b.size();
  }

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    // The datagram is received into the caller's buffer with its address still in front, so b
    // needs room for up to 19 bytes more than the payload.
    auto r = co_await pc_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto d = b.first(r->first);
    size_t alen = 0;
    // An IPv4 header is 1 type byte, 4 address bytes and 2 port bytes, so 7; with 16 address bytes
    // IPv6 takes 19.
    if (!d.empty() && d[0] == std::byte{1}) alen = 7;
    if (!d.empty() && d[0] == std::byte{4}) alen = 19;
    // A reply names the IP it came from; a name (or anything else) is refused.
    if (alen == 0 || d.size() < alen) co_return Fail(errParseAddr());
    socks5::Addr a(d.first(alen));
    // The sender has to be read out before the move below, which overwrites the header with
    // payload.
    NetAddr from = a.ToNetAddr("udp");
    // Source and target overlap, hence memmove. For a 40-byte IPv4 datagram, 33 payload bytes
    // shift to the front and 33 is returned.
    std::memmove(b.data(), d.data() + alen, d.size() - alen);
    co_return std::pair<size_t, NetAddr>{d.size() - alen, std::move(from)};
  }

  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
  NetAddr server_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, shadowsocks::core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                           const constant::Metadata& metadata) {
  // The address is worked out first, so an unusable target fails before any layer is put on the
  // connection.
  auto dest = target(metadata);
  if (!dest) co_return Fail(dest.error());
  // The wrapping order fixes the wire format: data written to the result meets the protocol first,
  // then the cipher, then the obfs. Exchanging two of these lines would produce a stream the
  // server cannot parse.
  conn = obfs_->StreamConn(std::move(conn));
  conn = cipher_->StreamConn(std::move(conn));
  std::vector<std::byte> iv;
  // The protocol plug-in keys its authentication packet with the write IV, so the IV must be
  // fetched before the first write. With the dummy cipher neither cast is expected to match and iv
  // stays empty.
  if (auto* s = dynamic_cast<shadowsocks::shadowstream::Conn*>(conn.get())) {
    auto v = s->ObtainWriteIV();
    iv.assign(v.begin(), v.end());
  } else if (dynamic_cast<shadowsocks::shadowaead::Conn*>(conn.get())) {
    co_return Fail(Error::New("invalid connection type"));
  }
  conn = protocol_->StreamConn(std::move(conn), iv);
  // The guard ties the write below to ctx, so that cancelling the context can end a stalled
  // handshake.
  HandshakeGuard guard(ctx, conn);
  auto w = co_await conn->Write(dest->Bytes());
  // The guard is finished before the write result is examined, so a context error takes precedence
  // over the write error it may have caused.
  if (auto cerr = guard.Finish()) co_return Fail(*cerr);
  if (!w) co_return Fail(w.error());
  co_return conn;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  co_return co_await DialStream(ctx, metadata, &ShadowSocksR::StreamConnContext);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(const Context& ctx,
                                                                        const constant::Metadata& metadata) {
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  // The server's own address is resolved separately from the metadata, since it is where the
  // datagrams really go.
  auto server = co_await ResolveUDPAddr(ctx, addr_, prefer_);
  if (!server) co_return Fail(server.error());
  std::string udpNet = "udp", local;
  auto pc = co_await dialer_->ListenPacket(ctx, udpNet, local, *server);
  if (!pc) co_return Fail(pc.error());
  // As with streams, the cipher lies next to the wire and the protocol above it, so outgoing
  // datagrams are signed first and encrypted afterwards.
  net::PacketConnPtr p = cipher_->PacketConn(std::move(*pc));
  p = protocol_->PacketConn(std::move(p));
  // shared_from_this needs an adapter owned by a shared_ptr, which is how NewShadowSocksRWith
  // creates it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::make_shared<SSRPacketConn>(std::move(p), NetAddr::Udp(*server)), self);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  return NewShadowSocksRWith(option, &ssr::tools::Entropy::System());
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksRWith(const ShadowSocksROption& option,
                                                          const ssr::tools::Entropy* rand) {
  // The rename below works on a copy, which is also what the adapter stores; the caller's option
  // is left unchanged.
  ShadowSocksROption opt = option;
  if (opt.Cipher == "none") opt.Cipher = "dummy";
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  auto cipher = shadowsocks::core::PickCipher(opt.Cipher, {}, opt.Password);
  if (!cipher) return Fail(Errorf("ssr %s cipher: %s initialize error: %w", addr, opt.Cipher, cipher.error()));
  std::vector<std::byte> key;
  size_t ivSize = 0;
  if (opt.Cipher == "dummy") {
    // The dummy cipher has no key of its own, yet the plug-ins still need one for their MACs, so
    // it is derived from the password. ivSize stays 0.
    key = shadowsocks::crypto::Kdf(opt.Password, 16);
  } else if ((*cipher)->IsStream()) {
    auto k = (*cipher)->StreamKey();
    key.assign(k.begin(), k.end());
    ivSize = (*cipher)->IVSize();
  } else {
    // Ciphers that are neither dummy nor stream ciphers end here, so the plug-ins are not built
    // for them.
    return Fail(Errorf("%s is not none or a supported stream cipher in ssr", opt.Cipher));
  }
  // Both plug-in bases keep this bare pointer, so the entropy source must outlive the adapter and
  // its connections.
  const auto* entropy = rand;
  ssr::obfs::Base ob{opt.Server, opt.Port, key, ivSize, opt.ObfsParam, entropy};
  auto obfs = ssr::obfs::PickObfs(opt.Obfs, ob);
  if (!obfs) return Fail(Errorf("ssr %s initialize obfs error: %w", addr, obfs.error()));
  // The overhead reported by the obfs enters the protocol's padding arithmetic, so the obfs has to
  // be picked first.
  ssr::protocol::Base pb{key, obfs->overhead, opt.ProtocolParam, entropy};
  auto protocol = ssr::protocol::PickProtocol(opt.Protocol, pb);
  if (!protocol) return Fail(Errorf("ssr %s initialize protocol error: %w", addr, protocol.error()));

  // Forms without integrity are built because servers still run them; say so once.
  if (opt.Cipher == "dummy") log::Warnln("[%s] ssr cipher none leaves the stream unencrypted", opt.Name);
  if ((*protocol)->Weak()) log::Warnln("[%s] ssr protocol %s carries no integrity check", opt.Name, opt.Protocol);

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::ShadowsocksR, opt.UDP);
  auto s = std::make_shared<ShadowSocksR>(std::move(b), opt, std::move(*cipher), std::move(obfs->obfs),
                                          std::move(*protocol));
  // The dialer is built from the adapter's own dial options, so it can be set only after
  // construction.
  s->SetDialer(opt.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace vantorel::outbound
