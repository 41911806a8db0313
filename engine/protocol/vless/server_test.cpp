// The VLESS server's request reading and dispatch, from request bytes written out by hand.

#include "protocol/vless/server.h"

#include <gtest/gtest.h>

#include "common/utils/uuid.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "inbound/addition.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::vless::server {
namespace {

using net::nettest::Bytes;
using net::nettest::Str;

constexpr const char* kVsPlainId = "6c0f1d93-5b9e-4c07-9a0e-3f1f3e4d1a01";
constexpr const char* kVsVisionId = "6c0f1d93-5b9e-4c07-9a0e-3f1f3e4d1a02";
constexpr const char* kVsOtherFlowId = "6c0f1d93-5b9e-4c07-9a0e-3f1f3e4d1a03";

// UpdateUsers takes ids as text, while a request carries the 16 raw bytes, so each id a request
// needs passes through here first.
std::string vsIdBytes(const char* text) {
  auto u = utils::UUIDMap(text);
  return std::string(reinterpret_cast<const char*>(u.data), 16);
}

// Field by field: version, id, addons (as given), command, then the address bytes as given.
std::string vsRequest(uint8_t version, const std::string& id, const std::string& addons, uint8_t command,
                      const std::string& address) {
  // Nothing is checked here, so a case can build a broken request. The addons length goes into one
  // byte, which limits addons to 255 bytes.
  std::string r;
  r += char(version);
  r += id;
  r += char(addons.size());
  r += addons;
  r += char(command);
  r += address;
  return r;
}

// The addons message with field 1 (flow), by hand: tag 0x0a, length, text.
std::string vsFlow(const std::string& f) { return std::string("\x0a", 1) + char(f.size()) + f; }
// Port 80 (00 50), IPv4 127.0.0.1.
const std::string kVsIPv4 = std::string("\x00\x50\x01\x7f\x00\x00\x01", 7);

// Records what the service hands over; answers a stream with "pong" and a packet connection with
// one datagram "hi", so that the first bytes on the wire can be checked.
class vsHandler final : public mux::ServerHandler {
 public:
  // The note comes before the write and the write's result is dropped, so a call is recorded
  // whether or not the reply goes out.
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr, NetAddr destination) override {
    note(ctx, "tcp " + destination.String());
    (void)co_await conn->Write(Bytes("pong"));
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr conn, NetAddr, NetAddr destination) override {
    // The datagram goes back to the destination itself, which gives the service a valid address
    // for its reply.
    note(ctx, "udp " + destination.String());
    (void)co_await conn->WriteTo(Bytes("hi"), destination);
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}

  // One entry per call, in call order, as "network destination as user". The tests read it after
  // RunTask has returned.
  std::vector<std::string> seen;

 private:
  void note(const Context& ctx, std::string what) {
    vantorel::inbound::Additions adds;
    if (const std::any* v = ctx.Value(std::string(frame::kAdditionsKey))) {
      if (const auto* a = std::any_cast<vantorel::inbound::Additions>(v)) adds = *a;
    }
    constant::Metadata m;
    vantorel::inbound::ApplyAdditions(m, adds);
    seen.push_back(what + " as " + m.InUser);
  }
};

