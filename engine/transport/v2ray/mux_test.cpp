// The mux session server against raw frames over an in-memory pipe: sessions of both networks,
// unknown ids, the frames that end the whole request, and streams whose handlers read late.
#include <gtest/gtest.h>

#include <set>

#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/mux.h"

namespace vantorel::v2ray {
namespace {

using net::nettest::RunTask;

std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// Echoes stream bytes and datagrams.
class Echo final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context, net::ConnPtr c, NetAddr, NetAddr dest) override {
    dests.push_back(dest.String());
    std::byte b[512];
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (auto w = co_await c->Write(std::span(b, *r)); !w) break;
    }
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr pc, NetAddr, NetAddr dest) override {
    dests.push_back(dest.String());
    for (;;) {
      auto p = co_await pc->WaitReadFrom();
      if (!p) break;
      if (auto w = co_await pc->WriteTo(p->data.Bytes(), p->from); !w) break;
    }
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}
  std::vector<std::string> dests;
};

// "id status option [address] data" for each frame the server sends, until `n` frames came.
Task<std::multiset<std::string>> readFrames(net::Conn& c, size_t n) {
  std::multiset<std::string> out;
  while (out.size() < n) {
    auto h = co_await ReadFrameHeader(c);
    if (!h) break;
    std::string f = std::to_string(h->session) + " " + std::to_string(h->status) + " " + std::to_string(h->option);
    if (h->addr) f += " " + h->addr->String();
    if (h->option & kFrameOptData) {
      auto d = co_await ReadFrameDataLength(c);
      if (!d) break;
      std::string data(*d, '\0');
      if (auto r = co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(data))); !r) break;
      f += " " + data;
    }
    out.insert(f);
  }
  co_return out;
}

TEST(VmessMuxSession, SessionsAndRequestEnds) {
  struct Case {
    const char* name;
    std::string wire;                  // frames the client sends (hex)
    std::multiset<std::string> reply;  // frames it gets back
    std::string end;                   // the session's result
  } cases[] = {
      {"stream and datagram sessions, keep for an unknown id",
       // keep for id 7 with data; keep-alive; new TCP 1 to 1.2.3.4:80 with "hi"; new UDP 2 to
       // 1.2.3.4:53 (with a global id) with "q"; keep on 2 to [::1]:5353 with "r".
       "0004000702010003616263"
       "000400000400"
       "000c0001010101005001010203040002"
       "6869"
       "0014000201010200350101020304"
       "0102030405060708"
       "000171"
       "0018000202010214e9"
       "03"
       "00000000000000000000000000000001"
       "000172",
       {"7 3 2", "1 2 1 hi", "2 2 1 1.2.3.4:53 q", "2 2 1 [::1]:5353 r"},
       "mux connection closed: read frame header: EOF"},
      {"unknown status", "000400010901", {}, "mux connection closed: bad session status: 9"},
      {"unknown network",
       "000c000101010301005001010203040002"
       "6869",
       {},
       "mux connection closed: bad network: 3"},
      {"metadata above the cap",
       "025800010101",
       {},
       "mux connection closed: read frame header: metadata length 600 above 512"},
  };
  // Sessions past the cap are refused one by one with an end frame carrying the error bit.
  std::string full;
  char id[5];
  for (unsigned i = 0; i <= kMaxMuxSessions; ++i) {
    snprintf(id, sizeof id, "%04x", i);
    full += std::string("000c") + id + "010001005001010203 04";
  }
  std::erase(full, ' ');
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"session cap", full, {"1024 3 2"}, "mux connection closed: read frame header: EOF"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Echo h;
    auto [a, b] = net::Pipe(io.get_executor());
    auto result = std::make_shared<std::optional<std::string>>();
    Spawn(io.get_executor(), [&h, b = b, result]() -> Task<> {
      Context ctx = Context::Background();
      NetAddr src, dst;
      auto r = co_await ServeMuxSession(ctx, b, h, src, dst);
      result->emplace(r ? "ok" : r.error().Message());
      (void)b->Close();
    });
    std::string wire = unhex(c.wire);
    auto got = RunTask(io, [&, a = a]() -> Task<std::multiset<std::string>> {
      // The pipe hands bytes over only to reads: write from a task of its own.
      auto written = std::make_shared<bool>(false);
      Spawn(a->Executor(), [a, wire, written]() -> Task<> {
        (void)co_await a->Write(std::as_bytes(std::span(wire)));
        *written = true;
      });
      auto frames = co_await readFrames(*a, c.reply.size());
      // All sent, or the server stopped reading.
      for (int i = 0; i < 500 && !*written && !result->has_value(); ++i) co_await Sleep(std::chrono::milliseconds(10));
      (void)a->CloseWrite();
      co_return frames;
    });
    EXPECT_EQ(got, c.reply);
    (void)a->Close();
    for (int i = 0; i < 500 && !result->has_value(); ++i) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, c.end);
  }
}

