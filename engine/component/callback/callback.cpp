/*
 * Runs a caller's function at one moment of a connection's life and leaves the traffic itself to
 * the wrapped connection. The stream wrappers share one forwarding base and override just the
 * calls they watch, while the packet wrapper forwards by hand. An atomic flag in each wrapper
 * limits its function to a single run. The replaceable answers tell a relay when it may go around
 * a wrapper: close wrappers allow that from the start, the first-write wrapper allows it for
 * writing once its first write is done.
 */
#include "component/callback/callback.h"

#include <atomic>

#include "common/net/forward_conn.h"

namespace vantorel::callback {
namespace {

// The forwarding every stream wrapper here shares; subclasses override what they change.
class forwardConn : public net::ForwardConn<constant::Conn, constant::Conn> {
 public:
  explicit forwardConn(constant::ConnPtr c) : ForwardConn(std::move(c)) {}

  // No subclass here watches reads, so a relay may skip the wrapper for them at once; one that did
  // would have to override this.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // They hold no bytes of their own: a reader above waits on the connection below.
  Task<Result<void>> WaitReadable() override { return conn_->WaitReadable(); }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }

  // Chain entries are not kept here, so what is appended through a wrapper goes to the inner
  // connection, and stacked wrappers all give its answer.
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
};

// A failed first write uses up the single call too: if write 1 fails and write 2 succeeds, the
// function has seen the error and hears nothing more.
class firstWriteCallBackConn final : public forwardConn {
 public:
  firstWriteCallBackConn(constant::ConnPtr c, FirstWriteFunc f) : forwardConn(std::move(c)), callback_(std::move(f)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The write must finish first, since its outcome is the argument. A short write counts as
    // success: the byte count goes to the caller alone.
    auto r = co_await conn_->Write(b);
    if (!r) {
      done(r.error());
    } else {
      done(std::nullopt);
    }
    co_return r;
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    auto r = co_await conn_->WriteBuffer(std::move(b));
    if (!r) {
      done(r.error());
    } else {
      done(std::nullopt);
    }
    co_return r;
  }
  // Before the first write has returned its outcome must be seen here.
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  // The flag is set before the function runs, so the function already finds WriterReplaceable
  // true. Check and store are two steps, not an exchange, which relies on the first write coming
  // from one task. An empty function still sets the flag; otherwise the relay could never go
  // around the wrapper.
  void done(const std::optional<Error>& err) {
    if (written_.load(std::memory_order_relaxed)) return;
    written_.store(true, std::memory_order_release);
    if (callback_) callback_(err);
  }

  FirstWriteFunc callback_;
  std::atomic<bool> written_{false};
};

// Dropping the last reference without Close or Abort does not run the function. It stays held
// after its run, so its captures live as long as the wrapper.
class closeCallbackConn final : public forwardConn {
 public:
  closeCallbackConn(constant::ConnPtr c, std::function<void()> f)
      : forwardConn(std::move(c)), closeFunc_(std::move(f)) {}

  Result<void> Close() override {
    runOnce();
    return conn_->Close();
  }
  // A reset ends the connection as a close does: the function runs for it too.
  Result<void> Abort() override {
    runOnce();
    return conn_->Abort();
  }

 private:
  // The exchange returns the old value, so of several threads closing at once exactly one gets
  // false and runs the function; the others do not wait for it.
  void runOnce() {
    if (!closed_.exchange(true, std::memory_order_acq_rel) && closeFunc_) closeFunc_();
  }

  std::function<void()> closeFunc_;
  // The first Close or Abort runs closeFunc_ (a flag, not std::call_once: that costs a futex
  // wake-up system call on every connection's close).
  std::atomic<bool> closed_{false};
};

// There is no forwarding base for packets: a method not passed on here would fall back to the
// interface's default, if it has one, instead of the inner connection.
class closeCallbackPacketConn final : public constant::PacketConn {
 public:
  closeCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> f)
      : conn_(std::move(c)), closeFunc_(std::move(f)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return conn_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return conn_->WriteTo(b, to);
  }
  Task<Result<net::Packet>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    return conn_->WritePacket(std::move(b), to);
  }
  Result<void> Close() override {
    if (!closed_.exchange(true, std::memory_order_acq_rel) && closeFunc_) closeFunc_();
    return conn_->Close();
  }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return conn_.get(); }
  // Packets may bypass the wrapper, but the close must still go through it, or the function does
  // not run.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override {
    return conn_->ResolveUDP(ctx, metadata);
  }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  constant::PacketConnPtr conn_;
  std::function<void()> closeFunc_;
  // The first Close runs closeFunc_ (a flag, not std::call_once: that costs a futex wake-up
  // system call on every connection's close).
  std::atomic<bool> closed_{false};
};

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, FirstWriteFunc f) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(f));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> f) {
  return std::make_shared<closeCallbackConn>(std::move(conn), std::move(f));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> f) {
  return std::make_shared<closeCallbackPacketConn>(std::move(conn), std::move(f));
}

}  // namespace vantorel::callback
