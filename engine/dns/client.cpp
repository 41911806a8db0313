#include "dns/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include <sys/random.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/ca/tls_conn.h"
#include "dns/util.h"
#include "tunnel/dns_dialer.h"

namespace vantorel::dns {
namespace {

constexpr auto kTimeout = resolver::DefaultDNSTimeout;

bool on(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it != p.end() && it->second == "true";
}

// host and port of "host:port" ("[v6]:port"); both empty when malformed.
std::pair<std::string, std::string> splitAddr(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return {};
  return {hp->host, hp->port};
}

const Error& errTimeout() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

// True when answer a belongs to query q: same identifier and, when q asks one, the same question.
bool answers(const Msg& a, const Msg& q) {
  if (a.Hdr.Id != q.Hdr.Id) return false;
  if (q.Questions.empty()) return true;
  if (a.Questions.empty()) return false;
  const auto &x = a.Questions[0], &y = q.Questions[0];
  if (x.Qtype != y.Qtype || x.Qclass != y.Qclass) return false;
  auto n1 = a.NameOf(x), n2 = q.NameOf(y);
  return n1.size() == n2.size() && std::equal(n1.begin(), n1.end(), n2.begin(), [](char c1, char c2) {
           return std::tolower(static_cast<unsigned char>(c1)) == std::tolower(static_cast<unsigned char>(c2));
         });
}

// Writes q with the length prefix of DNS over streams and reads its answer: one that does not
// belong to the query (identifier or question) is an error. The caller bounds the time.
Task<Result<Msg>> exchangeOn(net::ConnPtr conn, std::shared_ptr<const std::vector<uint8_t>> wire,
                             std::shared_ptr<const Msg> q) {
  std::vector<uint8_t> framed;
  framed.reserve(wire->size() + 2);
  framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
  framed.push_back(static_cast<uint8_t>(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());
  auto w = co_await conn->Write(std::as_bytes(std::span(framed)));
  if (!w) co_return Fail(w.error());
  auto readFull = [&](std::span<std::byte> b) -> Task<Result<void>> {
    size_t got = 0;
    while (got < b.size()) {
      auto n = co_await conn->Read(b.subspan(got));
      if (!n) co_return Fail(n.error());
      if (*n == 0) co_return Fail(Error::New("EOF"));
      got += *n;
    }
    co_return Result<void>{};
  };
  std::array<std::byte, 2> lb;
  if (auto r = co_await readFull(lb); !r) co_return Fail(r.error());
  size_t len = static_cast<size_t>(lb[0]) << 8 | static_cast<size_t>(lb[1]);
  std::vector<uint8_t> buf(len);
  if (auto r = co_await readFull(std::as_writable_bytes(std::span(buf))); !r) co_return Fail(r.error());
  Msg m;
  if (const char* err = m.Unpack(buf)) co_return Fail(Error::New(err));
  if (!answers(m, *q)) co_return Fail(Error::New(kErrIdMismatch));
  co_return m;
}

// One exchange over a stream, bounded by the exchange time-out.
Task<Result<Msg>> exchangeTimed(net::ConnPtr conn, const Msg& q) {
  auto wire = std::make_shared<std::vector<uint8_t>>();
  if (const char* err = q.Pack(*wire)) co_return Fail(Error::New(err));
  auto r = co_await WithTimer(exchangeOn(conn, wire, std::make_shared<const Msg>(q)), kTimeout);
  if (!r) co_return Fail(errTimeout());
  co_return std::move(*r);
}

// Awaits task unless ctx ends first (the task is then cancelled).
template <class T>
Task<Result<T>> underContext(const Context& ctx, Task<Result<T>> task) {
  using namespace asio::experimental::awaitable_operators;
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto r = co_await (std::move(task) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

// Awaits the exchange on conn for at most limit and while ctx lasts. The time limit is one entry
// on the loop's shared deadline timer (no timer is armed or cancelled per query); when ctx ends
// first, conn is closed (a failed exchange never returns its socket to the pool), the pending read
// ends and the result is ctx's error. When the time passes first, the result is the time-out
// error, or ctx's deadline error when ctx's deadline was the earlier one.
Task<Result<Msg>> bounded(const Context& ctx, const net::ConnPtr& conn, Task<Result<Msg>> task, Clock::duration limit) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto deadline = Clock::now() + limit;
  const auto ctxDeadline = ctx.Deadline();
  const bool ctxFirst = ctxDeadline && *ctxDeadline < deadline;
  if (ctxFirst) deadline = *ctxDeadline;
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<net::Conn> wc = conn;
  auto reg = ctx.OnCancel([ex, wc](const Error&) {
    asio::post(ex, [wc] {
      if (auto c = wc.lock()) (void)c->Close();
    });
  });
  auto r = co_await WithDeadline(std::move(task), deadline);
  if (r && *r) co_return std::move(**r);
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (r) co_return std::move(*r);
  // ctx's deadline has come, and the timer that ends ctx may not have run yet.
  if (ctxFirst) co_return Fail(ErrDeadlineExceeded());
  co_return Fail(errTimeout());
}

std::string hostPort(const std::string& host, const std::string& port) { return JoinHostPort(host, port); }

// An unpredictable message identifier for the upstream leg. A pooled socket keeps its source port
// for many queries, so the identifier (with the question) is what an off-path forger must guess:
// it comes from the kernel's generator, a batch at a time.
uint16_t secureID() {
  thread_local std::array<uint16_t, 128> ids;
  thread_local size_t next = ids.size();
  if (next == ids.size()) {
    size_t got = 0;
    auto* p = reinterpret_cast<uint8_t*>(ids.data());
    while (got < sizeof ids) {
      ssize_t n = ::getrandom(p + got, sizeof ids - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        std::random_device rd;  // no getrandom: the library's own source
        for (auto& id : ids) id = static_cast<uint16_t>(rd());
        break;
      }
    }
    next = 0;
  }
  return ids[next++];
}

// Connected UDP sockets kept between exchanges, each one used by one exchange at a time. They are
// kept per engine event loop, so an exchange talks on a socket of its own thread, and only on the
// engine's loops, which live as long as the process: a socket never outlives its loop. (Exchanges
// on any other loop use a socket of their own, as before.) A socket retires after kUses exchanges
// or kAge, so the source port still changes regularly; one that failed or timed out is closed, so
// a late answer to it never meets the next query.
class udpPool {
 public:
  static constexpr uint32_t kUses = 128;
  static constexpr auto kAge = std::chrono::seconds(10);
  static constexpr size_t kIdlePerLoop = 32;

  struct socket {
    net::ConnPtr conn;
    Clock::time_point born;
    uint32_t uses = 0;
    uint64_t gen = 0;
    std::vector<uint8_t> wire;  // the query's encoding, reused
    std::vector<uint8_t> buf;   // the answer buffer, reused
  };

  udpPool() : loops_(Runtime::Default().Size()) {}
  ~udpPool() { Reset(); }

  // The engine loop ex belongs to; none for any other loop.
  static std::optional<size_t> LoopOf(const asio::any_io_executor& ex) {
    auto& rt = Runtime::Default();
    const auto* ctx = &asio::query(ex, asio::execution::context);
    for (size_t i = 0; i < rt.Size(); i++) {
      if (ctx == &rt.Context(i)) return i;
    }
    return std::nullopt;
  }

  // An idle socket of engine loop i, if any.
  std::optional<socket> Take(size_t i) {
    auto& l = loops_[i];
    std::lock_guard lk(l.mu);
    if (l.idle.empty()) return std::nullopt;
    socket s = std::move(l.idle.back());
    l.idle.pop_back();
    return s;
  }
  uint64_t Gen() const { return gen_.load(std::memory_order_acquire); }
  // Back into loop i's pool after a good exchange; closed when retired, reset since or not wanted.
  void Put(size_t i, socket s) {
    if (++s.uses < kUses && Clock::now() - s.born < kAge) {
      auto& l = loops_[i];
      std::lock_guard lk(l.mu);
      if (s.gen == Gen() && l.idle.size() < kIdlePerLoop) {
        l.idle.push_back(std::move(s));
        return;
      }
    }
    (void)s.conn->Close();
  }
  // Closes the idle sockets; those in use are closed when their exchange ends.
  void Reset() {
    gen_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& l : loops_) {
      std::vector<socket> closing;
      {
        std::lock_guard lk(l.mu);
        closing.swap(l.idle);
      }
      for (auto& s : closing) (void)s.conn->Close();
    }
  }

 private:
  struct loop {
    std::mutex mu;
    std::vector<socket> idle;
  };
  std::vector<loop> loops_;
  std::atomic<uint64_t> gen_{0};
};

// One query over a connected UDP socket: wire carries the upstream identifier id, and datagrams
// that do not answer it (identifier or question) are skipped.
Task<Result<Msg>> exchangeDatagram(net::Conn& conn, const std::vector<uint8_t>& wire, const Msg& q, uint16_t id,
                                   std::vector<uint8_t>& buf) {
  auto w = co_await conn.Write(std::as_bytes(std::span(wire)));
  if (!w) co_return Fail(w.error());
  for (;;) {
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return Fail(n.error());
    Msg m;
    if (m.Unpack(std::span<const uint8_t>(buf.data(), *n)) || m.Hdr.Id != id) continue;
    m.Hdr.Id = q.Hdr.Id;
    if (!answers(m, q)) continue;
    co_return m;
  }
}

class plainClient final : public dnsClient {
 public:
  plainClient(std::string host, std::string port, std::string schema, tunnel::DNSDialerPtr dialer)
      : host_(std::move(host)),
        port_(std::move(port)),
        target_(hostPort(host_, port_)),
        schema_(std::move(schema)),
        dialer_(std::move(dialer)) {}

  std::string Address() const override { return schema_ + "://" + target_; }
  void ResetConnection() override { pool_.Reset(); }

  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    if (schema_ != "udp") co_return co_await underContext(ctx, exchangeTCP(ctx, m, target_));
    auto r = co_await exchangeUDP(ctx, m, target_);
    if (r && r->Hdr.Truncated) {
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host_, port_,
                   m.Questions.empty() ? std::string() : m.QuestionString(m.Questions[0]));
      co_return co_await underContext(ctx, exchangeTCP(ctx, m, target_));
    }
    co_return r;
  }

