#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "context/conn.h"
#include "context/dns.h"

namespace vantorel::context {
namespace {

TEST(DNSContextTest, ForwardsToItsParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto ctx = NewDNSContext(parent);
  EXPECT_FALSE(ctx->Deadline().has_value());
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(ctx->Type(), "");
  EXPECT_EQ(ctx->ID().data[6] >> 4, 4);
  EXPECT_NE(ctx->ID(), NewDNSContext(parent)->ID());

  bool fired = false;
  auto reg = ctx->OnCancel([&](const Error&) { fired = true; });
  cancel();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_TRUE(ctx->Err()->Is(ErrCanceled()));

  auto [timed, stop] = WithTimeout(Context::Background(), std::chrono::hours(1));
  DNSContext withDeadline(WithValue(timed, "k", 7));
  EXPECT_TRUE(withDeadline.Deadline().has_value());
  ASSERT_NE(withDeadline.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*withDeadline.Value("k")), 7);
  withDeadline.SetType(std::string(DNSTypeFakeIP));
  EXPECT_EQ(withDeadline.Type(), "fakeip");
  const Context& asContext = withDeadline;
  EXPECT_FALSE(asContext.Done());
  stop();
}

class nullConn final : public net::Conn {
 public:
  explicit nullConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

TEST(ConnContextTest, WrapsTheConnection) {
  asio::io_context io;
  auto raw = std::make_shared<nullConn>(io.get_executor());
  auto metadata = std::make_shared<constant::Metadata>();
  auto c = NewConnContext(raw, metadata);
  EXPECT_EQ(c->Metadata(), metadata);
  ASSERT_NE(c->Conn(), nullptr);
  EXPECT_EQ(c->Conn()->Upstream(), raw.get());
  EXPECT_EQ(c->ID().data[6] >> 4, 4);
  EXPECT_NE(c->ID(), NewConnContext(raw, metadata)->ID());
}

}  // namespace
}  // namespace vantorel::context
