#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "transport/socks4/socks4.h"

namespace vantorel::socks5 {
namespace {

// Each int is cut to its low eight bits, so numbers such as 0xff and character literals can share
// one list.
std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(uint8_t(x)));
  return out;
}
// A literal's terminating zero is not included, so the SOCKS4 scripts append their own.
std::vector<std::byte> bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}
std::vector<std::byte> cat(std::vector<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs `server` on one end of a pipe while a scripted client writes `send` and collects all the
// server writes until the server ends (its end is then closed).
template <class T>
std::pair<T, std::vector<std::byte>> serve(std::vector<std::byte> send, std::function<Task<T>(net::ConnPtr)> server) {
  asio::io_context io;
  // A real TCP pair, so that the server side has a local address to report.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket cs(io), ss(io);
  cs.connect(acc.local_endpoint());
  acc.accept(ss);
  std::vector<std::byte> got;
  net::ConnPtr client = net::TcpConn::New(std::move(cs)), srv = net::TcpConn::New(std::move(ss));
  asio::co_spawn(
      io,
      [client, send, &got]() -> Task<> {
        // The whole script at once: the server reads what it needs and stops.
        if (!send.empty()) (void)co_await client->Write(send);
        std::array<std::byte, 1024> buf{};
        for (;;) {
          auto r = co_await client->Read(buf);
          if (!r) break;
          got.insert(got.end(), buf.begin(), buf.begin() + *r);
        }
      },
      asio::detached);
  auto f = asio::co_spawn(
      io,
      [srv, server]() -> Task<T> {
        auto r = co_await server(srv);
        (void)srv->Close();
        // Ends the collecting client once the server's bytes are in.
        co_return r;
      },
      asio::use_future);
  io.run();
  return {f.get(), got};
}

TEST(Socks5AddrTest, ParseAddr) {
  struct Case {
    std::string in;
    uint8_t type;  // 0: none
    std::string text;
  };
  // The edges are the one-byte name length (255 fits, 256 does not) and the 16-bit port (65536 is
  // one too many). The IPv4-mapped literal turns into type 1 and so prints in dotted form.
  std::vector<Case> cases = {
      {"1.2.3.4:80", AtypIPv4, "1.2.3.4:80"},
      {"[::1]:443", AtypIPv6, "[::1]:443"},
      {"[::ffff:10.0.0.1]:53", AtypIPv4, "10.0.0.1:53"},
      {"example.com:8080", AtypDomainName, "example.com:8080"},
      {std::string(256, 'a') + ":1", 0, ""},
      {std::string(255, 'a') + ":1", AtypDomainName, std::string(255, 'a') + ":1"},
      {"example.com", 0, ""},
      {"example.com:65536", 0, ""},
      {"example.com:-1", 0, ""},
  };
  for (const auto& c : cases) {
    Addr a = ParseAddr(c.in);
    EXPECT_EQ(a.Type(), c.type) << c.in;
    if (c.type) {
      EXPECT_EQ(a.String(), c.text) << c.in;
    }
  }
  // This function keeps a mapped address as type 4, whereas ParseAddrToSocksAddr below turns one
  // into type 1.
  EXPECT_EQ(AddrFromStdAddrPort(*IPAddr::Parse("::ffff:1.2.3.4"), 1).Type(), AtypIPv6);
  // An IPAddr without a value is still written as type 4: 1 type byte + 16 address bytes + 2 port
  // bytes = 19.
  EXPECT_EQ(AddrFromStdAddrPort(IPAddr(), 1).Len(), 19u);
  EXPECT_EQ(ParseAddrToSocksAddr(NetAddr::Udp(*AddrPort::Parse("[::ffff:1.2.3.4]:5"))).Type(), AtypIPv4);
  EXPECT_FALSE(ParseAddrToSocksAddr(NetAddr{}).IsValid());
  // An unknown type prints as a lone colon.
  auto odd = bytes({9, 1, 2});
  EXPECT_EQ(Addr(odd).String(), ":");
}

TEST(Socks5AddrTest, SplitAndReadAddr) {
  EXPECT_TRUE(SplitAddr(bytes({3})).empty());
  EXPECT_TRUE(SplitAddr(bytes({3, 5, 'a'})).empty());
  EXPECT_EQ(SplitAddr(bytes({1, 1, 2, 3, 4, 0, 80, 0xff})).size(), 7u);

  // A buffer below the longest address is refused before anything is read.
  auto [shortRes, _] =
      serve<Result<AddrView>>(bytes({1, 1, 2, 3, 4, 0, 80}), [](net::ConnPtr c) -> Task<Result<AddrView>> {
        std::vector<std::byte> buf(kMaxAddrLen - 1);
        auto r = co_await ReadAddr(*c, buf);
        if (r) co_return Fail(Error::New("unexpected success"));
        auto next = co_await ReadByte(*c);  // still the type byte
        EXPECT_TRUE(next && *next == std::byte{1});
        co_return r;
      });
  EXPECT_TRUE(shortRes.error().Is(ErrShortBuffer()));

  auto [name, __] = serve<Result<Addr>>(cat({bytes({3, 4}), bytes("host"), bytes({1, 0})}),
                                        [](net::ConnPtr c) -> Task<Result<Addr>> { co_return co_await ReadAddr0(*c); });
  ASSERT_TRUE(name);
  EXPECT_EQ(name->String(), "host:256");

  auto [bad, ___] = serve<Result<Addr>>(bytes({2, 0, 0}),
                                        [](net::ConnPtr c) -> Task<Result<Addr>> { co_return co_await ReadAddr0(*c); });
  EXPECT_TRUE(bad.error().Is(ErrAddressNotSupported()));
  EXPECT_EQ(bad.error().Message(), "SOCKS error: 8");
}

TEST(Socks5AddrTest, UDPPacket) {
  struct Case {
    std::vector<std::byte> in;
    const Error* err;
  };
  // Each row passes the checks that come before the one it names. The second and third are whole
  // 10-byte packets with one header byte changed, and the last announces a 9-byte name but holds
  // 2.
  std::vector<Case> cases = {
      {bytes({0, 0, 0, 1}), &ErrPacketTooShort()},
      {bytes({0, 1, 0, 1, 1, 2, 3, 4, 0, 1}), &ErrPacketReserved()},
      {bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 1}), &ErrPacketFragmented()},
      {bytes({0, 0, 0, 3, 9, 'a', 'b'}), &ErrPacketHeader()},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(c.in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Message();
  }
  auto payload = bytes("ping");
  auto pkt = EncodeUDPPacket(ParseAddr("10.1.2.3:53"), payload);
  ASSERT_TRUE(pkt);
  // The decoded address and payload are views into pkt, which has to outlive the comparisons
  // below.
  auto d = DecodeUDPPacket(pkt->Bytes());
  ASSERT_TRUE(d);
  EXPECT_EQ(Addr(d->addr).String(), "10.1.2.3:53");
  EXPECT_EQ(std::vector<std::byte>(d->payload.begin(), d->payload.end()), payload);
  EXPECT_TRUE(EncodeUDPPacket(Addr(), payload).error().Is(ErrAddressInvalid()));
}

