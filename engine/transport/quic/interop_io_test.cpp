// Our QUIC client and server against the ngtcp2 example peers (gtlsserver, gtlsclient) on loopback.
// The peers speak HTTP/3 only, so the tests carry a minimal HTTP/3 of their own (no dynamic QPACK
// table: requests and responses use static-table and literal field lines only).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {
namespace {

using namespace std::chrono_literals;
using iotest::IoThread;
using vantorel::testing::FindProgram;
using vantorel::testing::FreePort;
using vantorel::testing::Process;
using vantorel::testing::TempDir;

// Gives two lowercase hex digits per digest byte, high nibble first, so 0xd9 becomes "d9" and a
// SHA-256 digest becomes 64 characters. The tests compare these strings, so a mismatch prints two
// short values and not megabytes of body.
std::string sha256(std::span<const std::byte> d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(kHex[md[i] >> 4]);
    s.push_back(kHex[md[i] & 15]);
  }
  return s;
}

// The length is passed on as an int, so n must fit one; the largest body made here is 3 MiB + 17
// bytes.
std::vector<std::byte> randomBytes(size_t n) {
  std::vector<std::byte> v(n);
  RAND_bytes(reinterpret_cast<unsigned char*>(v.data()), int(n));
  return v;
}

// Encodes v in the shortest of the 1, 2 and 4 byte QUIC forms. The 8 byte form is not produced, so
// v must stay below 2^30; frame types and body sizes here are far smaller.
void putVarint(std::vector<std::byte>& out, uint64_t v) {
  if (v < 64) {
    out.push_back(std::byte(v));
  } else if (v < 16384) {
    // The top two bits 01 mark a two byte value: 1000 is 0x03e8 and goes out as 0x43 0xe8.
    out.push_back(std::byte(0x40 | (v >> 8)));
    out.push_back(std::byte(v & 0xff));
  } else {
    // The top two bits 10 mark a four byte value, most significant byte first: 2097157 (2 MiB + 5)
    // goes out as 0x80 0x20 0x00 0x05.
    for (int i = 3; i >= 0; --i)
      out.push_back(std::byte(i == 3 ? (0x80 | ((v >> 24) & 0x3f)) : ((v >> (8 * i)) & 0xff)));
  }
}