 private:
  // The query over a fresh TCP connection, closed afterwards.
  Task<Result<Msg>> exchangeTCP(Context ctx, const Msg& m, const std::string& target) {
    const std::string network = "tcp";
    auto conn = co_await dialer_->DialContext(ctx, network, target);
    if (!conn) co_return Fail(conn.error());
    closer g{*conn};
    co_return co_await exchangeTimed(*conn, m);
  }

  // The query over a pooled socket of this loop (or a fresh one), under its own identifier; the
  // answer carries the caller's.
  Task<Result<Msg>> exchangeUDP(const Context& ctx, const Msg& m, const std::string& target) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    const auto loop = udpPool::LoopOf(co_await asio::this_coro::executor);
    std::optional<udpPool::socket> s;
    if (loop) s = pool_.Take(*loop);
    if (!s) {
      const uint64_t gen = pool_.Gen();
      const std::string network = "udp";
      auto conn = co_await underContext(ctx, dialer_->DialContext(ctx, network, target));
      if (!conn) co_return Fail(conn.error());
      s = udpPool::socket{.conn = *conn, .born = Clock::now(), .gen = gen};
    }
    closer g{s->conn};
    if (const char* err = m.Pack(s->wire)) co_return Fail(Error::New(err));
    const uint16_t id = secureID();
    s->wire[0] = static_cast<uint8_t>(id >> 8);
    s->wire[1] = static_cast<uint8_t>(id);
    size_t size = 4096;
    if (const RR* opt = m.OPT(); opt && opt->Class >= 512) size = opt->Class;
    s->buf.resize(size);
    auto r = co_await bounded(ctx, s->conn, exchangeDatagram(*s->conn, s->wire, m, id, s->buf), kTimeout);
    if (r && loop) {
      g.c = nullptr;
      pool_.Put(*loop, std::move(*s));
    }
    co_return r;
  }