// The coroutine's own ConnPtr parameter keeps the connection alive while ServerHandshake uses it
// by reference.
auto handshake(VerifyFunc verify) {
  return [verify](net::ConnPtr c) -> Task<Result<ServerRequest>> { co_return co_await ServerHandshake(*c, verify); };
}

std::vector<std::byte> addrBytes(std::string_view hp) {
  // Bytes() is a view into the Addr itself, so the address needs a name that lives until the copy
  // is made.
  auto a = ParseAddr(hp);
  return {a.Bytes().begin(), a.Bytes().end()};
}

TEST(Socks5HandshakeTest, Server) {
  auto request = cat({bytes({5, 1, 0}), addrBytes("example.com:80")});
  auto okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1});  // then the bound port (the server's own)
  VerifyFunc users = [](std::string_view u, std::string_view p) { return u == "u" && p == "p"; };

  struct Case {
    std::string name;
    std::vector<std::byte> send;
    VerifyFunc verify;
    std::vector<std::byte> wantPrefix;  // of the server's writes
    const Error* err;                   // null: success
    std::string user;
  };
  // In the "bob" row, 5, 1, 2 offers method 2, then 1, 3, 'b', 'o', 'b', 1, 'x' is the
  // sub-negotiation with its length-prefixed name and password. With users configured the server
  // picks method 2 even if only 0 was offered. The "empty user" script stops at the zero length,
  // so the refusal has to come without reading a password length.
  std::vector<Case> cases = {
      {"no auth", cat({bytes({5, 1, 0}), request}), nullptr, cat({bytes({5, 0}), okReply}), nullptr, ""},
      // A client that insists on user/password gets through a server without users.
      {"method 2 only, no users", cat({bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 1, 'x'}), request}), nullptr,
       cat({bytes({5, 2, 1, 0}), okReply}), nullptr, "bob"},
      {"users, client offers 0", cat({bytes({5, 1, 0, 1, 1, 'u', 1, 'p'}), request}), users,
       cat({bytes({5, 2, 1, 0}), okReply}), nullptr, "u"},
      {"wrong password", bytes({5, 1, 2, 1, 1, 'u', 1, 'x'}), users, bytes({5, 2, 1, 1}), &ErrAuth(), ""},
      {"empty user", bytes({5, 1, 2, 1, 0}), users, bytes({5, 2, 1, 1}), &ErrAuth(), ""},
      {"empty password", bytes({5, 1, 2, 1, 1, 'u', 0}), users, bytes({5, 2, 1, 1}), &ErrAuth(), ""},
      {"bind", cat({bytes({5, 1, 0, 5, 2, 0}), addrBytes("1.2.3.4:1")}), nullptr, bytes({5, 0}),
       &ErrCommandNotSupported(), ""},
      {"address type 2", bytes({5, 1, 0, 5, 1, 0, 2, 0, 0}), nullptr, bytes({5, 0}), &ErrAddressNotSupported(), ""},
  };
  for (const auto& c : cases) {
    auto [res, got] = serve<Result<ServerRequest>>(c.send, handshake(c.verify));
    // Stops the test on a short reply, since the next line would otherwise step past the end of
    // got.
    ASSERT_GE(got.size(), c.wantPrefix.size()) << c.name;
    EXPECT_EQ(std::vector<std::byte>(got.begin(), got.begin() + c.wantPrefix.size()), c.wantPrefix) << c.name;
    if (c.err) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(res.error().Is(*c.err)) << c.name << ": " << res.error().Message();
      // Refusals other than the sub-negotiation's send nothing more.
      EXPECT_EQ(got.size(), c.wantPrefix.size()) << c.name;
    } else {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->addr.String(), "example.com:80") << c.name;
      EXPECT_EQ(res->command, Command::Connect);
      EXPECT_EQ(res->user, c.user) << c.name;
      // The two extra bytes are the bound port, which changes from run to run, so only their
      // presence is checked.
      EXPECT_EQ(got.size(), c.wantPrefix.size() + 2) << c.name;
    }
  }
}