// Reads a QUIC varint from d at off; false when incomplete.
bool getVarint(std::span<const std::byte> d, size_t& off, uint64_t& v) {
  if (off >= d.size()) return false;
  // The top two bits of the first byte are the base-2 logarithm of the length, giving 1, 2, 4 or 8
  // bytes. For 0x43 0xe8 they are 01, so len is 2; the low six bits give 3, and 3 * 256 + 0xe8 is
  // 1000.
  size_t len = size_t{1} << (uint8_t(d[off]) >> 6);
  // off and v are still untouched here, and off moves on only after a whole value has been read.
  if (off + len > d.size()) return false;
  v = uint8_t(d[off]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | uint8_t(d[off + i]);
  off += len;
  return true;
}

// An HTTP/3 frame is type, payload length, payload, with the first two as varints. h3Get walks the
// same layout when it reads a response.
void putFrame(std::vector<std::byte>& out, uint64_t type, std::span<const std::byte> payload) {
  putVarint(out, type);
  putVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// A literal field line with a static name reference (index < 16), value without Huffman coding.
void putLiteral(std::vector<std::byte>& out, uint8_t index, std::string_view value) {
  // 0x50 is the pattern 0101 with a four bit index below it: a literal value whose name comes from
  // the static table. The length byte that follows has its top bit clear, which marks the value as
  // not Huffman coded.
  out.push_back(std::byte(0x50 | index));
  out.push_back(std::byte(value.size()));  // short values only
  for (char c : value) out.push_back(std::byte(c));
}

// (No list initialisers inside coroutines: g++ 12 miscompiles some; these build the bytes.)
std::vector<std::byte> controlPreface() {
  return {std::byte{0x00}, std::byte{0x04}, std::byte{0x00}};  // control stream, empty SETTINGS
}
std::vector<std::byte> request(const std::string& authority, const std::string& path) {
  // The two leading zero bytes are the QPACK field section prefix; they say that no dynamic table
  // entry is needed. 0xd1 and 0xd7 are 0xc0 plus static indexes 17 and 23, whole field lines with
  // name and value. Names 0 and 1 below are :authority and :path.
  std::vector<std::byte> fields{std::byte{0}, std::byte{0}, std::byte{0xd1} /* GET */, std::byte{0xd7} /* https */};
  putLiteral(fields, 0, authority);
  putLiteral(fields, 1, path);
  std::vector<std::byte> req;
  putFrame(req, 0x01, fields);
  return req;
}
// Ends with the header of a DATA frame, not with its payload. The caller must write exactly
// bodySize bytes next, as serveH3 does, or the peer sees a broken frame.
std::vector<std::byte> responseHead(size_t bodySize) {
  std::vector<std::byte> out;
  std::vector<std::byte> fields{std::byte{0}, std::byte{0}, std::byte{0xd9} /* :status 200 */};
  putFrame(out, 0x01, fields);
  putVarint(out, 0x00);
  putVarint(out, bodySize);
  return out;
}
std::vector<std::string> h3() { return {"h3"}; }

// Our control stream. It must stay open.
Task<Result<SendStreamPtr>> openControl(ConnectionPtr c) {
  auto s = co_await c->OpenUniStreamSync(Context::Background());
  if (!s) co_return Fail(s.error());
  auto b = controlPreface();
  auto w = co_await (*s)->Write(b);
  if (!w) co_return Fail(w.error());
  // The stream is handed back so that the caller can hold it while requests run; HTTP/3 treats a
  // closed control stream as a connection error.
  co_return *s;
}

// GET path; the body of a 200 response.
Task<Result<std::vector<std::byte>>> h3Get(ConnectionPtr c, std::string authority, std::string path) {
  auto s = co_await c->OpenStreamSync(Context::Background());
  if (!s) co_return Fail(s.error());
  auto req = request(authority, path);
  auto w = co_await (*s)->Write(req);
  if (!w) co_return Fail(w.error());
  (void)(*s)->CloseWrite();
  // Parsing starts once the peer has ended the stream, so a frame that runs past the buffer is an
  // error and not a reason to wait for more data.
  auto all = co_await iotest::ReadAll(**s);
  if (!all) co_return Fail(all.error());
  std::vector<std::byte> body;
  bool ok = false;
  size_t off = 0;
  while (off < all->size()) {
    uint64_t type = 0, len = 0;
    if (!getVarint(*all, off, type) || !getVarint(*all, off, len) || off + len > all->size())
      co_return Fail(Error::New("truncated HTTP/3 frame"));
    auto payload = std::span(*all).subspan(off, len);
    // The check runs on the first HEADERS frame. Once ok is set, later HEADERS frames fall through
    // and are skipped, as are unknown frame types; payloads of several DATA frames are joined in
    // order.
    if (type == 0x01 && !ok) {
      // The first field line: :status 200 is static index 25.
      ok = payload.size() >= 3 && payload[2] == std::byte{0xd9};
      if (!ok) co_return Fail(Error::New("response status is not 200"));
    } else if (type == 0x00) {
      body.insert(body.end(), payload.begin(), payload.end());
    }
    off += len;
  }
  // Reached with ok unset when the stream ended without any HEADERS frame, for instance when it
  // brought no bytes at all.
  if (!ok) co_return Fail(Error::New("no response headers"));
  co_return body;
}

// Polls every 50 ms. False means that the process was still running after the limit; it is not
// stopped here.
bool waitExit(Process& p, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (p.Running()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A file that cannot be opened yields an empty string, which is how runTheirClient reports a
// download that never appeared.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<Config> patientConfig() {
  auto c = std::make_shared<Config>();
  c->HandshakeIdleTimeout = 30s;  // the peer may still be starting on a loaded machine
  return c;
}

// ---- our client, their server -------------------------------------------------------------

class TheirServer {
 public:
  // Without the program the constructor stops early, leaving port 0 and no process, so callers
  // must check Available() before they dial.
  explicit TheirServer(std::vector<std::string> extra) {
    bin_ = FindProgram("gtlsserver");
    if (bin_.empty()) return;
    const auto& certs = iotest::Certs::Get();
    auto www = std::filesystem::path(dir_.Path()) / "www";
    std::filesystem::create_directories(www);
    file_ = randomBytes(3 * 1024 * 1024 + 17);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server process starts.
    std::ofstream(www / "blob.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data()), std::streamsize(file_.size()));
    // Another process could still take the port before the server binds it. The server also needs
    // time to bind, which dialThem covers by dialing again.
    port_ = FreePort();
    std::vector<std::string> argv{bin_, "-q", "-d", www.string()};
    // Options go before the positional arguments, which are address, port, private key and
    // certificate, in that order.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), (certs.dir / "leaf.key").string(),
                             (certs.dir / "leaf.crt").string()});
    proc_ = std::make_unique<Process>(argv, dir_.Path() + "/server.log");
  }
  bool Available() const { return !bin_.empty(); }
  NetAddr Addr() const { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(port_))); }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::byte>& File() const { return file_; }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }

 private:
  std::string bin_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::vector<std::byte> file_;
  std::unique_ptr<Process> proc_;
};