TEST(VlessServerService, RequestTable) {
  struct Case {
    const char* what;
    std::string input;
    std::string error;  // "" when served
    std::string seen;   // what the handler got
    std::string reply;  // the first bytes written back
  };
  const std::string plain = vsIdBytes(kVsPlainId), vision = vsIdBytes(kVsVisionId), other = vsIdBytes(kVsOtherFlowId);
  const std::string unknown(16, '\x11');
  const std::string domainIP = std::string("\x01\xbb\x02\x09", 4) + "127.0.0.1";
  const std::string domain = std::string("\x01\xbb\x02\x0b", 4) + "example.com";
  // A multiplex frame opening a TCP session to 127.0.0.1:80 (meta length 12; session 1, new,
  // no option, network TCP, the address), no data.
  const std::string muxNew = std::string("\x00\x0c\x00\x01\x01\x00\x01", 7) + kVsIPv4;
  const Case cases[] = {
      {"tcp", vsRequest(0, plain, "", 1, kVsIPv4), "", "tcp 127.0.0.1:80 as plain", std::string("\x00\x00pong", 6)},
      {"udp: the length of the first datagram follows 00 00", vsRequest(0, plain, "", 2, kVsIPv4), "",
       "udp 127.0.0.1:80 as plain", std::string("\x00\x00\x00\x02hi", 6)},
      {"a name spelling an IP is that IP", vsRequest(0, plain, "", 1, domainIP), "", "tcp 127.0.0.1:443 as plain",
       std::string("\x00\x00pong", 6)},
      {"a name", vsRequest(0, plain, "", 1, domain), "", "tcp example.com:443 as plain",
       std::string("\x00\x00pong", 6)},
      {"a Vision user without a flow is served without Vision", vsRequest(0, vision, "", 1, kVsIPv4), "",
       "tcp 127.0.0.1:80 as vision", std::string("\x00\x00pong", 6)},
      {"addons with a seed and an unknown field", vsRequest(0, plain, std::string("\x12\x02xy\x18\x05", 6), 1, kVsIPv4),
       "", "tcp 127.0.0.1:80 as plain", std::string("\x00\x00pong", 6)},
      {"command 3 reads no port and no address", vsRequest(0, plain, "", 3, muxNew), "", "tcp 127.0.0.1:80 as plain",
       ""},
      {"version 1", vsRequest(1, plain, "", 1, kVsIPv4), "unknown version: 1"},
      {"unknown id", vsRequest(0, unknown, "", 1, kVsIPv4), "unknown UUID: 11111111-1111-1111-1111-111111111111"},
      {"Vision asked for a user without flow", vsRequest(0, plain, vsFlow("xtls-rprx-vision"), 1, kVsIPv4),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"another flow than the user's", vsRequest(0, vision, vsFlow("xtls-rprx-direct"), 1, kVsIPv4),
       "flow mismatch: expected xtls-rprx-vision, but got xtls-rprx-direct"},
      {"a configured flow that is not Vision", vsRequest(0, other, vsFlow("xtls-rprx-splice"), 1, kVsIPv4),
       "unknown flow: xtls-rprx-splice"},
      {"UDP with Vision", vsRequest(0, vision, vsFlow("xtls-rprx-vision"), 2, kVsIPv4),
       "xtls-rprx-vision flow does not support UDP"},
      {"Vision without TLS below", vsRequest(0, vision, vsFlow("xtls-rprx-vision"), 1, kVsIPv4), "initialize vision"},
      {"unknown command, after its address", vsRequest(0, plain, "", 7, kVsIPv4), "unknown command: 7"},
      {"bad addons",
       vsRequest(0, plain,
                 "\x0a\x05"
                 "ab",
                 1, kVsIPv4),
       "vless: bad addons"},
      {"bad address type", vsRequest(0, plain, "", 1, std::string("\x00\x50\x04\x00", 4)),
       "vmess: bad address type: 4"},
      {"cut inside the id", std::string("\x00\x01\x02", 3), "EOF"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vsHandler h;
    Service s(&h);
    s.UpdateUsers({"plain", "vision", "other"}, {kVsPlainId, kVsVisionId, kVsOtherFlowId},
                  {"", "xtls-rprx-vision", "xtls-rprx-splice"});
    auto conn = std::make_shared<transporttest::MemConn>(io.get_executor());
    conn->input = c.input;
    conn->readStep = 3;  // fields arrive split across reads
    // The deadline set here is lifted once the request has been read.
    (void)conn->SetReadDeadline(Clock::now() + std::chrono::hours(1));
    auto r = net::nettest::RunTask(io, [&]() -> Task<Result<void>> {
      auto ctx = frame::WithHeaderConn(Context::Background(), conn);
      NetAddr source;
      co_return co_await s.NewConnection(ctx, conn, source);
    });
    if (c.error.empty()) {
      EXPECT_EQ(conn->readDeadline, net::kNoDeadline);
      ASSERT_EQ(h.seen.size(), 1u) << (r ? "" : r.error().Message());
      EXPECT_EQ(h.seen[0], c.seen);
      if (!c.reply.empty()) {
        ASSERT_FALSE(conn->writes.empty());
        EXPECT_EQ(conn->writes[0], c.reply) << "the response rides with the first bytes, in one write";
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
      EXPECT_TRUE(h.seen.empty());
      EXPECT_TRUE(conn->writes.empty()) << "no reply";
    }
  }
}

// Users: a later user with the same id takes it over; users with one name share the last flow.
TEST(VlessServerService, UsersTable) {
  asio::io_context io;
  vsHandler h;
  Service s(&h);
  // The first two users share the empty name, so the second one's empty flow replaces Vision for
  // both. The last two share an id, which ends up belonging to "c".
  s.UpdateUsers({"", "", "b", "c"}, {kVsPlainId, kVsVisionId, kVsOtherFlowId, kVsOtherFlowId},
                {"xtls-rprx-vision", "", "", ""});
  // Each call has a connection of its own, while the handler and the user table are shared, so
  // h.seen grows across calls.
  auto serve = [&](const std::string& id, const std::string& addons) {
    auto conn = std::make_shared<transporttest::MemConn>(io.get_executor());
    conn->input = vsRequest(0, id, addons, 1, kVsIPv4);
    return net::nettest::RunTask(io, [&]() -> Task<Result<void>> {
      NetAddr source;
      co_return co_await s.NewConnection(Context::Background(), conn, source);
    });
  };
  EXPECT_TRUE(serve(vsIdBytes(kVsOtherFlowId), ""));
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0], "tcp 127.0.0.1:80 as c");
  // This id was listed with Vision, yet the request for Vision is refused: the flow is looked up
  // by name, and the later entry emptied it.
  auto r = serve(vsIdBytes(kVsPlainId), vsFlow("xtls-rprx-vision"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "flow mismatch: expected none, but got xtls-rprx-vision");
}

// Answers a packet connection with a datagram too long to frame, then a short one.
class vsLongReply final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context, net::ConnPtr, NetAddr, NetAddr) override { co_return Result<void>{}; }
  Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr conn, NetAddr, NetAddr d) override {
    // One byte more than a two-byte length can express: 65535 is the largest value.
    std::string big(65536, 'x');
    tooLong = !co_await conn->WriteTo(Bytes(big), d);
    after = bool(co_await conn->WriteTo(Bytes("ok"), d));
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}
  // tooLong is true when the first write failed, after when the second one succeeded. Both start
  // false, so a handler that was never called fails the test.
  bool tooLong = false, after = false;
};

// Over 65,535 bytes a reply cannot be framed: it is refused before anything is written.
TEST(VlessServerService, LongDatagramDropped) {
  asio::io_context io;
  vsLongReply h;
  Service s(&h);
  s.UpdateUsers({"u"}, {kVsPlainId}, {""});
  auto conn = std::make_shared<transporttest::MemConn>(io.get_executor());
  conn->input = vsRequest(0, vsIdBytes(kVsPlainId), "", 2, kVsIPv4);
  auto r = net::nettest::RunTask(io, [&]() -> Task<Result<void>> {
    NetAddr source;
    co_return co_await s.NewConnection(Context::Background(), conn, source);
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(h.tooLong);
  EXPECT_TRUE(h.after) << "the session goes on";
  // All six bytes on the wire: 00 00 of the response, length 00 02 and "ok". The refused datagram
  // left nothing behind and didn't use up the response header, which still goes out with the first
  // datagram that is accepted.
  EXPECT_EQ(conn->All(), std::string("\x00\x00\x00\x02ok", 6));
}

}  // namespace
}  // namespace vantorel::vless::server