  struct closer {
    net::ConnPtr c;
    ~closer() {
      if (c) (void)c->Close();
    }
  };

  const std::string host_, port_, target_, schema_;
  const tunnel::DNSDialerPtr dialer_;
  udpPool pool_;
};

class dotClient final : public dnsClient, public std::enable_shared_from_this<dotClient> {
 public:
  dotClient(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skipVerify, bool disableReuse)
      : host_(std::move(host)),
        port_(std::move(port)),
        dialer_(std::move(dialer)),
        skipCertVerify_(skipVerify),
        disableReuse_(disableReuse) {}
  ~dotClient() override { ResetConnection(); }

  std::string Address() const override { return "tls://" + hostPort(host_, port_); }

  void ResetConnection() override {
    std::deque<net::ConnPtr> idle;
    {
      std::lock_guard lk(access_);
      idle.swap(connections_);
    }
    for (auto& c : idle) (void)c->Close();
  }

  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    // The worker finishes its exchange even when the caller leaves, so that the connection
    // goes back to the pool; the caller only waits for it while its context lasts.
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Channel<Result<Msg>>>(ex, 1);
    Spawn(ex, [self = shared_from_this(), ctx, q = m, ch]() -> Task<> {
      auto r = co_await self->work(ctx, q);
      ch->TrySend(std::move(r));
    });
    co_return co_await underContext(ctx, receive(ch));
  }

 private:
  static Task<Result<Msg>> receive(std::shared_ptr<Channel<Result<Msg>>> ch) {
    auto r = co_await ch->Receive();
    if (!r) co_return Fail(Error::New("dns: exchange ended without a result"));
    co_return std::move(*r);
  }

  Task<Result<Msg>> work(Context ctx, Msg q) {
    for (;;) {
      if (auto err = ctx.Err()) co_return Fail(*err);
      net::ConnPtr conn;
      if (!disableReuse_) {
        std::lock_guard lk(access_);
        if (!connections_.empty()) {
          conn = std::move(connections_.back());
          connections_.pop_back();
        }
      }
      const bool pooled = conn != nullptr;
      if (!conn) {
        auto c = co_await dial(ctx);
        if (!c) co_return Fail(c.error());
        conn = *c;
      }
      // A pooled connection may belong to another thread's context: talk on its own executor.
      auto r = co_await asio::co_spawn(conn->Executor(), exchangeTimed(conn, q), asio::use_awaitable);
      if (r) {
        if (disableReuse_) {
          (void)conn->Close();
        } else {
          net::ConnPtr evicted;
          {
            std::lock_guard lk(access_);
            if (connections_.size() >= 8) {
              evicted = std::move(connections_.front());
              connections_.pop_front();
            }
            connections_.push_back(conn);
          }
          if (evicted) (void)evicted->Close();
        }
        co_return r;
      }
      (void)conn->Close();
      if (!pooled) co_return r;
    }
  }

  Task<Result<net::ConnPtr>> dial(const Context& ctx) {
    auto raw = co_await dialer_->DialContext(ctx, "tcp", hostPort(host_, port_));
    if (!raw) co_return Fail(raw.error());
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = host_;
    cfg->InsecureSkipVerify = skipCertVerify_;
    ca::Option opt;
    opt.TLSConfig = cfg;
    auto full = ca::GetTLSConfig(opt);
    if (!full) {
      (void)(*raw)->Close();
      co_return Fail(full.error());
    }
    auto tls = co_await ca::Client(ctx, *raw, *full);
    if (!tls) {
      (void)(*raw)->Close();
      co_return Fail(tls.error());
    }
    co_return net::ConnPtr(*tls);
  }

  const std::string host_, port_;
  const tunnel::DNSDialerPtr dialer_;
  const bool skipCertVerify_, disableReuse_;
  std::mutex access_;
  std::deque<net::ConnPtr> connections_;
};