Task<Result<ConnectionPtr>> dialThem(const TheirServer& s, std::shared_ptr<tls::Config> tlsc,
                                     std::shared_ptr<Config> cfg, bool early = false) {
  auto ex = co_await asio::this_coro::executor;
  // The 60 seconds cover all attempts of DialStartingPeer together, not one attempt.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto r = co_await iotest::DialStartingPeer(ctx, ex, s.Addr(), tlsc, cfg, early);
  cancel();
  co_return r;
}

// Fetches a generated body and a file; checks sizes and the file's digest.
Task<> fetchBoth(const TheirServer& s, ConnectionPtr c, size_t n) {
  // ctl is a local of this coroutine, so the control stream is held until both responses have been
  // read.
  auto ctl = co_await openControl(c);
  CO_ASSERT_TRUE(ctl);
  // The server reads a numeric path as a size: "/100000" asks for a body of 100000 bytes.
  auto gen = co_await h3Get(c, s.Authority(), "/" + std::to_string(n));
  if (!gen) ADD_FAILURE() << gen.error().Message();
  CO_ASSERT_TRUE(gen);
  EXPECT_EQ(gen->size(), n);
  auto file = co_await h3Get(c, s.Authority(), "/blob.bin");
  if (!file) ADD_FAILURE() << file.error().Message();
  CO_ASSERT_TRUE(file);
  EXPECT_EQ(sha256(*file), sha256(s.File()));
}

