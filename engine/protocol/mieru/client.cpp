#include "protocol/mieru/client.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "protocol/mieru/wire.h"

namespace vantorel::protocol::mieru {

namespace {

// A protobuf message reader: enough for varints, nested messages and strings; anything else of
// a known wire type is skipped, as protobuf readers do with unknown fields.
class PBReader {
 public:
  // The reader only views the bytes, so the buffer must outlive it.
  explicit PBReader(std::span<const uint8_t> b) : b_(b) {}
  bool Done() const { return pos_ >= b_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return Fail(Error::New("truncated varint"));
      uint8_t c = b_[pos_++];
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return Fail(Error::New("varint overflow"));
  }
  Result<std::span<const uint8_t>> Bytes() {
    auto n = Varint();
    if (!n) return Fail(n.error());
    if (*n > b_.size() - pos_) return Fail(Error::New("truncated length-delimited field"));
    auto s = b_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  Result<void> Skip(int wireType) {
    switch (wireType) {
      case 0:
        if (auto v = Varint(); !v) return Fail(v.error());
        return {};
      case 1: return Advance(8);
      case 2:
        if (auto s = Bytes(); !s) return Fail(s.error());
        return {};
      case 5: return Advance(4);
      default: return Fail(Errorf("unsupported wire type %d", wireType));
    }
  }

 private:
  Result<void> Advance(size_t n) {
    if (n > b_.size() - pos_) return Fail(Error::New("truncated fixed field"));
    pos_ += n;
    return {};
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Calls field(number, wireType, reader) for every field; the callback reads the value or
// returns false to have it skipped.
template <class F>
Result<void> eachField(std::span<const uint8_t> b, F&& field) {
  PBReader r(b);
  while (!r.Done()) {
    auto tag = r.Varint();
    if (!tag) return Fail(tag.error());
    // The low three bits are the wire type and the rest is the field number: tag 0x1A is field 3
    // with wire type 2.
    int number = static_cast<int>(*tag >> 3);
    int wt = static_cast<int>(*tag & 7);
    if (number == 0) return Fail(Error::New("invalid field number 0"));
    auto handled = field(number, wt, r);
    if (!handled) return Fail(handled.error());
    // A callback must return false before it reads anything, because Skip expects the reader to
    // stand at the start of the value.
    if (!*handled) {
      if (auto s = r.Skip(wt); !s) return Fail(s.error());
    }
  }
  return {};
}

Result<bool> readBool(PBReader& r, int wt, std::optional<bool>& out) {
  // A known field with an unexpected wire type is treated like an unknown one: it is skipped and
  // out stays unset.
  if (wt != 0) return false;
  auto v = r.Varint();
  if (!v) return Fail(v.error());
  out = *v != 0;
  return true;
}

template <class I>
Result<bool> readInt(PBReader& r, int wt, std::optional<I>& out) {
  if (wt != 0) return false;
  auto v = r.Varint();
  if (!v) return Fail(v.error());
  // Keeps the low bits only. A negative int32 is sent sign-extended to 64 bits, and the cast to a
  // 32-bit type restores it.
  out = static_cast<I>(*v);
  return true;
}

}  // namespace

// The domain name wins over the address. An IP that is neither 4 nor 16 bytes long leaves the host
// empty.
std::string NetAddrSpec::String() const {
  std::string host = FQDN;
  if (host.empty()) {
    if (IP.size() == 4) {
      host = IPAddr::V4({IP[0], IP[1], IP[2], IP[3]}).String();
    } else if (IP.size() == 16) {
      std::array<uint8_t, 16> b{};
      std::copy(IP.begin(), IP.end(), b.begin());
      host = IPAddr::V6(b).String();
    }
  }
  return JoinHostPort(host, std::to_string(Port));
}

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  std::vector<uint8_t> raw(text.size() + 3);
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail(Error::New("illegal base64 data"));
  }
  raw.resize(n);
  TrafficPattern p;
  auto top = eachField(raw, [&](int num, int wt, PBReader& r) -> Result<bool> {
    switch (num) {
      case 1: return readInt(r, wt, p.Seed);
      case 2: return readBool(r, wt, p.UnlockAll);
      case 3: {
        if (wt != 2) return false;
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        TrafficPattern::TCPFragment f;
        auto rr = eachField(*b, [&](int n2, int wt2, PBReader& r2) -> Result<bool> {
          if (n2 == 1) return readBool(r2, wt2, f.Enable);
          if (n2 == 2) return readInt(r2, wt2, f.MaxSleepMs);
          return false;
        });
        if (!rr) return Fail(rr.error());
        p.TcpFragment = f;
        return true;
      }
      case 4: {
        if (wt != 2) return false;
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        TrafficPattern::Nonce nc;
        auto rr = eachField(*b, [&](int n2, int wt2, PBReader& r2) -> Result<bool> {
          switch (n2) {
            case 1: return readInt(r2, wt2, nc.Type);
            case 2: return readBool(r2, wt2, nc.ApplyToAllUDPPacket);
            case 3: return readInt(r2, wt2, nc.MinLen);
            case 4: return readInt(r2, wt2, nc.MaxLen);
            case 5: {
              if (wt2 != 2) return false;
              auto s = r2.Bytes();
              if (!s) return Fail(s.error());
              nc.CustomHexStrings.emplace_back(reinterpret_cast<const char*>(s->data()), s->size());
              return true;
            }
            default: return false;
          }
        });
        if (!rr) return Fail(rr.error());
        p.NonceOpt = nc;
        return true;
      }
      default: return false;
    }
  });
  if (!top) return Fail(top.error());
  return p;
}

// Decoding accepts any number, and the limits are applied here. Unset values pass.
Result<void> ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.TcpFragment && p.TcpFragment->MaxSleepMs) {
    int v = *p.TcpFragment->MaxSleepMs;
    if (v < 0 || v > 100) return Fail(Errorf("tcpFragment maxSleepMs %d is out of range [0, 100]", v));
  }
  if (auto& nc = p.NonceOpt) {
    if (nc->Type && (*nc->Type < 0 || *nc->Type > 4)) return Fail(Errorf("invalid nonce type %d", *nc->Type));
    for (auto* v : {&nc->MinLen, &nc->MaxLen}) {
      if (*v && (**v < 0 || **v > 12)) return Fail(Errorf("nonce length %d is out of range [0, 12]", **v));
    }
    if (nc->MinLen && nc->MaxLen && *nc->MinLen > *nc->MaxLen) {
      return Fail(Errorf("nonce minLen %d is greater than maxLen %d", *nc->MinLen, *nc->MaxLen));
    }
    for (const auto& h : nc->CustomHexStrings) {
      // The extra byte keeps the buffer non-empty for an empty string. 24 digits give 12 bytes and
      // pass, 26 give 13 and fail.
      std::vector<uint8_t> bin(h.size() / 2 + 1);
      size_t n = 0;
      const char* end = nullptr;
      if (sodium_hex2bin(bin.data(), bin.size(), h.data(), h.size(), nullptr, &n, &end) != 0 ||
          end != h.data() + h.size() || h.size() % 2 != 0) {
        return Fail(Errorf("nonce custom hex string %q is not hex", h));
      }
      if (n > 12) return Fail(Errorf("nonce custom hex string %q is longer than 12 bytes", h));
    }
  }
  return {};
}

