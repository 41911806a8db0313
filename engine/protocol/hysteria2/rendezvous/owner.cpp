// The server's side of the rendezvous: its registration and the punch answers, on the socket it
// serves QUIC on.

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/deadline_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/http/client.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "protocol/hysteria2/rendezvous/stun.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSideQueue = 64;
constexpr size_t kMaxAttempts = 16;  // as many as the service lets wait per realm
constexpr auto kCallTimeout = 10s;

struct sideItem {
  std::vector<std::byte> data;
  NetAddr from;
  uint8_t type = 0;  // punch packets: their type
  PunchMetadata secret;
};

struct attempt {
  PunchMetadata secret;
  Clock::time_point until;
  std::atomic<bool> done{false};
};

// What the socket wrapper and the owner share: the punch secrets being worked on and the queues of
// what was taken out of the server's reads.
struct core {
  core(const asio::any_io_executor& ex) : stun(ex, kSideQueue), punches(ex, kSideQueue) {}
  std::mutex mu;
  std::vector<std::shared_ptr<attempt>> attempts;
  std::atomic<size_t> active{0};
  Channel<sideItem> stun, punches;

  // True when the datagram is ours (a STUN answer, or a punch packet of a live attempt).
  bool divert(std::span<const std::byte> d, const NetAddr& from) {
    if (auto m = stun::Decode(d); m && (m->type == stun::kBindingSuccess || m->type == stun::kBindingError)) {
      (void)stun.TrySend(sideItem{std::vector<std::byte>(d.begin(), d.end()), from});
      return true;
    }
    if (active.load(std::memory_order_relaxed) == 0 || d.size() < kPunchMinLen || d.size() > kPunchMaxLen) return false;
    std::lock_guard lk(mu);
    auto now = Clock::now();
    for (const auto& a : attempts) {
      if (now > a->until) continue;
      auto type = DecodePunchPacket(d, a->secret);
      if (!type) continue;
      (void)punches.TrySend(sideItem{{}, from, *type, a->secret});
      return true;
    }
    return false;
  }
};

// The server's view of the socket: what it reads no longer holds our datagrams. Each datagram is
// looked at on its own, so a batching reader below the QUIC layer applies the same filter.
class filteredSocket final : public net::PacketConn, public net::DatagramTransform {
 public:
  filteredSocket(net::PacketConnPtr inner, std::shared_ptr<core> c) : inner_(std::move(inner)), core_(std::move(c)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(b);
      if (!r) co_return r;
      if (!core_->divert(std::span(b).first(r->first), r->second)) co_return r;
    }
  }
  Task<Result<net::Packet>> WaitReadFrom() override {
    for (;;) {
      auto r = co_await inner_->WaitReadFrom();
      if (!r || r->data.IsNull() || !core_->divert(r->data.Bytes(), r->from)) co_return r;
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return inner_->WriteTo(b, to);
  }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    return inner_->WritePacket(std::move(b), to);
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return inner_.get(); }
  bool WriterReplaceable() const override { return true; }
  DatagramTransform* Transform() override { return this; }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

  size_t Overhead() const override { return 0; }
  void Encode(std::span<const std::byte> in, std::span<std::byte> out) override {
    if (in.data() != out.data()) std::memmove(out.data(), in.data(), in.size());
  }
  std::span<std::byte> Decode(std::span<std::byte> d, const NetAddr& from, buf::Buffer&) override {
    if (core_->divert(d, from)) return {};
    return d;
  }

 private:
  net::PacketConnPtr inner_;
  std::shared_ptr<core> core_;
};

