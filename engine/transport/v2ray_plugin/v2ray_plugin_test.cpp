// The single-stream Mux.Cool framing: the first write's new frame, long writes split into keep
// frames, frames that carry nothing for the reader, data longer than the reader's buffer, bounds
// on metadata, the end frame both ways.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "tests/support/mem_conn.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"

namespace vantorel::v2rayplugin {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using transporttest::MemConn;

// Takes numbers because frames are full of zero bytes, at which a string made from a plain literal
// would end.
std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}

TEST(MuxCool, FirstWriteCarriesTheNewFrameAndLongWritesSplit) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = NewMux(mem, {});
  // Ten bytes over the limit, 65545 in all, so the second write needs two frames.
  std::string big(kMaxFrameData + 10, 'x');
  RunTask(io, [&]() -> Task<> {
    EXPECT_EQ(*co_await c->Write(Bytes("hello")), 5u);
    EXPECT_EQ(*co_await c->Write(Bytes(big)), big.size());
  });
  // One write below for each call above, even though the second holds two frames.
  ASSERT_EQ(mem->writes.size(), 2u);
  // The new frame's 0x0C counts the 12 bytes from the identifier to the end of the address; the
  // keep frame with the five bytes of data follows in the same write.
  EXPECT_EQ(mem->writes[0], S({0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01}) +
                                S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05}) + "hello");
  EXPECT_EQ(mem->writes[1], S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0xFF, 0xFF}) + std::string(kMaxFrameData, 'x') +
                                S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A}) + std::string(10, 'x'));
}

// Keeps the result of each read as its own string, so a case can check where reads end and not
// just the joined data. The loop stops at the first error, whose message goes to err.
Task<std::vector<std::string>> readAll(net::Conn& c, size_t bufSize, std::string* err) {
  std::vector<std::string> got;
  std::vector<std::byte> b(bufSize);
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) {
      *err = r.error().Message();
      co_return got;
    }
    got.push_back(net::nettest::Str(std::span(b).first(*r)));
  }
}

TEST(MuxCool, Reading) {
  std::string keep = S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03}) + "abc";
  std::string keepAlive = S({0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02}) + "zz";
  std::string noData = S({0x00, 0x04, 0x00, 0x00, 0x02, 0x00});
  std::string withMeta =
      S({0x00, 0x0C, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x50, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x02}) + "hi";
  std::string end = S({0x00, 0x04, 0x00, 0x00, 0x03, 0x00});
  struct Case {
    std::string name, input;
    size_t buf, step;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"frames without data are skipped in one read", keepAlive + noData + keep, 64, SIZE_MAX, {"abc"}, "EOF"},
      {"long data over several reads",
       S({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A}) + "0123456789" + keep,
       4,
       3,
       {"012", "345", "678", "9", "abc"},
       "EOF"},
      {"metadata of a new frame is skipped", withMeta + keep, 64, SIZE_MAX, {"hi", "abc"}, "EOF"},
      {"the end frame ends the stream", keep + end + keep, 64, SIZE_MAX, {"abc"}, "EOF"},
      {"too much metadata", S({0x02, 0x01, 0x00, 0x00, 0x02, 0x01}), 64, SIZE_MAX, {}, "invalid metalen"},
      {"too little metadata", S({0x00, 0x02, 0x00, 0x00, 0x02, 0x01}), 64, SIZE_MAX, {}, "invalid metalen"},
      {"a cut header", S({0x00, 0x04, 0x00}), 64, SIZE_MAX, {}, "EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = c.input;
    mem->readStep = c.step;
    auto m = NewMux(mem, {});
    std::string err;
    auto got = RunTask(io, [&]() -> Task<std::vector<std::string>> { co_return co_await readAll(*m, c.buf, &err); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

TEST(MuxCool, CloseSendsTheEndFrame) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = NewMux(mem, {});
  RunTask(io, [&]() -> Task<> { (void)co_await c->Write(Bytes("a")); });
  // Close has only queued its work here; the end frame appears once the context runs again.
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());  // once only
  // A context that ran out of work stays stopped, and run would return at once without this.
  io.restart();
  io.run();
  // The data write and one end frame: the second Close added nothing.
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(mem->writes[1], S({0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
  // Close has set the closed flag, so this fails before it reaches the connection.
  auto w = RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await c->Write(Bytes("late")); });
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace vantorel::v2rayplugin
