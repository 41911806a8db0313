#include "protocol/hysteria2/server.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/url.hpp>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/marshal.h"
#include "common/sync.h"
#include "common/utils/strings.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "component/resolver/resolver.h"
#include "component/tls/server.h"
#include "frame/frame.h"
#include "frame/kind.h"
#include "frame/quic_tls.h"
#include "inbound/inner.h"
#include "inbound/listen.h"
#include "protocol/hysteria2/gecko/gecko.h"
#include "protocol/hysteria2/gecko/salamander.h"
#include "protocol/hysteria2/protocol.h"
#include "protocol/hysteria2/serve_conn.h"
#include "transport/congestion/brutal.h"
#include "transport/congestion/controller.h"

namespace vantorel::hysteria2::server {

namespace {

using vantorel::inbound::Additions;

// ---- UDP sessions: a pair of connected packet ends ------------------------------------------------
// What the protocol side writes (towards a target) the handler reads, and what the handler writes
// back (from a target) the protocol side reads. A full queue drops the datagram, as a socket would.
// The handler takes each datagram whole, in the buffer it was queued in: a reassembled message
// may be larger than a packet buffer.
struct packetItem {
  buf::Buffer data;
  NetAddr addr;
};
// Counted in datagrams and applied per direction, so one session can hold up to 512 queued
// datagrams.
constexpr size_t kSessionQueue = 256;

class pipeEnd final : public net::PacketConn {
 public:
  pipeEnd(asio::any_io_executor ex, std::shared_ptr<Channel<packetItem>> in, std::shared_ptr<Channel<packetItem>> out,
          NetAddr local)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), local_(std::move(local)) {}
  ~pipeEnd() override { (void)Close(); }
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto item = co_await in_->Receive();
    if (!item) co_return Fail(net::ErrClosed());
    size_t n = std::min(b.size(), item->data.Len());
    if (n) std::memcpy(b.data(), item->data.Bytes().data(), n);
    co_return std::pair{n, std::move(item->addr)};
  }
  Task<Result<net::Packet>> WaitReadFrom() override {
    auto item = co_await in_->Receive();
    if (!item) co_return Fail(net::ErrClosed());
    co_return net::Packet{std::move(item->data), std::move(item->addr)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    if (!out_->IsOpen()) co_return Fail(net::ErrClosed());
    auto data = buf::Buffer::New(b.size());
    data.Write(b);
    (void)out_->TrySend(packetItem{std::move(data), to});
    co_return b.size();
  }
  Result<void> Close() override {
    in_->Close();
    out_->Close();
    return {};
  }
  NetAddr LocalAddr() const override { return local_; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Channel<packetItem>> in_, out_;
  // The same address for both ends; ListenUDPFor passes the client's.
  NetAddr local_;
};

// The two queues are handed over crosswise: a is read by the first end and written by the second,
// b the other way round.
std::pair<net::PacketConnPtr, net::PacketConnPtr> packetPair(const asio::any_io_executor& ex, const NetAddr& local) {
  auto a = std::make_shared<Channel<packetItem>>(ex, kSessionQueue);
  auto b = std::make_shared<Channel<packetItem>>(ex, kSessionQueue);
  return {std::make_shared<pipeEnd>(ex, a, b, local), std::make_shared<pipeEnd>(ex, b, a, local)};
}

// "host:port" as an address: numeric when the host is an IP.
NetAddr destinationOf(const std::string& address, const char* network) {
  NetAddr out;
  out.network = network;
  auto hp = SplitHostPort(address);
  // No error is reported from here on: text that cannot be split, or has a bad port, gives an
  // address with nothing but the network set.
  if (!hp) return out;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The whole port text must be a number that fits 16 bits: "70000" fails with a range error,
  // "80x" stops before the end, and an empty port has no digits.
  if (ec != std::errc{} || p != hp->port.data() + hp->port.size()) return out;
  if (auto ip = IPAddr::Parse(hp->host)) {
    out.ap = AddrPort{*ip, port};
  } else {
    out.host = hp->host;
    out.hostPort = port;
  }
  return out;
}

Context withUser(const std::string& user) {
  Additions adds;
  if (!user.empty()) adds.push_back(vantorel::inbound::WithInUser(user));
  return WithValue(Context::Background(), std::string(frame::kAdditionsKey), std::any(std::move(adds)));
}

// ---- The service -----------------------------------------------------------------------------------
struct shared {
  // Written once in NewService before any service exists, and read without the lock after that.
  ServiceOptions opts;
  // Guards the users pointer, not the map behind it.
  std::mutex mu;
  // Password to user name. A published map is not changed, only replaced as a whole, so a lookup
  // can go on with its snapshot after the lock is released. It starts empty: no credential is
  // accepted before UpdateUsers.
  std::shared_ptr<const std::map<std::string, std::string>> users =
      std::make_shared<const std::map<std::string, std::string>>();
  // Its callbacks hold this object weakly, since it is owned from here.
  std::shared_ptr<const hysteria2::ServerOptions> protocol;
  // Only the first socket to start registers at the realm: one realm name has one registration.
  std::atomic<bool> realmTaken{false};
};

class service final : public Service, public std::enable_shared_from_this<service> {
 public:
  explicit service(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  void UpdateUsers(std::map<std::string, std::string> passwordToName) override {
    auto m = std::make_shared<const std::map<std::string, std::string>>(std::move(passwordToName));
    std::lock_guard lk(s_->mu);
    s_->users = std::move(m);
  }
  ServicePtr Copy() const override { return std::make_shared<service>(s_); }
  Task<Result<void>> Start(std::vector<net::PacketConnPtr> sockets) override {
    const auto& o = s_->opts;
    if (sockets.empty()) co_return Fail(Error::New("hysteria2: no socket to serve"));
    rendezvous::OwnerPtr owner;
    if (o.Realm && !s_->realmTaken.exchange(true)) {
      rendezvous::OwnerOptions ro;
      ro.ServerURL = o.Realm->ServerURL;
      ro.Token = o.Realm->Token;
      ro.HTTPClient = o.Realm->HTTPClient;
      ro.RealmID = o.Realm->RealmID;
      ro.STUNServers = o.Realm->STUNServers;
      ro.Resolver = o.Realm->Resolver;
      owner = rendezvous::NewOwner(sockets[0], std::move(ro));
      sockets[0] = owner->Socket();
    }
    for (auto& socket : sockets) {
      if (!o.GeckoPassword.empty()) {
        socket =
            NewGeckoConn(socket, std::as_bytes(std::span(o.GeckoPassword)), o.GeckoMinPacketSize, o.GeckoMaxPacketSize);
      } else if (!o.SalamanderPassword.empty()) {
        socket = NewSalamanderConn(socket, std::as_bytes(std::span(o.SalamanderPassword)));
      }
    }
    auto l = quic::Listen(std::move(sockets), o.TLSConfig, o.QUICConfig);
    if (!l) {
      if (owner) owner->Close();
      co_return Fail(l.error());
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        (void)(*l)->Close();
        if (owner) owner->Close();
        co_return Fail(net::ErrClosed());
      }
      listener_ = *l;
      owner_ = owner;
    }
    if (owner) owner->Start();
    auto protocol = s_->protocol;
    for (;;) {
      auto c = co_await (*l)->Accept(Context::Background());
      if (!c) co_return Fail(c.error());
      Spawn((*c)->Executor(), hysteria2::ServeConn(protocol, *c));
    }
  }
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (owner_) owner_->Close();
    if (listener_) return listener_->Close();
    return {};
  }

 private:
  std::shared_ptr<shared> s_;
  // Guards the three members below; the users have their own lock in shared.
  std::mutex mu_;
  bool closed_ = false;
  quic::ListenerPtr listener_;
  rendezvous::OwnerPtr owner_;
};

// ---- The listener ----------------------------------------------------------------------------------
class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(Hysteria2Server cfg) : cfg_(std::move(cfg)) {}
  ~Listener() override { (void)Close(); }
  std::vector<NetAddr> AddrList() const override {
    std::vector<NetAddr> out;
    for (const auto& s : sockets_) out.push_back(s->LocalAddr());
    return out;
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    Result<void> last;
    for (const auto& s : services_) {
      if (auto r = s->Close(); !r) last = r;
    }
    for (const auto& s : sockets_) {
      if (auto r = net::CloseAndWait(s); !r) last = r;
    }
    return last;
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  // Public because New fills both lists, one entry each per listen address, before it hands the
  // listener out. Nothing is added later, so they are read without a lock.
  std::vector<std::shared_ptr<net::UdpConn>> sockets_;
  std::vector<ServicePtr> services_;

 private:
  Hysteria2Server cfg_;
  std::atomic<bool> closed_{false};
};

// ---- Masquerade --------------------------------------------------------------------------------------
// The body is a literal: no text object is made in the callers' co_await expressions.
Task<> writeText(const http3::ResponseWriterPtr& w, int status, const char* body) {
  const http3::Headers h{{"content-type", "text/plain; charset=utf-8"}};
  (void)co_await w->WriteHead(status, h);
  std::string_view text(body);
  // An empty text sends the head alone, as the 413 answer does.
  if (!text.empty()) (void)co_await w->Write(std::as_bytes(std::span(text)));
}

std::string contentType(const std::filesystem::path& p) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto ext = p.extension().string();
  for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// Maps a request path to a regular file below root, or none, which the caller answers with 404.
// Segments are checked first as text, then the resolved path is compared with the resolved root,
// because symlinks show only on disk.
std::optional<std::filesystem::path> MasqueradeFile(const std::filesystem::path& root, std::string_view requestPath) {
  auto q = requestPath.find('?');
  std::string_view raw = requestPath.substr(0, q);
  // Fails on malformed percent escapes. Splitting happens before decoding, so an escaped slash
  // stays inside its segment and can be told from a real one.
  auto decoded = boost::urls::parse_path(raw);
  if (!decoded) return std::nullopt;
  std::filesystem::path rel;
  for (auto seg : *decoded) {
    std::string s = seg.decode();
    // Compared after decoding, so "%2e%2e" is refused just like "..".
    if (s == "..") return std::nullopt;
    // Skipping these turns "/a//./b/" into a/b.
    if (s.empty() || s == ".") continue;
    // A decoded slash, as in "a%2Fb", would add path components that were not checked, and one in
    // front would make s absolute, which replaces rel instead of extending it. A NUL would cut the
    // name short in the system call.
    if (s.find('/') != std::string::npos || s.find('\0') != std::string::npos) return std::nullopt;
    rel /= s;
  }
  std::error_code ec;
  auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  auto target = std::filesystem::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // Compares whole components, not characters: with root /srv/www, the path /srv/www2/x differs at
  // the last root component, although its text begins with the root's. Reaching base.end() means
  // every root component matched.
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end()) return std::nullopt;  // a symlink led out of the root
  if (std::filesystem::is_directory(target, ec)) {
    target /= "index.html";
    // The index file can be a symlink itself, so it is resolved and compared with the root again.
    auto index = std::filesystem::canonical(target, ec);
    if (ec) return std::nullopt;
    auto [b2, t2] = std::mismatch(base.begin(), base.end(), index.begin(), index.end());
    if (b2 != base.end()) return std::nullopt;
    target = index;
  }
  // Leaves out directories, devices, pipes and sockets; opening a pipe, for one, could block.
  if (!std::filesystem::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

namespace {

// Sends one file in pieces. Path lookup, opening and reading all go through RunBlocking, as they
// may wait for the disk.
Task<> serveFile(std::filesystem::path root, http3::ResponseWriterPtr w) {
  const auto& req = w->Req();
  if (req.Method != "GET" && req.Method != "HEAD") co_return co_await writeText(w, 405, "405 method not allowed\n");
  // Named locals: GCC 12 destroys lambda temporaries of a co_await expression twice.
  auto find = [root, p = req.Path] { return MasqueradeFile(root, p); };
  auto path = co_await RunBlocking(std::move(find));
  if (!path) co_return co_await writeText(w, 404, "404 page not found\n");
  // Shared, because the lambdas that open and read are copied away while the stream's position
  // must carry over from one to the next.
  auto in = std::make_shared<std::ifstream>();
  // Gives the size, or -1 when the file can no longer be measured or opened, which becomes a 404
  // too.
  auto open = [in, p = *path]() -> int64_t {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    in->open(p, std::ios::binary);
    return (ec || !*in) ? -1 : int64_t(n);
  };
  auto size = co_await RunBlocking(std::move(open));
  if (size < 0) co_return co_await writeText(w, 404, "404 page not found\n");
  http3::Headers h{{"content-type", contentType(*path)}, {"content-length", std::to_string(size)}};
  // HEAD gets the same fields as GET, content-length included, but no body.
  if (!co_await w->WriteHead(200, h) || req.Method == "HEAD") co_return;
  // The read that comes back empty ends the loop. A file of 150000 bytes arrives as 65536, 65536
  // and 18928 bytes, then nothing.
  for (;;) {
    auto read = [in] {
      std::vector<std::byte> b(65536);
      in->read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
      b.resize(size_t(in->gcount()));
      return b;
    };
    auto chunk = co_await RunBlocking(std::move(read));
    if (chunk.empty()) co_return;
    if (!co_await w->Write(chunk)) co_return;
  }
}

// Fields that belong to one hop and are not passed on.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection",          "keep-alive", "proxy-authenticate",
                                              "proxy-authorization", "te",         "trailer",
                                              "transfer-encoding",   "upgrade",    "proxy-connection"};
  return std::find(std::begin(kHop), std::end(kHop), name) != std::end(kHop);
}

// The request body a proxied request carries: read whole, up to this many bytes (413 beyond).
constexpr size_t kMaxProxiedBody = 8 << 20;

// Joins with exactly one slash at the seam: "/app/" and "/x", "/app" and "/x", "/app" and "x" all
// give "/app/x". An empty part counts as "/", so "/app" and "" give "/app/".
std::string joinPaths(std::string_view a, std::string_view b) {
  if (a.empty()) a = "/";
  if (b.empty()) b = "/";
  bool as = a.back() == '/', bs = b.front() == '/';
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Forwards one visitor's request to the target and relays the answer. The request is collected
// whole before it is sent, while the answer is streamed as it comes.
Task<> proxyRequest(boost::urls::url target, std::shared_ptr<http::Client> client, http3::ResponseWriterPtr w) {
  const auto& req = w->Req();
  std::string_view reqPath = req.Path, reqQuery;
  if (auto q = reqPath.find('?'); q != std::string_view::npos) {
    reqQuery = reqPath.substr(q + 1);
    reqPath = reqPath.substr(0, q);
  }
  http::Request out;
  out.Method = req.Method;
  out.URL = target;
  // The encoded forms are used for path and query, so the visitor's percent escapes reach the
  // upstream without being decoded and encoded again.
  out.URL.set_encoded_path(joinPaths(target.encoded_path(), reqPath));
  std::string query(target.encoded_query());
  // The target's own query comes first: "a=1" and "b=2" give "a=1&b=2". With one side empty there
  // is no "&" to add.
  if (query.empty() || reqQuery.empty()) {
    query += std::string(reqQuery);
  } else {
    query += "&" + std::string(reqQuery);
  }
  if (query.empty()) {
    // Removing the query also drops the "?", which setting an empty one would keep.
    out.URL.remove_query();
  } else {
    out.URL.set_encoded_query(query);
  }
  for (const auto& f : req.Header) {
    if (hopByHop(f.Name) || f.Name == "host") continue;
    out.Header[f.Name].push_back(f.Value);
  }
  // The upstream sees the host name the visitor asked for, not the one in the target URL. Any
  // "host" field was skipped above, so there is just this one value.
  if (!req.Authority.empty()) out.Header["Host"] = {req.Authority};
  // The request body, when there is one.
  std::string body;
  std::vector<std::byte> b(16384);
  for (;;) {
    auto n = co_await w->Read(b);
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(b.data()), *n);
    // Tested after appending, so a body of exactly 8388608 bytes passes, and memory can exceed the
    // limit by at most one 16 KiB read.
    if (body.size() > kMaxProxiedBody) co_return co_await writeText(w, 413, "");
  }
  // A GET or HEAD without a body leaves Body unset; other methods carry one even when it is empty.
  if (!body.empty() || (req.Method != "GET" && req.Method != "HEAD")) out.Body = std::move(body);
  auto resp = co_await client->Do(Context::Background(), std::move(out));
  // The visitor gets a bare 502; the reason goes to the debug log alone.
  if (!resp) {
    log::Debugln("[Hysteria2] masquerade upstream: %s", resp.error());
    const http3::Headers none;
    (void)co_await w->WriteHead(502, none);
    co_return;
  }
  http3::Headers h;
  for (const auto& [name, values] : (*resp)->Header) {
    // HTTP/3 requires lower-case field names, and hopByHop compares in lower case.
    std::string lower(name);
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (hopByHop(lower)) continue;
    // Repeated values stay separate fields, which Set-Cookie depends on, as its values cannot be
    // joined with commas.
    for (const auto& v : values) h.push_back({lower, v});
  }
  if (!co_await w->WriteHead((*resp)->StatusCode, h)) {
    (*resp)->Body->Close();
    co_return;
  }
  for (;;) {
    auto n = co_await (*resp)->Body->Read(b);
    if (!n || *n == 0) break;
    if (!co_await w->Write(std::span(b).first(*n))) break;
  }
  (*resp)->Body->Close();
}

// The HTTP client of the masquerade proxy and of the realm client: connections through the
// tunnel (to `proxy` when set), certificates checked as `tlsConfig` says.
std::shared_ptr<http::Client> tunnelClient(constant::TunnelPtr tunnel, std::string proxy, ca::TLSConfigPtr tlsConfig) {
  http::ClientOptions ho;
  ho.Dial = [tunnel, proxy](const Context&, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
    co_return inbound::inner::HandleTcp(tunnel, address, proxy);
  };
  ho.TLSConfig = std::move(tlsConfig);
  ho.MaxIdleConns = 100;
  ho.IdleConnTimeout = std::chrono::seconds(90);
  ho.TLSHandshakeTimeout = std::chrono::seconds(10);
  ho.FollowRedirects = false;
  return http::Client::New(std::move(ho));
}

}  // namespace