TEST(Socks5HandshakeTest, Client) {
  auto dst = ParseAddr("example.com:443");
  // The port is 0x1f * 256 + 0x90 = 7936 + 144 = 8080.
  auto bound = bytes({1, 10, 0, 0, 1, 0x1f, 0x90});
  struct Case {
    std::string name;
    std::vector<std::byte> serverSends;
    std::optional<Credentials> creds;
    std::vector<std::byte> wantSent;
    std::string err;  // empty: success
  };
  auto req = cat({bytes({5, 1, 0}), addrBytes("example.com:443")});
  // The server's bytes are sent up front, without waiting for the client. An empty password is
  // allowed and goes out as length 0. The 256-byte user name expects no writes at all, so the
  // lengths must be checked before the greeting.
  std::vector<Case> cases = {
      {"no auth", cat({bytes({5, 0, 5, 0, 0}), bound}), std::nullopt, cat({bytes({5, 1, 0}), req}), ""},
      {"user/pass", cat({bytes({5, 2, 1, 0, 5, 0, 0}), bound}), Credentials{"u", ""},
       cat({bytes({5, 1, 2, 1, 1, 'u', 0}), req}), ""},
      {"rejected", bytes({5, 2, 1, 1}), Credentials{"u", "p"}, bytes({5, 1, 2, 1, 1, 'u', 1, 'p'}),
       "rejected username/password"},
      {"asks auth without creds", bytes({5, 2}), std::nullopt, bytes({5, 1, 0}), "auth failed"},
      {"no acceptable method", bytes({5, 0xff}), std::nullopt, bytes({5, 1, 0}), "SOCKS need auth"},
      {"version", bytes({4, 0}), std::nullopt, bytes({5, 1, 0}), "SOCKS version error"},
      {"refused", cat({bytes({5, 0, 5, 5, 0}), bound}), std::nullopt, cat({bytes({5, 1, 0}), req}),
       "SOCKS5 request failed: connection refused (5)"},
      {"long user", {}, Credentials{std::string(256, 'u'), "p"}, {}, "SOCKS credentials longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    // Here the "server" is the script and the code under test is the client.
    auto [res, got] = serve<Result<Addr>>(c.serverSends, [&](net::ConnPtr conn) -> Task<Result<Addr>> {
      co_return co_await ClientHandshake(*conn, dst, Command::Connect, c.creds);
    });
    // Compared on failure too, which shows where the client stopped: after a rejected password,
    // for example, no request may follow.
    EXPECT_EQ(got, c.wantSent) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->String(), "10.0.0.1:8080");
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message(), c.err) << c.name;
    }
  }
}