// Frames of stream sessions: a new one to 1.2.3.4:port, and data for a live one.
std::string newFrame(uint16_t id, uint16_t port, std::string_view data) {
  char h[64];
  snprintf(h, sizeof h, "000c%04x010101%04x0101020304%04x", id, port, unsigned(data.size()));
  return unhex(h) + std::string(data);
}
std::string dataFrame(uint16_t id, std::string_view data) {
  char h[32];
  snprintf(h, sizeof h, "0004%04x0201%04x", id, unsigned(data.size()));
  return unhex(h) + std::string(data);
}

// The handler of port 80 reads nothing until released, then counts what it reads to the end;
// the one of port 81 echoes.
class Gated final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context, net::ConnPtr c, NetAddr, NetAddr dest) override {
    std::vector<std::byte> b(32768);
    if (dest.ap.port == 80) {
      while (!released) co_await Sleep(std::chrono::milliseconds(5));
      for (;;) {
        auto r = co_await c->Read(b);
        if (!r) break;
        slowGot += *r;
      }
      slowEnded = true;
    } else {
      auto r = co_await c->Read(b);
      if (r) {
        otherGot.assign(reinterpret_cast<const char*>(b.data()), *r);
        (void)co_await c->Write(std::span(b.data(), *r));
      }
    }
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr, NetAddr, NetAddr) override {
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}
  bool released = false, slowEnded = false;
  size_t slowGot = 0;
  std::string otherGot;
};

// A stream whose handler does not read yet holds the others back only once it has a window's
// worth buffered; the data it holds all reaches its handler, and then the end.
TEST(VmessMuxSession, StreamsReadLateHoldTheOthersOnlyPastTheWindow) {
  struct Case {
    const char* name;
    size_t slowBytes;  // sent on the stream whose handler reads late, before the other's frame
    bool otherFirst;   // the other stream is answered while the slow one waits
  } cases[] = {
      {"within the window", 1000, true},
      {"past the window", kMuxStreamWindow + 65536, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Gated h;
    auto [a, b] = net::Pipe(io.get_executor());
    Spawn(io.get_executor(), [&h, b = b]() -> Task<> {
      Context ctx = Context::Background();
      NetAddr src, dst;
      (void)co_await ServeMuxSession(ctx, b, h, src, dst);
      (void)b->Close();
    });
    std::string wire = newFrame(1, 80, "");
    for (size_t done = 0; done < c.slowBytes;) {
      size_t k = std::min<size_t>(16384, c.slowBytes - done);
      wire += dataFrame(1, std::string(k, 'x'));
      done += k;
    }
    wire += newFrame(2, 81, "b") + unhex("000400010300");  // then the slow stream's end
    RunTask(io, [&, a = a]() -> Task<> {
      Spawn(a->Executor(), [a, wire]() -> Task<> { (void)co_await a->Write(std::as_bytes(std::span(wire))); });
      auto frames = std::make_shared<std::multiset<std::string>>();
      Spawn(a->Executor(), [a, frames]() -> Task<> { *frames = co_await readFrames(*a, 1); });
      // A handler that reads late in a session past the window holds the reader, so the other
      // stream's frame stays unread for as long as the slow one is not released.
      for (int i = 0; i < 500 && frames->empty(); ++i) co_await Sleep(std::chrono::milliseconds(c.otherFirst ? 10 : 1));
      EXPECT_EQ(frames->size(), c.otherFirst ? 1u : 0u);
      h.released = true;
      for (int i = 0; i < 500 && (frames->empty() || !h.slowEnded); ++i) co_await Sleep(std::chrono::milliseconds(10));
      EXPECT_EQ(*frames, std::multiset<std::string>{"2 2 1 b"});
      EXPECT_EQ(h.otherGot, "b");
      EXPECT_TRUE(h.slowEnded);
      EXPECT_EQ(h.slowGot, c.slowBytes);
    });
    (void)a->Close();
    for (int i = 0; i < 100; ++i) io.run_one_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace vantorel::v2ray