Result<ServicePtr> NewService(ServiceOptions o) {
  if (!o.GeckoPassword.empty()) {
    auto sizes = GeckoPacketSizes(o.GeckoMinPacketSize, o.GeckoMaxPacketSize);
    if (!sizes) return Fail(sizes.error());
    std::tie(o.GeckoMinPacketSize, o.GeckoMaxPacketSize) = *sizes;
  }
  if (o.Realm) {
    if (!o.Realm->HTTPClient) return Fail(Errorf("create realm server: %w", Error::New("no HTTP client")));
    if (o.Realm->ServerURL.empty())
      return Fail(Errorf("create realm server: %w", Error::New("server URL is required")));
    if (o.Realm->RealmID.empty()) return Fail(Errorf("create realm server: %w", Error::New("realm id is required")));
    if (o.Realm->STUNServers.empty()) {
      return Fail(Errorf("create realm server: %w", Error::New("STUN servers are required")));
    }
  }
  if (!o.TLSConfig) return Fail(Error::New("hysteria2: no TLS configuration"));
  auto qc = std::make_shared<quic::Config>(o.QUICConfig ? *o.QUICConfig : quic::Config{});
  // The service's defaults: 8 MiB per stream, 20 MiB per connection, 1024 streams, datagrams.
  if (qc->InitialStreamReceiveWindow == 0) qc->InitialStreamReceiveWindow = 8388608;
  if (qc->MaxStreamReceiveWindow == 0) qc->MaxStreamReceiveWindow = 8388608;
  if (qc->InitialConnectionReceiveWindow == 0) qc->InitialConnectionReceiveWindow = 20971520;
  if (qc->MaxConnectionReceiveWindow == 0) qc->MaxConnectionReceiveWindow = 20971520;
  qc->MaxIdleTimeout = std::chrono::seconds(30);
  qc->MaxIncomingStreams = 1024;
  qc->EnableDatagrams = true;
  o.QUICConfig = qc;

  auto s = std::make_shared<shared>();
  s->opts = o;
  auto p = std::make_shared<hysteria2::ServerOptions>();
  std::weak_ptr<shared> weak = s;
  p->AuthenticateUser = [weak](std::string_view credential) -> std::optional<std::string> {
    auto me = weak.lock();
    if (!me) return std::nullopt;
    std::shared_ptr<const std::map<std::string, std::string>> users;
    {
      std::lock_guard lk(me->mu);
      users = me->users;
    }
    auto it = users->find(std::string(credential));
    if (it == users->end()) return std::nullopt;
    return it->second;
  };
  const uint64_t up = o.SendBPS;
  const bool ignore = o.IgnoreClientBandwidth;
  auto bbr = o.InstallBBR;
  p->OnAuthenticated = [up, ignore, bbr](quic::Connection& conn, uint64_t clientRx) {
    if (ignore || clientRx == 0) {
      if (bbr) bbr(conn);
      return;
    }
    conn.SetCongestionControl(
        std::make_unique<congestion::brutal::BrutalSender>(up == 0 ? clientRx : std::min(up, clientRx)));
  };
  p->RxText = o.IgnoreClientBandwidth ? "auto" : std::to_string(o.ReceiveBPS);
  p->UDP = o.UDP;
  p->Masquerade = o.Masquerade;
  p->UDPMTU = o.UDPMTU;
  if (o.UDPTimeout.count() > 0) p->UDPIdle = o.UDPTimeout;
  p->UDPNames = true;
  auto handler = o.Handler;
  p->HandleTCP = [handler](net::ConnPtr stream, std::string address, std::string user) -> Task<> {
    // Named locals: GCC 12 destroys temporaries of a co_await expression twice.
    auto source = stream->RemoteAddr();
    auto ctx = withUser(user);
    auto destination = destinationOf(address, "tcp");
    auto r = co_await handler->NewConnection(std::move(ctx), stream, std::move(source), std::move(destination));
    if (!r) (void)stream->Close();
  };
  p->ListenUDPFor = [handler](const std::string& user, const NetAddr& client) -> Result<net::PacketConnPtr> {
    auto ex = Runtime::Default().Next();
    auto [ours, theirs] = packetPair(ex, client);
    Spawn(ex, [handler, theirs, user, client]() -> Task<> {
      auto ctx = withUser(user);
      NetAddr source = client, none;
      (void)co_await handler->NewPacketConnection(std::move(ctx), theirs, std::move(source), std::move(none));
      (void)theirs->Close();
    });
    return ours;
  };
  s->protocol = p;
  return ServicePtr(std::make_shared<service>(s));
}