// The STUN answers taken out of the socket, for discovery; writes go to the socket.
class stunView final : public net::PacketConn {
 public:
  stunView(net::PacketConnPtr socket, std::shared_ptr<core> c) : socket_(std::move(socket)), core_(std::move(c)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto item = co_await core_->stun.Receive();
    if (!item) co_return Fail(net::ErrClosed());
    size_t n = std::min(b.size(), item->data.size());
    std::memcpy(b.data(), item->data.data(), n);
    co_return std::pair{n, std::move(item->from)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return socket_->WriteTo(b, to);
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return socket_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return socket_->Executor(); }

 private:
  net::PacketConnPtr socket_;
  std::shared_ptr<core> core_;
};

// The families a socket reaches: its own, or both on the IPv6 wildcard.
std::pair<bool, bool> familiesOf(const NetAddr& local) {
  auto l = local.ap.addr.Unmap();
  if (l.Is4()) return {true, false};
  if (!l.IsValid() || l.IsUnspecified()) return {true, true};
  return {false, true};
}

bool reaches(const AddrPort& a, const NetAddr& local) {
  auto [v4, v6] = familiesOf(local);
  return a.addr.Unmap().Is4() ? v4 : v6;
}

class owner final : public Owner, public std::enable_shared_from_this<owner> {
 public:
  owner(net::PacketConnPtr socket, OwnerOptions o)
      : raw_(std::move(socket)),
        opts_(std::move(o)),
        core_(std::make_shared<core>(raw_->Executor())),
        life_(WithCancel(Context::Background())),
        ctx_(life_.first),
        cancel_(life_.second) {
    filtered_ = std::make_shared<filteredSocket>(raw_, core_);
    stun_ = std::make_shared<net::DeadlinePacketConn>(std::make_shared<stunView>(raw_, core_));
  }
  ~owner() override { cancel_(); }

  net::PacketConnPtr Socket() const override { return filtered_; }
  bool Ready() const override { return ready_.load(); }

  void Start() override {
    auto self = shared_from_this();
    Spawn(raw_->Executor(), [self]() -> Task<> { co_await self->run(); });
    Spawn(raw_->Executor(), [self]() -> Task<> { co_await self->answerPunches(); });
  }

  void Close() override {
    std::string session;
    {
      // Taken before the registering task is stopped, which would otherwise forget it.
      std::lock_guard lk(mu_);
      if (closed_.exchange(true)) return;
      session = std::move(session_);
      session_.clear();
    }
    cancel_();
    core_->stun.Close();
    core_->punches.Close();
    if (session.empty() || !opts_.HTTPClient) return;
    // Best effort, so that the realm is free at once rather than after its time to live.
    Spawn(raw_->Executor(),
          [client = opts_.HTTPClient, url = opts_.ServerURL, id = opts_.RealmID, session]() -> Task<> {
            auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
            auto going = Deregister(ctx, *client, url, id, session);
            if (auto r = co_await std::move(going); !r) log::Debugln("[Hysteria2] realm %s: %s", id, r.error());
            cancel();
          });
  }

 private:
  bool live() const { return !closed_.load() && !ctx_.Done(); }

  Task<Result<std::vector<AddrPort>>> discover() {
    auto [v4, v6] = familiesOf(raw_->LocalAddr());
    auto resolving = ResolveSTUNServers(ctx_, opts_.STUNServers, v4, v6, opts_.Resolver);
    auto servers = co_await std::move(resolving);
    if (!servers) co_return Fail(Errorf("resolve STUN servers: %w", servers.error()));
    auto discovering = Discover(ctx_, stun_, *servers, opts_.Discover);
    auto found = co_await std::move(discovering);
    if (!found) co_return Fail(Errorf("realm STUN discovery: %w", found.error()));
    co_return *found;
  }

  Task<> pause() { (void)co_await SleepUnder(ctx_, opts_.RetryWait); }