// A client that could not be built: every exchange fails with the reason.
class failedClient final : public dnsClient {
 public:
  failedClient(Error err, std::string addr) : err_(std::move(err)), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(const Context&, const Msg&) override { co_return Fail(err_); }

 private:
  Error err_;
  std::string addr_;
};

class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(dnsClientPtr inner, IPAddr addr, int bits, bool override)
      : inner_(std::move(inner)), addr_(std::move(addr)), bits_(bits), override_(override) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    Msg copy = m;
    setEdns0Subnet(copy, addr_, bits_, override_);
    co_return co_await inner_->ExchangeContext(ctx, copy);
  }

 private:
  dnsClientPtr inner_;
  IPAddr addr_;
  int bits_;
  bool override_;
};

class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(dnsClientPtr inner, std::set<uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    for (const auto& q : m.Questions) {
      if (types_.contains(q.Qtype)) co_return handleMsgWithEmptyAnswer(m);
    }
    auto r = co_await inner_->ExchangeContext(ctx, m);
    if (r) {
      auto drop = [&](const RR& rr) { return types_.contains(rr.Rrtype); };
      std::erase_if(r->Answer, drop);
      std::erase_if(r->Ns, drop);
      std::erase_if(r->Extra, drop);
    }
    co_return r;
  }

 private:
  dnsClientPtr inner_;
  std::set<uint16_t> types_;
};

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         Params == o.Params && PreferH3 == o.PreferH3;
}