// The root is not checked here; if it does not exist, requests are answered with 404.
http3::Handler NewFileServer(std::string root) {
  std::filesystem::path r(std::move(root));
  return [r](http3::ResponseWriterPtr w) -> Task<> { co_await serveFile(r, std::move(w)); };
}

// The URL constructor throws on text that does not parse; NewMasquerade parses it before calling
// this.
http3::Handler NewReverseProxy(std::string target, std::shared_ptr<http::Client> client) {
  boost::urls::url u(target);
  return [u, client](http3::ResponseWriterPtr w) -> Task<> { co_await proxyRequest(u, client, std::move(w)); };
}

// Picks the handler by URL scheme. Text without a scheme still parses as a relative reference, and
// ends in the error at the bottom with an empty scheme name.
Result<http3::Handler> NewMasquerade(std::string_view text, constant::TunnelPtr tunnel) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Fail(Errorf("parse masquerade URL: %w", Error::New(u.error().message())));
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "file") return NewFileServer(std::string(u->path()));
  if (scheme == "http" || scheme == "https") {
    // Certificates of the upstream are checked (against the system's roots).
    return NewReverseProxy(std::string(u->buffer()), tunnelClient(std::move(tunnel), "", nullptr));
  }
  return Fail(Error::New("unknown masquerade URL scheme: " + scheme));
}

