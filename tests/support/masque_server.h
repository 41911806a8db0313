#pragma once
// A CONNECT-IP service for tests (RFC 9484 over HTTP/3 with RFC 9297 datagrams, and the HTTP/2
// form whose bodies carry DATAGRAM capsules), on loopback with an EC certificate of its own. It
// knows clients by their certificate's key: a key that is not enrolled is refused in the TLS
// handshake with access_denied. The packets of the tunnel go to a TUN interface in a network
// namespace (MasqueFarSide: nginx and dnsmasq behind it); without one they are counted only.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/net/linger.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/ca/test_certs.h"
#include "component/http/h2conn.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "tests/support/netns.h"
#include "transport/http3/capsule.h"
#include "transport/http3/frames.h"
#include "transport/http3/http3.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/quic.h"

namespace vantorel::testing {

inline std::string Base64(const std::vector<unsigned char>& b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// An EC key and its texts as a profile writes them.
struct MasqueKey {
  ca::PKeyPtr key;
  std::string privateSEC1;  // base64 of the SEC 1 DER
  std::string publicSPKI;   // base64 of the SubjectPublicKeyInfo DER
  static MasqueKey Make() {
    MasqueKey k;
    k.key = ca::AdoptPKey(EVP_EC_gen("P-256"));
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k.key.get(), &p);
    k.privateSEC1 = Base64(std::vector<unsigned char>(p, p + n));
    OPENSSL_clear_free(p, size_t(n));
    p = nullptr;
    n = i2d_PUBKEY(k.key.get(), &p);
    k.publicSPKI = Base64(std::vector<unsigned char>(p, p + n));
    OPENSSL_free(p);
    return k;
  }
};

// The far side: a namespace with a TUN interface (the service's end of the tunnel) holding
// Address() (a /24), a route to the engine's tunnel address, nginx on port 80 and dnsmasq on 53
// answering web.test with Address().
class MasqueFarSide {
 public:
  static constexpr const char* kPage = "hello through connect-ip";
  static constexpr const char* kAddress = "10.88.0.1";
  static constexpr const char* kClient = "10.89.0.2";

  static std::string Unavailable() {
    if (auto why = dialer::nstest::Unavailable(); !why.empty()) return why;
    for (const char* p : {"nginx", "dnsmasq", "curl"})
      if (!dialer::nstest::Run(std::string("command -v ") + p)) return std::string(p) + " is not installed";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is unavailable";
    return {};
  }

  // bigFile: the size of /big served by nginx (0: none).
  static std::unique_ptr<MasqueFarSide> Create(size_t bigFile = 0) {
    static std::atomic<int> seq{0};
    std::unique_ptr<MasqueFarSide> s(new MasqueFarSide);
    s->ns_ = dialer::nstest::Netns::Create("mq");
    if (!s->ns_) return nullptr;
    std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(seq++);
    s->dir_ = "/tmp/mqf" + id;
    s->iface_ = "mqt" + id;
    dialer::nstest::Run("mkdir -p " + s->dir_);
    s->fd_ = s->ns_->Within([&]() -> int {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return -1;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, s->iface_.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (s->fd_ < 0) return nullptr;
    if (!s->ns_->Ip("addr add " + std::string(kAddress) + "/24 dev " + s->iface_) ||
        !s->ns_->Ip("link set " + s->iface_ + " up") ||
        !s->ns_->Ip("route replace " + std::string(kClient) + "/32 dev " + s->iface_))
      return nullptr;
    std::string root = s->dir_ + "/www";
    dialer::nstest::Run("mkdir -p " + root);
    if (bigFile > 0) {
      std::ofstream(root + "/big").close();
      std::error_code ec;
      std::filesystem::resize_file(root + "/big", bigFile, ec);
    }
    {
      std::ofstream f(s->dir_ + "/nginx.conf");
      f << "daemon off; pid " << s->dir_ << "/nginx.pid; error_log " << s->dir_ << "/nginx.err;\n"
        << "events {}\nhttp { access_log off; sendfile on; server { listen " << kAddress << ":80; root " << root
        << "; location = / { default_type text/plain; return 200 \"" << kPage << "\"; } } }\n";
    }
    s->nginx_ = s->spawn("nginx -p " + s->dir_ + " -c " + s->dir_ + "/nginx.conf", "nginx.log");
    s->dnsmasq_ = s->spawn("dnsmasq -k --conf-file=/dev/null --user=root --listen-address=" + std::string(kAddress) +
                               " --bind-interfaces --no-resolv --no-hosts --address=/web.test/" + kAddress +
                               " --pid-file=" + s->dir_ + "/dnsmasq.pid",
                           "dnsmasq.log");
    for (int i = 0; i < 100; ++i) {
      if (dialer::nstest::Run("ip netns exec " + s->ns_->Name() + " sh -c 'ss -ltn | grep -q " + kAddress +
                              ":80 && ss -lun | grep -q " + kAddress + ":53'"))
        break;
      ::usleep(50000);
    }
    return s;
  }

  ~MasqueFarSide() {
    for (pid_t p : {dnsmasq_, nginx_})
      if (p > 0) ::kill(p, SIGTERM);
    ::usleep(200000);
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) dialer::nstest::Run("rm -rf " + dir_);
  }

  // The TUN descriptor (kept by the far side; the server reads and writes it).
  int TunFd() const { return fd_; }

 private:
  MasqueFarSide() = default;
  pid_t spawn(const std::string& cmd, const std::string& log) const {
    std::string pidFile = dir_ + "/" + log + ".pid";
    dialer::nstest::Run("{ ip netns exec " + ns_->Name() + " " + cmd + " >" + dir_ + "/" + log + " 2>&1 & echo $! >" +
                        pidFile + "; }");
    pid_t pid = -1;
    std::ifstream(pidFile) >> pid;
    return pid;
  }

  std::unique_ptr<dialer::nstest::Netns> ns_;
  std::string dir_, iface_;
  int fd_ = -1;
  pid_t nginx_ = -1, dnsmasq_ = -1;
};

class MasqueServer {
 public:
  struct Options {
    bool H2 = false;
    // 0: the request stream is reset with no answer at all.
    int Status = 200;
    // An ADDRESS_ASSIGN capsule (type 1) on the stream before any packet.
    bool SendAddressAssign = false;
    // The client key that is let in (its public key); another one is refused.
    ca::PKeyPtr Enrolled;
    // The far side's TUN descriptor; -1: packets are counted and dropped.
    int TunFd = -1;
  };

