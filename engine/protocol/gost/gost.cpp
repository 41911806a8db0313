#include "protocol/gost/gost.h"

#include <fmt/format.h>

#include "common/net/forward_conn.h"
#include "transport/smux/smux.h"
#include "transport/socks5/socks5.h"

namespace vantorel::gost {

namespace {

// Big-endian, so 443 becomes 01 BB. Callers keep v at 65535 or less, as higher bits would be lost.
void put16(std::vector<std::byte>& out, size_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xFF));
}

// A feature is a type byte, a two-byte payload length and the payload; type 4 with payload 00 01
// gives 04 00 02 00 01.
void feature(std::vector<std::byte>& out, uint8_t type, const std::vector<std::byte>& payload) {
  out.push_back(std::byte(type));
  put16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Carries datagrams over a byte stream, each behind a two-byte length. No address travels with
// them, so reads report the fixed target as the source. Length and data are separate reads, so
// only one ReadFrom may run at a time.
class RelayPacketConn final : public net::PacketConn {
 public:
  RelayPacketConn(net::ConnPtr c, NetAddr target) : c_(std::move(c)), target_(std::move(target)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    std::byte h[2];
    if (auto r = co_await socks5::ReadFull(*c_, h); !r) co_return Fail(r.error());
    // Bytes 05 DC mean 1500; with a 1200-byte buffer, keep is 1200 and the loop below reads off
    // the other 300.
    size_t n = (uint8_t(h[0]) << 8) | uint8_t(h[1]);
    size_t keep = std::min(n, b.size());
    if (auto r = co_await socks5::ReadFull(*c_, b.first(keep)); !r) co_return Fail(r.error());
    // The rest of a datagram longer than the buffer is dropped.
    std::byte tmp[1024];
    // The excess has to leave the stream, or the next call would take its length from the middle
    // of this datagram.
    for (size_t left = n - keep; left > 0;) {
      size_t k = std::min(left, sizeof tmp);
      if (auto r = co_await socks5::ReadFull(*c_, {tmp, k}); !r) co_return Fail(r.error());
      left -= k;
    }
    co_return std::pair<size_t, NetAddr>{keep, target_};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    // 65535 is the most two length bytes can express. Both checks come before the write, so a
    // refused datagram leaves the stream's framing intact.
    if (b.size() > 65535) co_return Fail(Errorf("gost relay udp packet too large: %d", int(b.size())));
    // An invalid address is accepted and means the bound target; a valid one must match it in text
    // form.
    if (to.IsValid() && to.String() != target_.String()) {
      co_return Fail(Errorf("gost relay udp association is bound to %s, got %s", target_.String(), to.String()));
    }
    // Length and data in one write keep a datagram together.
    auto out = buf::Buffer::New(2 + b.size());
    std::byte h[2] = {std::byte(b.size() >> 8), std::byte(b.size() & 0xFF)};
    out.Write(h);
    out.Write(b);
    if (auto r = co_await c_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
    // Reports the payload size without the two length bytes, as a datagram caller expects.
    co_return b.size();
  }

  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  net::ConnPtr c_;
  NetAddr target_;
};

class MuxConn final : public net::ForwardConn<> {
 public:
  MuxConn(net::ConnPtr stream, smux::SessionPtr session)
      : ForwardConn(std::move(stream)), session_(std::move(session)) {}
  ~MuxConn() override { (void)Close(); }
  Result<void> Close() override {
    auto r = conn_->Close();
    auto s = session_->Close();
    if (!r) return r;
    return s;
  }
  Result<void> Abort() override { return Close(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  smux::SessionPtr session_;
};

}  // namespace

std::string_view StatusText(uint8_t code) {
  static constexpr std::string_view texts[] = {"",
                                               "bad request",
                                               "unauthorized",
                                               "forbidden",
                                               "timeout",
                                               "service unavailable",
                                               "host unreachable",
                                               "network unreachable",
                                               "internal server error"};
  return code >= 1 && code <= 8 ? texts[code] : "unknown";
}

Result<std::vector<std::byte>> EncodeRelayRequest(const RelayRequest& r) {
  std::vector<std::byte> features;
  if (!r.username.empty() || !r.password.empty()) {
    if (r.username.size() > 255 || r.password.size() > 255) {
      return Fail(Error::New("gost relay username or password too long"));
    }
    std::vector<std::byte> p;
    p.push_back(std::byte(r.username.size()));
    for (char c : r.username) p.push_back(std::byte(c));
    p.push_back(std::byte(r.password.size()));
    for (char c : r.password) p.push_back(std::byte(c));
    feature(features, 1, p);
  }
  if (r.target) {
    std::string err;
    auto hp = SplitHostPort(*r.target, &err);
    if (!hp) return Fail(Errorf("invalid relay target address %q: %w", *r.target, Error::New(err)));
    int port = -1;
    if (!hp->port.empty() && hp->port.size() <= 5 && hp->port.find_first_not_of("0123456789") == std::string::npos) {
      port = std::stoi(hp->port);
    }
    if (port < 0 || port > 65535) return Fail(Errorf("invalid relay target port in %q", *r.target));
    std::vector<std::byte> p;
    if (auto ip = IPAddr::Parse(hp->host)) {
      IPAddr a = ip->Unmap();
      if (a.Is4()) {
        p.push_back(std::byte{1});
        for (auto x : a.As4()) p.push_back(std::byte(x));
      } else {
        p.push_back(std::byte{4});
        for (auto x : a.As16()) p.push_back(std::byte(x));
      }
    } else {
      if (hp->host.size() > 255) return Fail(Error::New("relay target host too long"));
      p.push_back(std::byte{3});
      p.push_back(std::byte(hp->host.size()));
      for (char c : hp->host) p.push_back(std::byte(c));
    }
    put16(p, size_t(port));
    feature(features, 2, p);
  }
  feature(features, 4, {std::byte{0}, std::byte(r.udp ? 1 : 0)});
  if (features.size() > 65535) return Fail(Error::New("gost relay feature list too large"));
  std::vector<std::byte> out{std::byte{1}, std::byte(r.command | (r.udp ? kFlagUDP : 0))};
  put16(out, features.size());
  out.insert(out.end(), features.begin(), features.end());
  return out;
}

Task<Result<void>> ReadRelayResponse(net::Conn& conn) {
  std::byte h[4];
  if (auto r = co_await socks5::ReadFull(conn, h); !r) co_return Fail(r.error());
  if (h[0] != std::byte{1}) co_return Fail(Errorf("gost relay bad version: %d", int(uint8_t(h[0]))));
  uint8_t status = uint8_t(h[1]);
  // A refusal returns before the features are read, so the connection is not positioned for
  // further use.
  if (status != 0) {
    std::string code = fmt::format("{:02x}", status);
    co_return Fail(Errorf("gost relay connect failed with status 0x%s (%s)", code, std::string(StatusText(status))));
  }
  size_t n = (uint8_t(h[2]) << 8) | uint8_t(h[3]);
  std::byte tmp[1024];
  // The features are read in pieces of up to 1024 bytes and dropped; any left behind would be
  // taken for relayed data.
  while (n > 0) {
    size_t k = std::min(n, sizeof tmp);
    if (auto r = co_await socks5::ReadFull(conn, {tmp, k}); !r) co_return Fail(r.error());
    n -= k;
  }
  co_return Result<void>{};
}

net::PacketConnPtr NewRelayPacketConn(net::ConnPtr conn, NetAddr target) {
  return std::make_shared<RelayPacketConn>(std::move(conn), std::move(target));
}

Task<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr conn) {
  // Version 1, keep-alive off, 32768-byte frames, 4 MiB session and 64 KiB stream buffers.
  auto session = smux::Session::Client(std::move(conn), {});
  // If no stream opens, the session is closed here, as no MuxConn exists yet to do it.
  auto s = co_await session->OpenStream();
  if (!s) {
    (void)session->Close();
    co_return Fail(s.error());
  }
  co_return net::ConnPtr(std::make_shared<MuxConn>(std::move(*s), std::move(session)));
}

Task<Result<net::ConnPtr>> NewGostWebsocket(const Context& ctx, net::ConnPtr conn, const WebsocketOption& option) {
  v2rayplugin::Option o;
  o.Host = option.Host;
  o.Port = option.Port;
  o.Path = option.Path;
  o.Headers = option.Headers;
  o.TLS = option.TLS;
  o.ECHConfig = option.ECHConfig;
  o.SkipCertVerify = option.SkipCertVerify;
  o.Fingerprint = option.Fingerprint;
  o.Certificate = option.Certificate;
  o.PrivateKey = option.PrivateKey;
  auto task = v2rayplugin::NewV2rayObfs(ctx, conn, o);
  auto ws = co_await std::move(task);
  // Without Mux, or on failure, the WebSocket result is returned as it is, error included.
  if (!ws || !option.Mux) co_return ws;
  auto m = co_await NewMuxConn(*ws);
  if (!m) {
    // The WebSocket layer is ours; conn under it stays the caller's.
    co_return Fail(m.error());
  }
  co_return m;
}

}  // namespace vantorel::gost