rendezvous::ResolverFunc RealmResolver(std::shared_ptr<resolver::Resolver> r) {
  return [r](const Context& ctx, std::string host, bool wantV4, bool wantV6) -> Task<Result<std::vector<IPAddr>>> {
    // Chosen at each call, so without a resolver of its own it uses whichever one is current at
    // that moment.
    auto res = r ? r : resolver::ProxyServerHostResolver();
    Result<resolver::IPs> ips;
    // Equal flags mean both families or no preference, and both are looked up together.
    if (wantV4 == wantV6) {
      ips = co_await resolver::LookupIPWithResolver(ctx, host, res);
    } else if (wantV4) {
      ips = co_await resolver::LookupIPv4WithResolver(ctx, host, res);
    } else {
      ips = co_await resolver::LookupIPv6WithResolver(ctx, host, res);
    }
    if (!ips) co_return Fail(ips.error());
    if (wantV4 == wantV6) co_return *ips;
    // Only the family asked for, whatever the resolver gave.
    std::vector<IPAddr> out;
    for (const auto& ip : *ips) {
      auto u = ip.Unmap();
      if (u.Is4() == wantV4) out.push_back(u);
    }
    co_return out;
  };
}

Hysteria2Server Hysteria2ServerOf(const Hysteria2Option& o, const std::string& listen) {
  Hysteria2Server s;
  s.Enable = true;
  s.Listen = listen;
  s.Users = o.Users;
  s.Obfs = o.Obfs;
  s.ObfsPassword = o.ObfsPassword;
  s.ObfsMinPacketSize = o.ObfsMinPacketSize;
  s.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.MaxIdleTime = o.MaxIdleTime;
  s.ALPN = o.ALPN;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.Masquerade = o.Masquerade;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.UdpMTU = o.UdpMTU;
  s.MuxOption = {o.MuxOption.Padding, {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down}};
  const auto& r = o.RealmOpts;
  s.RealmOpts = {r.Enable,         r.ServerURL,   r.Token,       r.RealmID,    r.STUNServers, r.SNI,
                 r.SkipCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN,        r.Proxy};
  s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  return s;
}