  explicit MasqueServer(Options o) : o_(std::move(o)) {
    key_ = MasqueKey::Make();
    cert_ = ca::testing::MakeCert("masque.test", "DNS:masque.test,IP:127.0.0.1", nullptr, false);
    // The certificate carries the server key that clients pin.
    X509_set_pubkey(cert_.cert.get(), key_.key.get());
    X509_sign(cert_.cert.get(), key_.key.get(), EVP_sha256());
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {cert_.cert};
    kp->Leaf = cert_.cert;
    kp->PrivateKey = key_.key;
    auto tc = std::make_shared<tls::ServerConfig>();
    tc->Certificate = kp;
    tc->NextProtos = {o_.H2 ? "h2" : "h3"};
    tc->ClientAuth = ca::ClientAuthType::RequireAndVerifyClientCert;
    auto st = st_;
    tc->VerifyClientCertificate = [enrolled = o_.Enrolled, st](const std::vector<ca::X509Ptr>& chain) -> Result<void> {
      EVP_PKEY* k = X509_get0_pubkey(chain[0].get());
      if (!enrolled || !k || EVP_PKEY_eq(k, enrolled.get()) != 1) {
        st->refused++;
        return Fail(Error::New("client key is not enrolled"));
      }
      return {};
    };
    tlsConfig_ = tc;
    auto ex = io_.io.get_executor();
    if (o_.TunFd >= 0) {
      tun_ = std::make_shared<asio::posix::stream_descriptor>(ex, ::dup(o_.TunFd));
      asio::co_spawn(ex, readTun(tun_, st_), asio::detached);
    }
    if (o_.H2) {
      acc_ =
          std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port_ = acc_->local_endpoint().port();
      asio::co_spawn(ex, acceptH2(acc_, tlsConfig_, o_, st_), asio::detached);
    } else {
      tc->QUIC = true;
      auto qc = std::make_shared<quic::Config>();
      qc->EnableDatagrams = true;
      auto pc = quic::iotest::LoopbackUdp(ex);
      port_ = pc->LocalAddr().ap.port;
      auto l = quic::Listen(pc, tlsConfig_, qc);
      if (!l) return;
      l_ = *l;
      http3::ServerOptions so;
      so.EnableDatagrams = true;
      so.ExtraSettings = {{0x276, 1}};
      Options opt = o_;
      so.Handle = [opt, st](http3::ResponseWriterPtr w) -> Task<> { co_await serveH3(opt, st, w); };
      auto srv = http3::NewServer(std::move(so));
      if (!srv) return;
      h3_ = *srv;
      asio::co_spawn(
          ex, [srv = h3_, l = l_]() -> Task<> { co_await srv->Serve(Context::Background(), l); }, asio::detached);
    }
    ok_ = true;
  }
  ~MasqueServer() {
    EndTunnels();
    io_.Run([this]() -> Task<> {
      if (h3_) (void)h3_->Close();
      if (l_) (void)l_->Close();
      if (acc_) {
        error_code ec;
        acc_->close(ec);
      }
      if (tun_) {
        error_code ec;
        tun_->close(ec);
      }
      co_return;
    });
  }

  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  // The key clients pin ("public-key").
  const std::string& PublicKey() const { return key_.publicSPKI; }
  // Tunnels that were answered with a 2xx status; handshakes refused for the client key.
  int Tunnels() const { return st_->tunnels.load(); }
  int Refused() const { return st_->refused.load(); }
  // Packets taken from clients, and the smallest TTL or hop limit among them.
  int PacketsIn() const { return st_->packetsIn.load(); }
  int MinTTL() const { return st_->minTTL.load(); }
  // The capsule types the clients sent on their streams.
  std::set<uint64_t> CapsuleTypes() const {
    std::lock_guard lk(st_->mu);
    return st_->capsuleTypes;
  }
  // Ends the tunnels under way (the clients see their streams end).
  void EndTunnels() {
    std::vector<std::shared_ptr<net::Conn>> all;
    {
      std::lock_guard lk(st_->mu);
      all.swap(st_->open);
      st_->current.reset();
      st_->sendH3 = nullptr;
    }
    for (auto& s : all) (void)s->Close();
  }