  // Register, keep alive, register again when the service has lost us; until Close.
  Task<> run() {
    auto self = shared_from_this();
    while (live()) {
      auto discovering = discover();
      auto addrs = co_await std::move(discovering);
      if (!addrs) {
        if (live()) log::Warnln("[Hysteria2] realm %s: %s", opts_.RealmID, addrs.error());
        co_await pause();
        continue;
      }
      auto [cctx, ccancel] = WithTimeout(ctx_, kCallTimeout);
      auto registering = Register(cctx, *opts_.HTTPClient, opts_.ServerURL, opts_.Token, opts_.RealmID, *addrs);
      auto reg = co_await std::move(registering);
      ccancel();
      if (!reg) {
        if (live()) log::Warnln("[Hysteria2] realm %s: %s", opts_.RealmID, reg.error());
        co_await pause();
        continue;
      }
      log::Infoln("[Hysteria2] realm %s registered with %d addresses", opts_.RealmID, int(addrs->size()));
      {
        std::lock_guard lk(mu_);
        if (closed_) {
          // Closed while registering: Close found no session to take away.
          auto [dctx, dcancel] = WithTimeout(Context::Background(), kCallTimeout);
          Spawn(raw_->Executor(),
                [client = opts_.HTTPClient, url = opts_.ServerURL, id = opts_.RealmID, session = reg->SessionID,
                 dctx = dctx, dcancel = dcancel]() -> Task<> {
                  auto going = Deregister(dctx, *client, url, id, session);
                  (void)co_await std::move(going);
                  dcancel();
                });
          break;
        }
        session_ = reg->SessionID;
        addresses_ = *addrs;
      }
      auto [sctx, scancel] = WithCancel(ctx_);
      Spawn(raw_->Executor(), [self, sctx = sctx, scancel = scancel, session = reg->SessionID]() -> Task<> {
        co_await self->events(sctx, scancel, session);
      });
      auto keeping = keepAlive(sctx, reg->SessionID, reg->TTL);
      co_await std::move(keeping);
      scancel();
      ready_ = false;
      {
        std::lock_guard lk(mu_);
        if (closed_) break;  // Close deregisters it
        if (session_ == reg->SessionID) session_.clear();
      }
      // Whatever is left of the session would keep the realm name taken until it expires.
      auto [dctx, dcancel] = WithTimeout(ctx_, kCallTimeout);
      auto dropping = Deregister(dctx, *opts_.HTTPClient, opts_.ServerURL, opts_.RealmID, reg->SessionID);
      (void)co_await std::move(dropping);
      dcancel();
      co_await pause();
    }
  }

  // Heartbeats at a third of the time to live, with the addresses found anew; returns when the
  // session is gone (or its events cannot be had).
  Task<> keepAlive(Context sctx, std::string session, std::chrono::seconds ttl) {
    auto every = std::max<Clock::duration>(ttl / 3, 1s);
    auto lastGood = Clock::now();
    for (;;) {
      if (!co_await SleepUnder(sctx, every)) co_return;
      auto discovering = discover();
      auto fresh = co_await std::move(discovering);
      std::vector<AddrPort> addrs;
      {
        std::lock_guard lk(mu_);
        if (fresh && !fresh->empty()) addresses_ = *fresh;
        addrs = addresses_;
      }
      auto [cctx, ccancel] = WithTimeout(sctx, kCallTimeout);
      auto beating = Heartbeat(cctx, *opts_.HTTPClient, opts_.ServerURL, opts_.RealmID, session, addrs);
      auto r = co_await std::move(beating);
      ccancel();
      if (r && *r) {
        lastGood = Clock::now();
        continue;
      }
      if (sctx.Done()) co_return;
      if (!r) log::Warnln("[Hysteria2] realm %s: %s", opts_.RealmID, r.error());
      // Refused, or nothing has got through for as long as the session lives: register again.
      if ((r && !*r) || Clock::now() - lastGood >= ttl) co_return;
    }
  }

  // Reads the session's events; each "punch" is answered. A stream that ends is opened again while
  // the session lives; a refusal ends the session.
  Task<> events(Context sctx, CancelFunc endSession, std::string session) {
    auto self = shared_from_this();
    while (!sctx.Done()) {
      auto opening = OpenEvents(sctx, *opts_.HTTPClient, opts_.ServerURL, opts_.RealmID, session);
      auto resp = co_await std::move(opening);
      if (!resp) {
        if (sctx.Done()) break;
        log::Warnln("[Hysteria2] realm %s: %s", opts_.RealmID, resp.error());
        endSession();
        break;
      }
      ready_ = true;
      EventReader reader;
      std::vector<std::byte> b(4096);
      for (;;) {
        auto n = co_await (*resp)->Body->Read(b);
        if (!n) break;
        auto evs = reader.Feed(std::string_view(reinterpret_cast<const char*>(b.data()), *n));
        if (!evs) {
          log::Warnln("[Hysteria2] realm %s: %s", opts_.RealmID, evs.error());
          break;
        }
        for (auto& e : *evs) {
          if (e.Kind == "punch") punch(e.Data, session);
        }
      }
      (*resp)->Body->Close();
      ready_ = false;
      if (!co_await SleepUnder(sctx, std::min<Clock::duration>(opts_.RetryWait, 1s))) break;
    }
  }

