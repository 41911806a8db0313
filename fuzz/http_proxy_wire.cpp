// The HTTP proxy's own message plumbing on arbitrary bytes from a client: request heads one after
// another, each followed by a chunked body copied through. No crash, no endless loop, and what a
// copy writes is always exactly the next bytes of the input (bodies pass unchanged).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "listener/http/wire.h"

namespace {

using namespace vantorel;

// Reads hand out the input in pieces of a size the input's first byte chooses; writes collect.
class MemConn final : public net::Conn {
 public:
  MemConn(asio::any_io_executor ex, std::string_view in, size_t piece) : ex_(ex), in_(in), piece_(piece) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (in_.empty()) co_return Fail(net::ErrEOF());
    size_t n = std::min({b.size(), in_.size(), piece_});
    std::memcpy(b.data(), in_.data(), n);
    in_.remove_prefix(n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::string out;

 private:
  asio::any_io_executor ex_;
  std::string_view in_;
  size_t piece_;
};

Task<> run(std::string_view input, size_t piece) {
  auto ex = co_await asio::this_coro::executor;
  auto raw = std::make_shared<MemConn>(ex, input, piece);
  auto src = net::NewBufferedConn(raw);
  auto sink = std::make_shared<MemConn>(ex, std::string_view{}, 1);
  size_t pos = 0;  // where the next message starts in the input
  for (int i = 0; i < 64; ++i) {
    auto head = co_await listener::http::ReadHead(*src);
    if (!head) co_return;
    if (input.substr(pos, head->size()) != *head) __builtin_trap();
    pos += head->size();
    sink->out.clear();
    listener::http::Gather g(*sink);
    auto body = co_await listener::http::CopyChunked(g, *src);
    if (body) body = co_await g.Flush();
    if (!input.substr(pos).starts_with(sink->out)) __builtin_trap();
    if (!body) co_return;
    pos += sink->out.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  asio::co_spawn(io, run(input, piece), asio::detached);
  io.run();
  return 0;
}