TEST(QuicInteropTest, OurClientFetchesFromTheirServer) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    size_t n;
  };
  // The arguments force one feature per case: -V makes the server validate addresses with Retry,
  // the priority strings leave a single cipher or group to agree on, and -t and -r drop a tenth of
  // the packets sent and received.
  const Case cases[] = {
      {"plain", {}, 8 * 1024 * 1024},
      {"retry", {"-V"}, 100000},
      {"aes-128-gcm", {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM"}, 100000},
      {"aes-256-gcm", {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM"}, 100000},
      {"chacha20", {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}, 100000},
      {"x25519", {"--groups=-GROUP-ALL:+GROUP-X25519"}, 100000},
      {"secp256r1", {"--groups=-GROUP-ALL:+GROUP-SECP256R1"}, 100000},
      {"secp384r1", {"--groups=-GROUP-ALL:+GROUP-SECP384R1"}, 100000},
      {"loss", {"-t", "0.1", "-r", "0.1"}, 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheirServer s(c.serverArgs);
    if (!s.Available()) GTEST_SKIP() << "gtlsserver is not installed";
    IoThread io;
    // Run blocks until the coroutine has ended, which is why it may capture s and c by reference.
    io.Run([&]() -> Task<> {
      auto conn = co_await dialThem(s, iotest::ClientTLS(h3()), patientConfig());
      if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << s.Log();
      CO_ASSERT_TRUE(conn);
      co_await fetchBoth(s, *conn, c.n);
      (void)(*conn)->CloseWithError(0, "");
    });
  }
}

// A second connection resumes with the first one's ticket and sends its request as 0-RTT data.
TEST(QuicInteropTest, OurZeroRTTIntoTheirServer) {
  TheirServer s({});
  if (!s.Available()) GTEST_SKIP() << "gtlsserver is not installed";
  IoThread io;
  // Both dials must use this one config: its session cache is where the second finds the ticket
  // that the first received.
  auto tlsc = iotest::ClientTLS(h3());
  tlsc->EnableEarlyData = true;
  io.Run([&]() -> Task<> {
    auto first = co_await dialThem(s, tlsc, patientConfig());
    CO_ASSERT_TRUE(first);
    co_await fetchBoth(s, *first, 1000);  // the ticket arrives meanwhile
    (void)(*first)->CloseWithError(0, "");
    auto second = co_await dialThem(s, tlsc, patientConfig(), true);
    CO_ASSERT_TRUE(second);
    co_await fetchBoth(s, *second, 5000);
    auto st = (*second)->State();
    // Both flags are checked because a connection can resume its session and still send no early
    // data.
    EXPECT_TRUE(st.TLS.didResume);
    EXPECT_TRUE(st.Used0RTT);
    (void)(*second)->CloseWithError(0, "");
  });
}

// ---- their client, our server -------------------------------------------------------------

// Answers every request with 200 and `body`, whatever its path.
// Counts the connections whose early data the server took.
Task<> serveH3(ListenerPtr l, std::shared_ptr<const std::vector<std::byte>> body,
               std::shared_ptr<std::atomic<int>> early) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    Spawn(ex, [c = *c, body, ex, early]() -> Task<> {
      // The handshake has to finish before the state can tell whether early data was taken. The
      // count rises before this connection's streams are accepted, so a client that has its
      // response has already been counted.
      if (co_await c->HandshakeComplete(Context::Background()) && c->State().TLS.earlyDataAccepted) ++*early;
      auto ctl = co_await openControl(c);
      if (!ctl) co_return;
      for (;;) {
        auto s = co_await c->AcceptStream(Context::Background());
        if (!s) co_return;
        // The stream task shares ownership of the control stream, so a response still being
        // written keeps it even after the accept loop has ended.
        Spawn(ex, [s = *s, body, ctl = *ctl]() -> Task<> {
          // The request is read to its end but not parsed.
          auto req = co_await iotest::ReadAll(*s);
          if (!req) co_return;
          auto out = responseHead(body->size());
          auto w = co_await s->Write(out);
          if (w) w = co_await s->Write(*body);
          (void)s->CloseWrite();
        });
      }
    });
  }
}

// io is declared first, since the constructor needs its executor for the socket and its thread to
// run serveH3.
struct OurServer {
  IoThread io;
  std::shared_ptr<net::UdpConn> sock;
  ListenerPtr listener;
  std::shared_ptr<const std::vector<std::byte>> body =
      std::make_shared<std::vector<std::byte>>(randomBytes(2 * 1024 * 1024 + 5));
  std::shared_ptr<std::atomic<int>> early = std::make_shared<std::atomic<int>>(0);

  explicit OurServer(std::shared_ptr<Config> cfg) {
    auto tlsc = iotest::ServerTLS(h3());
    // Early data has a switch in the TLS settings as well as in the QUIC ones; copying it keeps
    // the two in agreement.
    tlsc->Allow0RTT = cfg->Allow0RTT;
    sock = iotest::LoopbackUdp(io.io.get_executor());
    auto l = Listen(sock, tlsc, cfg);
    if (l) listener = *l;
    asio::co_spawn(io.io, serveH3(listener, body, early), asio::detached);
  }
  ~OurServer() {
    // The listener is closed on the thread that runs serveH3, and Run waits for that before the
    // members are destroyed.
    io.Run([this]() -> Task<> {
      (void)listener->Close();
      co_return;
    });
  }
  uint16_t Port() const { return sock->LocalAddr().ap.port; }
};

// Runs gtlsclient to download /blob from our server; its file, or empty on failure.
std::string runTheirClient(const OurServer& srv, const TempDir& dir, std::vector<std::string> extra,
                           std::string* log = nullptr) {
  auto bin = FindProgram("gtlsclient");
  auto dl = std::filesystem::path(dir.Path()) / "dl";
  // The 0-RTT test calls this twice with the same dir. Clearing dl stops the second run from
  // passing on the first run's file, while the session files, which lie in dir itself, survive.
  std::filesystem::remove_all(dl);
  std::filesystem::create_directories(dl);
  std::vector<std::string> argv{bin,
                                "--no-quic-dump",
                                "--no-http-dump",
                                "--exit-on-all-streams-close",
                                "--download=" + dl.string(),
                                "--timeout=30s"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto port = std::to_string(srv.Port());
  argv.insert(argv.end(), {"127.0.0.1", port, "https://127.0.0.1:" + port + "/blob"});
  Process p(argv, dir.Path() + "/client.log");
  // A timeout is recorded as a failure but does not return, so the log is still handed to the
  // caller.
  EXPECT_TRUE(waitExit(p, 120s)) << "gtlsclient did not finish";
  if (log) *log = p.Log();
  return readFile(dl / "blob");
}

TEST(QuicInteropTest, TheirClientFetchesFromOurServer) {
  if (FindProgram("gtlsclient").empty()) GTEST_SKIP() << "gtlsclient is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> clientArgs;
    bool retry = false;
  };
  const Case cases[] = {
      {"plain", {}},
      {"retry", {}, true},
      {"key update", {"--key-update=100ms"}},
      {"change local address", {"--change-local-addr=100ms"}},
      {"nat rebinding", {"--nat-rebinding"}},
      {"loss", {"-t", "0.1", "-r", "0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<Config>();
    cfg->RequireAddressValidation = c.retry;
    // A new server per case, because address validation is set in the config it is built with.
    OurServer srv(cfg);
    ASSERT_TRUE(srv.listener);
    TempDir dir;
    std::string log;
    auto got = runTheirClient(srv, dir, c.clientArgs, &log);
    auto want = std::as_bytes(std::span(*srv.body));
    EXPECT_EQ(sha256(std::as_bytes(std::span(got.data(), got.size()))), sha256(want))
        << (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
  }
}

// gtlsclient resumes with a saved session and transport parameters and sends its request as
// 0-RTT data, which our server accepts.
TEST(QuicInteropTest, TheirZeroRTTIntoOurServer) {
  if (FindProgram("gtlsclient").empty()) GTEST_SKIP() << "gtlsclient is not installed";
  auto cfg = std::make_shared<Config>();
  cfg->Allow0RTT = true;
  // One server takes both runs, so early adds up over them: 0 after the first, 1 after the second.
  OurServer srv(cfg);
  ASSERT_TRUE(srv.listener);
  TempDir dir;
  std::vector<std::string> resume{"--session-file=" + dir.Path() + "/session", "--tp-file=" + dir.Path() + "/tp"};
  auto want = sha256(std::as_bytes(std::span(*srv.body)));
  std::string log;
  // No session is saved yet, so this run makes a full handshake and writes the two files that the
  // second run resumes from.
  auto first = runTheirClient(srv, dir, resume, &log);
  EXPECT_EQ(sha256(std::as_bytes(std::span(first.data(), first.size()))), want)
      << (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
  EXPECT_EQ(srv.early->load(), 0);
  auto second = runTheirClient(srv, dir, resume, &log);
  EXPECT_EQ(sha256(std::as_bytes(std::span(second.data(), second.size()))), want)
      << (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
  EXPECT_EQ(srv.early->load(), 1);
}

}  // namespace
}  // namespace vantorel::quic