 private:
  struct State {
    std::atomic<int> tunnels{0}, refused{0}, packetsIn{0}, minTTL{256};
    mutable std::mutex mu;
    std::set<uint64_t> capsuleTypes;
    std::vector<std::shared_ptr<net::Conn>> open;
    // Where packets from the far side go: the latest tunnel.
    std::shared_ptr<net::Conn> current;
    http3::StreamPtr sendH3;
    int tunFd = -1;
  };
  using StatePtr = std::shared_ptr<State>;

  static std::vector<uint8_t> addressAssign() {
    // Request ID 0, IPv4, the engine's address, prefix 32.
    std::vector<uint8_t> v = {0x00, 4, 10, 89, 0, 2, 32};
    std::vector<uint8_t> out;
    http3::AppendCapsule(out, 0x01, v);
    return out;
  }

  // A packet from a client: counted, its TTL noted, then handed to the far side.
  static void fromClient(const StatePtr& st, std::span<const uint8_t> p) {
    if (p.empty()) return;
    st->packetsIn++;
    int ttl = (p[0] >> 4) == 4 && p.size() >= 20 ? p[8] : (p.size() >= 40 ? p[7] : 256);
    int cur = st->minTTL.load();
    while (ttl < cur && !st->minTTL.compare_exchange_weak(cur, ttl)) {
    }
    int fd;
    {
      std::lock_guard lk(st->mu);
      fd = st->tunFd;
    }
    if (fd >= 0) (void)!::write(fd, p.data(), p.size());
  }

  static Task<> readTun(std::shared_ptr<asio::posix::stream_descriptor> tun, StatePtr st) {
    {
      std::lock_guard lk(st->mu);
      st->tunFd = tun->native_handle();
    }
    // The packets already waiting are taken together (up to kBatch) before the tunnel is given
    // the turn: the QUIC connection then sends them as one batch, the HTTP/2 body in one write.
    constexpr int kBatch = 32;
    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> out;
    for (;;) {
      auto [ec, first] = co_await tun->async_read_some(asio::buffer(buf.data() + 1, buf.size() - 1), kUseTuple);
      if (ec) co_return;
      std::shared_ptr<net::Conn> h2;
      http3::StreamPtr h3;
      {
        std::lock_guard lk(st->mu);
        h2 = st->current;
        h3 = st->sendH3;
      }
      out.clear();
      size_t n = first;
      for (int taken = 1;; ++taken) {
        if (h3) {
          buf[0] = 0;  // context ID 0
          (void)co_await h3->SendDatagram(std::as_bytes(std::span(buf.data(), n + 1)));
        } else if (h2) {
          http3::AppendCapsule(out, http3::kCapsuleDatagram, std::span<const uint8_t>(buf.data() + 1, n));
        }
        if (taken >= kBatch) break;
        ssize_t r = ::read(tun->native_handle(), buf.data() + 1, buf.size() - 1);  // the descriptor does not block
        if (r <= 0) break;
        n = size_t(r);
      }
      if (h2 && !out.empty()) (void)co_await h2->Write(std::as_bytes(std::span(out)));
    }
  }

