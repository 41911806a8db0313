// The authentication token is the TLS 1.3 exporter with the UUID's raw bytes as label and the
// password as context: our client's side of a session against what libssl's
// SSL_export_keying_material gives on the server side of the same session.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "common/asio.h"
#include "component/http/dial.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "protocol/tuic/v5/protocol.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::tuic::v5 {
namespace {

using namespace std::chrono_literals;

TEST(TuicV5TokenTest, MatchesLibsslExporterOnTheSameSession) {
  signal(SIGPIPE, SIG_IGN);
  const auto& certs = quic::iotest::Certs::Get();
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_file(sctx, (certs.dir / "leaf.crt").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, (certs.dir / "leaf.key").c_str(), SSL_FILETYPE_PEM), 1);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  std::array<uint8_t, 16> uuid;
  for (size_t i = 0; i < 16; ++i) uuid[i] = uint8_t(0xa0 + i);  // raw bytes, not text
  const std::string password = "pass\x00word with bytes \xff";

  std::array<uint8_t, 32> serverToken{};
  bool serverOk = false;
  std::thread server([&] {
    int c = accept(lfd, nullptr, nullptr);
    SSL* s = SSL_new(sctx);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      serverOk = SSL_export_keying_material(s, serverToken.data(), serverToken.size(),
                                            reinterpret_cast<const char*>(uuid.data()), uuid.size(),
                                            reinterpret_cast<const uint8_t*>(password.data()), password.size(), 1) == 1;
      char b[1];
      (void)SSL_read(s, b, 1);  // until the client goes
    }
    SSL_free(s);
    close(c);
  });

  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [](int port, std::array<uint8_t, 16> uuid, std::string password) -> Task<Result<std::array<uint8_t, 32>>> {
        auto ctx = WithTimeout(Context::Background(), 20s).first;
        auto tcp = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
        if (!tcp) co_return Fail(tcp.error());
        auto cfg = quic::iotest::ClientTLS({"h3"});
        auto c = tls::Client(*tcp, cfg);
        if (auto r = co_await c->HandshakeContext(ctx); !r) co_return Fail(r.error());
        auto token = GenToken([c](std::string_view label, std::span<const uint8_t> context,
                                  size_t length) { return c->ExportKeyingMaterial(label, context, length); },
                              uuid, password);
        (void)c->Close();
        co_return token;
      }(port, uuid, password),
      asio::use_future);
  io.run();
  auto token = fut.get();
  server.join();
  close(lfd);
  SSL_CTX_free(sctx);
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_TRUE(serverOk);
  EXPECT_EQ(*token, serverToken);
  EXPECT_NE(*token, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace vantorel::tuic::v5
