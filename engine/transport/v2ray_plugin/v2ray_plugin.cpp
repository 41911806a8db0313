#include "transport/v2ray_plugin/v2ray_plugin.h"

#include <atomic>

#include "common/asio.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/websocket.h"

namespace vantorel::v2rayplugin {

namespace {

// Values of the fifth header byte after the length. Read delivers the data of new and keep frames
// alike and drops that of other values, such as the 0x04 of a keep-alive.
constexpr uint8_t kStatusNew = 0x01, kStatusKeep = 0x02, kStatusEnd = 0x03;
constexpr uint8_t kOptionData = 0x01;
// How long Close waits for the end frame before it closes the connection under it.
constexpr auto kEndFrameTimeout = std::chrono::seconds(1);

Result<std::vector<std::byte>> newFrame(const MuxOption& o) {
  auto ip = IPAddr::Parse(o.Host);
  if (!ip || !ip->Is4()) return Fail(Errorf("mux target %s is not an IPv4 address", o.Host));
  std::vector<std::byte> f = {std::byte{0},
                              std::byte{0},
                              o.ID[0],
                              o.ID[1],
                              std::byte{kStatusNew},
                              std::byte{0},
                              std::byte{uint8_t(o.Type == "udp" ? 0x02 : 0x01)},
                              std::byte(o.Port >> 8),
                              std::byte(o.Port & 0xFF),
                              std::byte{0x01}};
  auto a = ip->As4();
  for (auto b : a) f.push_back(std::byte(b));
  size_t meta = f.size() - 2;
  f[0] = std::byte(meta >> 8);
  f[1] = std::byte(meta & 0xFF);
  return f;
}

// Held by shared_ptr because the destructor of Mux also starts closeMux, which then runs on
// without the object.
struct MuxShared {
  net::ConnPtr conn;
  std::atomic<bool> closed{false};
  std::atomic<bool> writing{false};  // a write owns the connection's write side
};

// The end frame unless a write is still under way, then the connection goes; a stuck end frame
// is given up after a second.
Task<> closeMux(std::shared_ptr<MuxShared> s, std::array<std::byte, 2> id) {
  // Whoever sets the flag first owns the write side. An end frame sent during another write could
  // land inside that write's data, so it is left out then. The flag is not given back, as the
  // connection closes next.
  if (!s->writing.exchange(true)) {
    std::array<std::byte, 6> end = {std::byte{0}, std::byte{4}, id[0], id[1], std::byte{kStatusEnd}, std::byte{0}};
    // The lambda captures nothing: its parameters are copied into the coroutine frame, so the
    // bytes and the connection last as long as the write does.
    auto write = [](std::shared_ptr<MuxShared> s, std::array<std::byte, 6> end) -> Task<bool> {
      auto w = co_await s->conn->Write(end);
      co_return bool(w);
    };
    auto task = write(s, end);
    (void)co_await WithTimer(std::move(task), kEndFrameTimeout);
  }
  (void)s->conn->Close();
}

class Mux final : public net::Conn {
 public:
  Mux(net::ConnPtr conn, std::vector<std::byte> first, std::array<std::byte, 2> id)
      : s_(std::make_shared<MuxShared>()), pending_(std::move(first)), id_(id) {
    s_->conn = std::move(conn);
  }
  ~Mux() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // An empty buffer returns at once; otherwise the loop below could wait for a whole frame with
    // nowhere to put its data.
    if (b.empty()) co_return 0;
    auto& c = *s_->conn;
    while (remain_ == 0) {
      // Tested before each header, so once an end frame was seen every later read reports EOF
      // without touching the connection.
      if (eof_) co_return Fail(net::ErrEOF());
      std::byte h[6];
      if (auto r = co_await socks5::ReadFull(c, h); !r) co_return Fail(r.error());
      size_t meta = be16(h);
      // The metadata counts identifier, status and option; what a new frame adds is skipped.
      if (meta > kMaxMetaLen || meta < 4) co_return Fail(Error::New("invalid metalen"));
      uint8_t status = uint8_t(h[4]), option = uint8_t(h[5]);
      // The bound above keeps this subtraction from wrapping. A new frame with 12 bytes of
      // metadata has 8 skipped here.
      if (auto r = co_await skip(meta - 4); !r) co_return Fail(r.error());
      size_t len = 0;
      // The length field exists only with this bit set; without it the next byte already belongs
      // to the following frame.
      if (option & kOptionData) {
        std::byte l[2];
        if (auto r = co_await socks5::ReadFull(c, l); !r) co_return Fail(r.error());
        len = be16(l);
      }
      if (status == kStatusEnd) eof_ = true;
      if ((status == kStatusKeep || status == kStatusNew) && !eof_) {
        remain_ = len;
      } else if (len > 0) {
        // Keep-alive and end frames carry nothing for this stream.
        if (auto r = co_await skip(len); !r) co_return Fail(r.error());
      }
    }
    // Capped at the rest of the frame so that the next header is left for the loop above. Ten
    // bytes of data read in pieces of three arrive as 3, 3, 3 and 1.
    auto r = co_await c.Read(b.first(std::min(b.size(), remain_)));
    if (!r) co_return Fail(r.error());
    remain_ -= *r;
    co_return *r;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (s_->closed.load()) co_return Fail(net::ErrClosed());
    if (s_->writing.exchange(true)) co_return Fail(Error::New("mux: concurrent write"));
    std::vector<std::byte> out = std::move(pending_);
    pending_.clear();
    size_t at = 0;
    do {
      size_t n = std::min(b.size() - at, kMaxFrameData);
      std::byte h[8] = {
          std::byte{0},      std::byte{4},       id_[0], id_[1], std::byte{kStatusKeep}, std::byte{kOptionData},
          std::byte(n >> 8), std::byte(n & 0xFF)};
      out.insert(out.end(), h, h + 8);
      out.insert(out.end(), b.begin() + long(at), b.begin() + long(at + n));
      at += n;
    } while (at < b.size());
    auto w = co_await s_->conn->Write(out);
    s_->writing.store(false);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Result<void> Close() override {
    if (s_->closed.exchange(true)) return {};
    asio::co_spawn(s_->conn->Executor(), closeMux(s_, id_), asio::detached);
    return {};
  }
  // Mux.Cool has no half-close: its end frame ends both ways, and half-closing the connection
  // below would cut the framing under the peer's reader. The end of our side therefore ends the
  // stream (end frame, then the connection), so that a client that has gone does not leave it
  // open until the server's side ends.
  Result<void> CloseWrite() override { return Close(); }
  NetAddr LocalAddr() const override { return s_->conn->LocalAddr(); }
  NetAddr RemoteAddr() const override { return s_->conn->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return s_->conn->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return s_->conn->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return s_->conn->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return s_->conn.get(); }
  asio::any_io_executor Executor() const override { return s_->conn->Executor(); }