Result<constant::MultiAddrListenerPtr> New(const Hysteria2Server& cfg, constant::TunnelPtr tunnel, Additions additions,
                                           const ServiceFactory& factory) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  frame::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::HYSTERIA2;
  lc.Additions = additions;
  lc.MuxOption = {cfg.MuxOption.Padding,
                  {cfg.MuxOption.Brutal.Enabled, cfg.MuxOption.Brutal.Up, cfg.MuxOption.Brutal.Down}};
  auto handler = frame::ListenerHandler::New(lc);
  if (!handler) return Fail(handler.error());

  auto tlsConfig = frame::QUICServerTLS(
      {cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert, cfg.EchKey, cfg.ALPN}, "Hysteria2");
  if (!tlsConfig) return Fail(tlsConfig.error());

  ServiceOptions so;
  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Fail(Error::New("missing obfs password"));
    if (cfg.Obfs == "salamander") {
      so.SalamanderPassword = cfg.ObfsPassword;
    } else if (cfg.Obfs == "gecko") {
      so.GeckoPassword = cfg.ObfsPassword;
      so.GeckoMinPacketSize = int(cfg.ObfsMinPacketSize);
      so.GeckoMaxPacketSize = int(cfg.ObfsMaxPacketSize);
    } else {
      return Fail(Errorf("unknown obfs type: %s", cfg.Obfs));
    }
  }
  if (!cfg.Masquerade.empty()) {
    auto m = NewMasquerade(cfg.Masquerade, tunnel);
    if (!m) return Fail(m.error());
    so.Masquerade = std::move(*m);
  }
  if (cfg.RealmOpts.Enable) {
    const auto& r = cfg.RealmOpts;
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = r.SNI;
    base->InsecureSkipVerify = r.SkipCertVerify;
    base->NextProtos = r.ALPN;
    auto t = ca::GetTLSConfig(
        {.TLSConfig = base, .Fingerprint = r.Fingerprint, .Certificate = r.Certificate, .PrivateKey = r.PrivateKey});
    if (!t) return Fail(t.error());
    RealmOptions ro;
    ro.ServerURL = r.ServerURL;
    ro.Token = r.Token;
    ro.RealmID = r.RealmID;
    ro.STUNServers = r.STUNServers;
    ro.HTTPClient = tunnelClient(tunnel, r.Proxy, *t);
    ro.Resolver = RealmResolver();
    so.Realm = std::move(ro);
  }
  so.UDPMTU = cfg.UdpMTU <= 0 ? kDefaultUDPMTU : size_t(cfg.UdpMTU);
  auto qc = std::make_shared<quic::Config>();
  qc->InitialStreamReceiveWindow = cfg.InitialStreamReceiveWindow;
  qc->MaxStreamReceiveWindow = cfg.MaxStreamReceiveWindow;
  qc->InitialConnectionReceiveWindow = cfg.InitialConnectionReceiveWindow;
  qc->MaxConnectionReceiveWindow = cfg.MaxConnectionReceiveWindow;
  so.SendBPS = utils::StringToBps(cfg.Up);
  so.ReceiveBPS = utils::StringToBps(cfg.Down);
  so.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  so.TLSConfig = *tlsConfig;
  so.QUICConfig = qc;
  so.UDP = true;
  so.Handler = *handler;
  const int64_t cwnd = cfg.CWND;
  const std::string profile = cfg.BBRProfile;
  so.InstallBBR = [cwnd, profile, qc](quic::Connection& conn) {
    congestion::SetCongestionController(conn, "bbr", cwnd, profile, *qc);
  };
  auto svc = factory(std::move(so));
  if (!svc) return Fail(svc.error());
  std::map<std::string, std::string> users;
  for (const auto& [name, password] : cfg.Users) users[password] = name;
  (*svc)->UpdateUsers(std::move(users));

  auto l = std::make_shared<Listener>(cfg);
  // One executor for all the sockets: their connections are one set, each on one thread.
  auto ex = Runtime::Default().Next();
  std::vector<net::PacketConnPtr> sockets;
  for (const auto& addr : frame::SplitListen(cfg.Listen)) {
    auto pc = vantorel::inbound::ListenPacketContext(Context::Background(), "udp", addr, ex);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error());
    l->sockets_.push_back(*pc);
    sockets.push_back(*pc);
  }
  if (!sockets.empty()) {
    auto copy = (*svc)->Copy();
    l->services_.push_back(copy);
    Spawn(ex,
          [copy, sockets = std::move(sockets)]() mutable -> Task<> { (void)co_await copy->Start(std::move(sockets)); });
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<Hysteria2Option> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = Hysteria2ServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "Hysteria2", "hysteria2", start);
}

}  // namespace vantorel::hysteria2::server