std::string redactAddress(const std::string& addr) {
  // scheme://user:pass@host/path?query#fragment -> scheme://host/path
  std::string s = addr;
  if (auto hash = s.find('#'); hash != std::string::npos) s.erase(hash);
  if (auto q = s.find('?'); q != std::string::npos) s.erase(q);
  size_t start = 0;
  if (auto sch = s.find("://"); sch != std::string::npos) start = sch + 3;
  size_t end = s.find('/', start);
  if (end == std::string::npos) end = s.size();
  if (auto at = s.rfind('@', end); at != std::string::npos && at >= start) s.erase(start, at + 1 - start);
  return s;
}

dnsClientPtr newClient(const std::string& addr, resolver::ResolverPtr r, const std::string& network,
                       constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  auto [host, port] = splitAddr(addr);
  std::string schema = network.starts_with("tcp") ? "tcp" : "udp";
  return std::make_shared<plainClient>(host, port, schema,
                                       tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName));
}

dnsClientPtr newDoTClient(const std::string& addr, resolver::ResolverPtr r,
                          const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                          const std::string& proxyName) {
  auto [host, port] = splitAddr(addr);
  return std::make_shared<dotClient>(host, port, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                     on(params, "skip-cert-verify"), on(params, "disable-reuse"));
}

dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr c, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  const std::string& v = it->second;
  std::optional<IPAddr> addr;
  int bits = -1;
  if (auto slash = v.find('/'); slash != std::string::npos) {
    addr = IPAddr::Parse(v.substr(0, slash));
    std::string_view b = std::string_view(v).substr(slash + 1);
    int n = -1;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
    if (!addr || ec != std::errc() || p != b.data() + b.size() || n < 0 || n > addr->BitLen() || !addr->Zone().empty())
      addr.reset();
    bits = n;
  } else if ((addr = IPAddr::Parse(v))) {
    addr = addr->WithZone("");
    bits = addr->BitLen();
  }
  if (!addr) {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), v);
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s/%d", c->Address(), addr->String(), bits);
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), *addr, bits, on(params, "ecs-override"));
}

dnsClientPtr warpClientWithDisableTypes(dnsClientPtr c, const std::map<std::string, std::string>& params) {
  std::set<uint16_t> types;
  if (on(params, "disable-ipv4")) types.insert(TypeA);
  if (on(params, "disable-ipv6")) types.insert(TypeAAAA);
  for (const auto& [k, v] : params) {
    if (!k.starts_with("disable-qtype-") || v != "true") continue;
    std::string_view rest = std::string_view(k).substr(14);
    uint16_t t = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), t);
    if (ec == std::errc() && p == rest.data() + rest.size() && KnownType(t)) types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

dnsClientPtr newFailedClient(Error err, std::string addr) {
  return std::make_shared<failedClient>(std::move(err), std::move(addr));
}

}  // namespace vantorel::dns