 private:
  static size_t be16(const std::byte* p) { return (size_t(p[0]) << 8) | size_t(p[1]); }
  Task<Result<void>> skip(size_t n) {
    std::byte tmp[512];
    while (n > 0) {
      size_t k = std::min(n, sizeof tmp);
      if (auto r = co_await socks5::ReadFull(*s_->conn, {tmp, k}); !r) co_return Fail(r.error());
      n -= k;
    }
    co_return Result<void>{};
  }

  std::shared_ptr<MuxShared> s_;
  std::vector<std::byte> pending_;  // the new frame, until the first write
  const std::array<std::byte, 2> id_;
  size_t remain_ = 0;  // data of the current frame not yet delivered
  bool eof_ = false;
};

}  // namespace

net::ConnPtr NewMux(net::ConnPtr conn, const MuxOption& option) {
  auto first = newFrame(option);
  // Only the plug-in's own fixed target reaches here; a bad one is a programming error.
  return std::make_shared<Mux>(std::move(conn), first ? std::move(*first) : std::vector<std::byte>{}, option.ID);
}

Task<Result<net::ConnPtr>> NewV2rayObfs(const Context& ctx, net::ConnPtr conn, const Option& option) {
  v2ray::WebsocketConfig cfg;
  for (const auto& [name, value] : option.Headers) cfg.Headers[http::CanonicalHeaderKey(name)].push_back(value);
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  cfg.ECHConfig = option.ECHConfig;
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = option.Host;
    base->InsecureSkipVerify = option.SkipCertVerify;
    base->NextProtos = {"http/1.1"};
    if (auto it = cfg.Headers.find("Host");
        it != cfg.Headers.end() && !it->second.empty() && !it->second.front().empty()) {
      base->ServerName = it->second.front();
    }
    ca::Option o;
    o.TLSConfig = base;
    o.Fingerprint = option.Fingerprint;
    o.Certificate = option.Certificate;
    o.PrivateKey = option.PrivateKey;
    auto tc = ca::GetTLSConfig(std::move(o));
    if (!tc) co_return Fail(tc.error());
    cfg.TLSConfig = std::move(*tc);
  }
  auto task = v2ray::StreamWebsocketConn(ctx, conn, cfg);
  auto ws = co_await std::move(task);
  if (!ws) co_return Fail(ws.error());
  if (!option.Mux) co_return std::move(*ws);
  MuxOption m;
  co_return NewMux(std::move(*ws), m);
}

}  // namespace vantorel::v2rayplugin