TEST(Socks4HandshakeTest, Server) {
  socks5::VerifyFunc users = [](std::string_view u, std::string_view p) {
    return (u == "nopass" && p.empty()) || (u == "withpass" && p == "secret");
  };
  struct Case {
    std::string name;
    std::vector<std::byte> send;
    socks5::VerifyFunc verify;
    std::vector<std::byte> wantSent;
    std::string err;
    std::string addr;
  };
  auto head = [](int a, int b, int c, int d) { return bytes({4, 1, 0, 80, a, b, c, d}); };
  std::vector<Case> cases = {
      {"plain 0.0.0.0", cat({head(0, 0, 0, 0), bytes({'i', 'd', 0})}), nullptr, bytes({0, 90, 0, 80, 0, 0, 0, 0}), "",
       "0.0.0.0:80"},
      {"4a name", cat({head(0, 0, 0, 7), bytes({0}), bytes("example.org"), bytes({0})}), nullptr,
       bytes({0, 90, 0, 80, 0, 0, 0, 7}), "", "example.org:80"},
      {"4a empty name", cat({head(0, 0, 0, 7), bytes({0, 0})}), nullptr, bytes({0, 90, 0, 80, 0, 0, 0, 7}), "",
       "0.0.0.7:80"},
      {"user without password", cat({head(1, 2, 3, 4), bytes("nopass"), bytes({0})}), users,
       bytes({0, 90, 0, 80, 1, 2, 3, 4}), "", "1.2.3.4:80"},
      {"user with password", cat({head(1, 2, 3, 4), bytes("withpass"), bytes({0})}), users,
       bytes({0, 93, 0, 80, 1, 2, 3, 4}),
       "request rejected because the client program and identd report different user-ids", ""},
      {"version", bytes({5, 1, 0, 80, 1, 2, 3, 4, 0}), nullptr, {}, "version code mismatched", ""},
      {"bind", bytes({4, 2, 0, 80, 1, 2, 3, 4, 0}), nullptr, {}, "command not supported", ""},
      {"endless user id",
       cat({head(1, 2, 3, 4), bytes(std::string(300, 'x'))}),
       nullptr,
       {},
       "SOCKS4 user id or host name too long",
       ""},
  };
  for (const auto& c : cases) {
    auto [res, got] =
        serve<Result<socks4::ServerRequest>>(c.send, [&](net::ConnPtr conn) -> Task<Result<socks4::ServerRequest>> {
          co_return co_await socks4::ServerHandshake(*conn, c.verify);
        });
    EXPECT_EQ(got, c.wantSent) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->addr, c.addr) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantorel::socks5