  static Task<> readCapsules(StatePtr st, std::shared_ptr<net::Conn> s, bool datagrams, CancelFunc done = {}) {
    http3::CapsuleReader rd(s, 65535);
    for (;;) {
      auto c = co_await rd.Next();
      if (!c) break;
      {
        std::lock_guard lk(st->mu);
        st->capsuleTypes.insert(c->Type);
      }
      if (datagrams && c->Type == http3::kCapsuleDatagram) fromClient(st, c->Value);
    }
    (void)s->Close();
    if (done) done();
  }

  static Task<> serveH3(Options o, StatePtr st, http3::ResponseWriterPtr w) {
    const auto& r = w->Req();
    if (r.Method != "CONNECT" || r.Protocol != "cf-connect-ip" ||
        http3::HeaderValue(r.Header, "capsule-protocol").value_or("") != "?1") {
      http3::Headers none;
      co_await w->WriteHead(400, none);
      co_return;
    }
    if (o.Status == 0) {
      w->CancelWrite(http3::H3_CONNECT_ERROR);
      w->CancelRead(http3::H3_CONNECT_ERROR);
      co_return;
    }
    http3::Headers head;
    head.push_back({"capsule-protocol", "?1"});
    if (!co_await w->WriteHead(o.Status, head)) co_return;
    if (o.Status < 200 || o.Status > 299) co_return;
    st->tunnels++;
    if (o.Status != 200) co_return;
    if (o.SendAddressAssign) {
      auto aa = addressAssign();
      if (!co_await w->Write(std::as_bytes(std::span(aa)))) co_return;
    }
    {
      std::lock_guard lk(st->mu);
      st->open.push_back(w);
      st->sendH3 = w;
      st->current.reset();
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The stream's end (the client's or EndTunnels) ends the datagram loop too.
    asio::co_spawn(w->Executor(), readCapsules(st, w, false, cancel), asio::detached);
    for (;;) {
      auto d = co_await w->ReceiveDatagram(ctx);
      if (!d) break;
      auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d->Bytes().data()), d->Len());
      auto id = http3::ReadVarint(in);
      if (!id || id->first != 0) continue;
      fromClient(st, in.subspan(id->second));
    }
  }

  static Task<> acceptH2(std::shared_ptr<asio::ip::tcp::acceptor> acc, tls::ServerConfigPtr tc, Options o,
                         StatePtr st) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(kUseTuple);
      if (ec) co_return;
      auto conn = net::TcpConn::New(std::move(sock));
      asio::co_spawn(acc->get_executor(), serveH2Conn(conn, tc, o, st), asio::detached);
    }
  }

  static Task<> serveH2Conn(net::ConnPtr conn, tls::ServerConfigPtr tc, Options o, StatePtr st) {
    auto t = std::make_shared<tls::Conn>(conn, tc);
    auto [hctx, hcancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    if (!co_await t->HandshakeContext(hctx)) {
      // The client, done with its side of the handshake, may already be sending: closing with
      // that unread would reset the connection, and the reset can reach the client before the
      // alert that says why (a key that is not enrolled).
      co_await net::LingerClose(*conn, std::chrono::seconds(2));
      (void)t->Close();
      co_return;
    }
    http::H2ServerOptions so;
    auto srv =
        http::NewH2ServerConn(t, so, [o, st](http::H2ServerRequest req, http::H2ServerStreamPtr s) -> Task<void> {
          if (req.Method != "CONNECT" ||
              http::H2HeaderValue(req.Header, "cf-connect-proto").value_or("") != "cf-connect-ip") {
            (void)s->WriteHeader(400);
            co_return;
          }
          if (o.Status == 0) {
            s->Reset(0x0a);  // CONNECT_ERROR
            co_return;
          }
          if (!s->WriteHeader(o.Status)) co_return;
          if (o.Status < 200 || o.Status > 299) co_return;
          st->tunnels++;
          if (o.Status != 200) co_return;
          if (o.SendAddressAssign) {
            auto aa = addressAssign();
            if (!co_await s->Write(std::as_bytes(std::span(aa)))) co_return;
          }
          {
            std::lock_guard lk(st->mu);
            st->open.push_back(s);
            st->current = s;
            st->sendH3 = nullptr;
          }
          co_await readCapsules(st, s, true);
        });
    if (!srv) co_return;
    (void)co_await (*srv)->Serve(Context::Background());
  }

  Options o_;
  quic::iotest::IoThread io_;
  StatePtr st_ = std::make_shared<State>();
  MasqueKey key_;
  ca::testing::TestCert cert_;
  tls::ServerConfigPtr tlsConfig_;
  std::shared_ptr<asio::posix::stream_descriptor> tun_;
  std::shared_ptr<asio::ip::tcp::acceptor> acc_;
  quic::ListenerPtr l_;
  http3::ServerPtr h3_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

}  // namespace vantorel::testing