namespace {

class wireClient final : public Client {
 public:
  explicit wireClient(std::function<int64_t()> now) : now_(std::move(now)) {
    if (!now_) {
      now_ = [] {
        return int64_t(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      };
    }
  }
  Result<void> Store(const ClientConfig& cfg) override {
    std::lock_guard lk(mu_);
    cfg_ = cfg;
    return {};
  }
  Result<ClientConfig> Load() override {
    std::lock_guard lk(mu_);
    if (!cfg_) return Fail(Error::New("mieru client config is not stored"));
    return *cfg_;
  }
  bool IsRunning() override {
    std::lock_guard lk(mu_);
    return wire_ != nullptr;
  }
  Result<void> Start() override {
    std::lock_guard lk(mu_);
    if (!cfg_) return Fail(Error::New("mieru client config is not stored"));
    auto w = wireOf(*cfg_);
    if (!w) return Fail(w.error());
    wire_ = *w;
    return {};
  }
  // Ends the sessions still open as well: each sends its close request.
  Result<void> Stop() override {
    std::vector<std::weak_ptr<net::Conn>> live;
    {
      std::lock_guard lk(mu_);
      wire_.reset();
      live.swap(live_);
    }
    for (auto& w : live)
      if (auto c = w.lock()) (void)c->Close();
    return {};
  }
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const NetAddrSpec& dst) override {
    std::shared_ptr<const WireConfig> w;
    {
      std::lock_guard lk(mu_);
      w = wire_;
    }
    if (!w) co_return Fail(Error::New("mieru client is not running"));
    auto op = DialSession(ctx, w, dst);
    auto c = co_await std::move(op);
    if (c) {
      std::lock_guard lk(mu_);
      std::erase_if(live_, [](const std::weak_ptr<net::Conn>& x) { return x.expired(); });
      live_.push_back(*c);
    }
    co_return c;
  }
  Result<net::PacketConnPtr> PacketConn(net::ConnPtr stream) override { return NewAssociateConn(std::move(stream)); }