  void punch(const std::string& data, const std::string& session) {
    auto ev = DecodeAddressesAndSecret(data, "punch event");
    if (!ev) {
      log::Debugln("[Hysteria2] realm %s: %s", opts_.RealmID, ev.error());
      return;
    }
    std::vector<AddrPort> peers;
    auto local = raw_->LocalAddr();
    for (auto& a : ev->Addresses) {
      if (reaches(a, local)) peers.push_back(a);
    }
    auto a = std::make_shared<attempt>();
    a->secret = ev->Metadata;
    a->until = Clock::now() + opts_.Punch.total;
    {
      std::lock_guard lk(core_->mu);
      auto now = Clock::now();
      std::erase_if(core_->attempts, [&](const auto& x) { return x->done || now > x->until; });
      if (core_->attempts.size() >= kMaxAttempts) return;
      core_->attempts.push_back(a);
      core_->active = core_->attempts.size();
    }
    auto self = shared_from_this();
    std::vector<AddrPort> ours;
    {
      std::lock_guard lk(mu_);
      ours = addresses_;
    }
    Spawn(raw_->Executor(), [self, m = ev->Metadata, ours, session]() -> Task<> {
      auto [cctx, ccancel] = WithTimeout(self->ctx_, kCallTimeout);
      auto answering =
          AnswerConnect(cctx, *self->opts_.HTTPClient, self->opts_.ServerURL, self->opts_.RealmID, session, m, ours);
      if (auto r = co_await std::move(answering); !r)
        log::Debugln("[Hysteria2] realm %s: %s", self->opts_.RealmID, r.error());
      ccancel();
    });
    Spawn(raw_->Executor(), [self, a, peers]() -> Task<> { co_await self->probe(a, peers); });
  }

  // Probes towards the client until one of its packets came or the attempt's time is over.
  Task<> probe(std::shared_ptr<attempt> a, std::vector<AddrPort> peers) {
    auto cands = PunchCandidates(peers);
    while (!cands.empty() && live() && !a->done && Clock::now() < a->until) {
      for (auto& c : cands) {
        auto pkt = EncodePunchPacket(kPunchProbe, a->secret);
        if (!pkt) break;
        auto to = NetAddr::Udp(c);
        (void)co_await raw_->WriteTo(*pkt, to);
      }
      if (!co_await SleepUnder(ctx_, opts_.Punch.interval)) break;
    }
    a->done = true;
    std::lock_guard lk(core_->mu);
    std::erase(core_->attempts, a);
    core_->active = core_->attempts.size();
  }

  // The punch packets the socket brought: a probe gets an answer; either ends the attempt's probes.
  Task<> answerPunches() {
    auto self = shared_from_this();
    for (;;) {
      auto item = co_await core_->punches.Receive();
      if (!item) co_return;
      if (item->type == kPunchProbe) {
        if (auto answer = EncodePunchPacket(kPunchAnswer, item->secret))
          (void)co_await raw_->WriteTo(*answer, item->from);
      }
      std::lock_guard lk(core_->mu);
      for (auto& a : core_->attempts) {
        if (a->secret == item->secret) a->done = true;
      }
    }
  }

  net::PacketConnPtr raw_;
  OwnerOptions opts_;
  std::shared_ptr<core> core_;
  std::shared_ptr<filteredSocket> filtered_;
  net::PacketConnPtr stun_;
  std::pair<Context, CancelFunc> life_;
  const Context& ctx_;
  const CancelFunc& cancel_;
  std::atomic<bool> closed_{false}, ready_{false};
  std::mutex mu_;
  std::string session_;
  std::vector<AddrPort> addresses_;
};

}  // namespace

OwnerPtr NewOwner(net::PacketConnPtr socket, OwnerOptions options) {
  return std::make_shared<owner>(std::move(socket), std::move(options));
}

}  // namespace vantorel::hysteria2::rendezvous
