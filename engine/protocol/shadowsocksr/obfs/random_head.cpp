// random_head: the first write sends a random blob with a CRC check and holds the data back; the
// first read discards the server's blob and releases the held data, after which both directions
// pass through.
#include <cstring>

#include "protocol/shadowsocksr/obfs/obfs.h"
#include "protocol/shadowsocksr/obfs/send_lock.h"

namespace vantorel::ssr::obfs {
namespace {

class RandomHeadConn final : public net::ForwardConn<> {
 public:
  RandomHeadConn(net::ConnPtr c, const Base& b) : ForwardConn(std::move(c)), b_(b) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto lock = co_await SendLock::Take(mu_);
    if (rawSent_) co_return co_await conn_->Write(b);
    tools::Append(held_, b);
    if (!headSent_) {
      headSent_ = true;
      Bytes head = RandomHead(*b_.Rand);
      auto w = co_await conn_->Write(head);
      if (!w) co_return Fail(w.error());
      co_return b.size();
    }
    if (!rawRecv_) co_return b.size();
    rawSent_ = true;
    if (!held_.empty()) {
      Bytes out = std::move(held_);
      held_ = {};
      auto w = co_await conn_->Write(out);
      if (!w) co_return Fail(w.error());
    }
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!discarded_) {
      // The server's blob has no length of its own: it is whatever the first read brings.
      Bytes scratch(kMaxHead);
      auto r = co_await conn_->Read(scratch);
      if (!r) co_return Fail(r.error());
      discarded_ = true;
      {
        auto lock = co_await SendLock::Take(mu_);
        rawRecv_ = true;
      }
      auto f = co_await Write({});
      if (!f) co_return Fail(f.error());
    }
    co_return co_await conn_->Read(b);
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  Base b_;
  net::AsyncMutex mu_;
  bool headSent_ = false, rawSent_ = false, rawRecv_ = false;  // under mu_
  Bytes held_;                                                 // under mu_
  bool discarded_ = false;                                     // the reader's
};

}  // namespace

Bytes RandomHead(const tools::Entropy& rand) {
  size_t k = 4 + static_cast<size_t>(rand.Intn(96));
  Bytes h(k);
  rand.Bytes(h);
  tools::PutLE32(h, 0xFFFFFFFFu - tools::CRC32(std::span(h).first(k)));
  return h;
}

net::ConnPtr NewRandomHeadConn(net::ConnPtr c, const Base& b) {
  return std::make_shared<RandomHeadConn>(std::move(c), b);
}

}  // namespace vantorel::ssr::obfs