 private:
  Result<std::shared_ptr<const WireConfig>> wireOf(const ClientConfig& c) {
    if (c.Servers.size() != 1 || c.Servers[0].PortBindings.size() != 1) {
      return Fail(Error::New("mieru client: exactly one server with one port binding is supported"));
    }
    if (c.UserName.empty() || c.Password.empty())
      return Fail(Error::New("mieru client: user name and password must be set"));
    const auto& ep = c.Servers[0];
    const auto& pb = ep.PortBindings[0];
    auto w = std::make_shared<WireConfig>();
    w->user = c.UserName;
    w->password = c.Password;
    if (ep.IPAddress) {
      w->serverIP = *ep.IPAddress;
    } else if (ep.DomainName) {
      w->serverName = *ep.DomainName;
    } else {
      return Fail(Error::New("mieru client: the server has no address"));
    }
    if (pb.PortRange) {
      int b = 0, e = 0;
      if (std::sscanf(pb.PortRange->c_str(), "%d-%d", &b, &e) != 2 || b < 1 || e > 65535 || b > e) {
        return Fail(Errorf("mieru client: invalid port range %s", *pb.PortRange));
      }
      w->portBegin = b;
      w->portEnd = e;
    } else {
      int p = pb.Port.value_or(0);
      if (p < 1 || p > 65535) return Fail(Errorf("mieru client: invalid port %d", p));
      w->portBegin = w->portEnd = p;
    }
    w->transport = pb.Protocol;
    w->noWait = c.HandshakeMode.value_or(0) == 2;
    ApplyPattern(c.Pattern.value_or(TrafficPattern{}), *w);
    w->dialer = c.Dialer;
    w->packetDialer = c.PacketDial;
    w->resolver = c.Resolver;
    w->now = now_;
    return std::shared_ptr<const WireConfig>(std::move(w));
  }

  std::function<int64_t()> now_;
  std::mutex mu_;
  std::optional<ClientConfig> cfg_;
  std::shared_ptr<const WireConfig> wire_;
  // Weak references: the list lets Stop reach open connections without keeping them alive.
  std::vector<std::weak_ptr<net::Conn>> live_;
};

}  // namespace

ClientPtr NewClient(std::function<int64_t()> now) { return std::make_shared<wireClient>(std::move(now)); }

}  // namespace vantorel::protocol::mieru
