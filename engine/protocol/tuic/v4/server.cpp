// The version 4 handler of one accepted QUIC connection.
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/forward_conn.h"
#include "common/net/waiters.h"
#include "common/sync.h"
#include "constant/tunnel.h"
#include "protocol/tuic/v4/client.h"
#include "protocol/tuic/v4/packet.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::v4 {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// For example, the name abc with port 443 becomes 3, 3, 'a', 'b', 'c', 0x01, 0xbb.
socks5::Addr socksAddr(const Address& a) {
  auto s = a.SocksAddr();
  return socks5::Addr(std::as_bytes(std::span(s)));
}

// The buffer lives in the coroutine frame, so its bytes stay valid while Write is suspended.
Task<Result<void>> writeResponse(net::Conn& c, uint8_t rep) {
  auto b = buf::NewSize(Response::kLen);
  Response{rep}.WriteTo(b);
  auto w = co_await c.Write(b.Bytes());
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// The stream handed to the engine: the success response goes out before the first byte the
// engine writes, so it always leads the stream, and at the latest when the hand-over returned.
class answeringConn final : public net::ForwardConn<> {
 public:
  explicit answeringConn(net::ConnPtr c) : ForwardConn(std::move(c)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // True and false both let the payload go out; only a failed response write stops it.
    auto r = co_await Answer(kResponseSucceeded);
    if (!r) co_return Fail(r.error());
    co_return co_await conn_->Write(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    auto r = co_await Answer(kResponseSucceeded);
    if (!r) co_return Fail(r.error());
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  // Sends the response once; false when it was sent already.
  Task<Result<bool>> Answer(uint8_t rep) {
    // answered_ is set after the response write has returned, so true here, even without the lock,
    // means later bytes cannot get ahead of the response.
    if (answered_) co_return false;
    co_await mu_.Lock();
    // Another writer may have answered while this one waited for the lock; without this second
    // look two concurrent first writes would send two responses.
    if (answered_) {
      mu_.Unlock();
      co_return false;
    }
    auto r = co_await writeResponse(*conn_, rep);
    answered_ = true;
    mu_.Unlock();
    if (!r) co_return Fail(r.error());
    co_return true;
  }

 private:
  net::AsyncMutex mu_;
  std::atomic<bool> answered_{false};
};

class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  serverUDPPacket(net::PacketConnPtr pc, Packet packet, buf::Buffer keep, NetAddr rAddr, NetAddr inAddr)
      : pc_(std::move(pc)),
        packet_(std::move(packet)),
        keep_(std::move(keep)),
        rAddr_(std::move(rAddr)),
        inAddr_(std::move(inAddr)) {}

  std::span<const std::byte> Data() const override { return packet_.DATA; }
  void Drop() override {
    // The view is emptied before the memory it may point into is released; after this Data() gives
    // an empty span.
    packet_.DATA = {};
    packet_.storage = {};
    keep_ = {};
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return inAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    return pc_->WriteTo(b, from);
  }

 private:
  net::PacketConnPtr pc_;
  Packet packet_;
  buf::Buffer keep_;  // the datagram DATA points into
  NetAddr rAddr_;
  NetAddr inAddr_;
};

class serverHandler final : public ServerHandler, public std::enable_shared_from_this<serverHandler> {
 public:
  // Members are initialised in declaration order, so conn_ is filled before authCh_ asks it for
  // the executor. The parameter conn has been moved from by then.
  serverHandler(std::shared_ptr<const ServerOption> opt, quic::ConnectionPtr conn, std::string uuid)
      : opt_(std::move(opt)), conn_(std::move(conn)), uuid_(std::move(uuid)), authCh_(conn_->Executor(), 0) {}

  bool AuthOk() const override { return authOk_; }

  void HandleTimeout() override {
    // Once a token has been judged, settle returns at once and a late timeout does not close the
    // connection.
    settle(false, [&] { (void)conn_->CloseWithError(kCloseCodeAuthTimeout, kAuthTimeoutReason); });
  }

  Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedConn> reader) override {
    Reader r(*reader);
    auto head = co_await ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = co_await ReadAuthenticateWithHead(*head, r);
        if (!a) co_return Fail(a.error());
        bool ok = false;
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
        // much of a token matched. With no tokens configured ok stays false and the peer is
        // refused.
        for (const auto& t : opt_->Tokens) {
          if (CRYPTO_memcmp(t.data(), a->TKN.data(), t.size()) == 0) {
            ok = true;
            break;
          }
        }
        settle(ok, [&] {
          if (!ok) (void)conn_->CloseWithError(kCloseCodeAuthFailed, kAuthFailedReason);
        });
        // A wrong token is no error of this stream: the refusal is the connection close above. A
        // second Authenticate changes nothing, as the first decision stands.
        co_return Result<void>{};
      }
      case CommandType::Packet: {
        auto p = co_await ReadPacketWithHead(*head, r);
        if (!p) co_return Fail(p.error());
        co_return co_await handlePacket(std::move(*p), {}, UdpRelayMode::QUIC);
      }
      case CommandType::Dissociate: {
        auto d = co_await ReadDissociateWithHead(*head, r);
        if (!d) co_return Fail(d.error());
        dissociate(d->ASSOC_ID);
        co_return Result<void>{};
      }
      default: co_return Result<void>{};
    }
  }

  Task<Result<void>> HandleMessage(buf::Buffer datagram) override {
    Reader r(datagram.Bytes());
    auto p = co_await ReadPacket(r);
    if (!p) co_return Fail(p.error());
    // The packet's DATA points into the datagram, so the buffer travels with it; released here, it
    // would leave DATA dangling while handlePacket waits.
    co_return co_await handlePacket(std::move(*p), std::move(datagram), UdpRelayMode::Native);
  }

  Task<Result<void>> HandleStream(std::shared_ptr<net::BufferedConn> conn) override {
    Reader r(*conn);
    auto c = co_await ReadConnect(r);
    if (!c) co_return Fail(c.error());
    // The request is read at once but acted on only after the decision, so a Connect that
    // overtakes the Authenticate waits instead of failing.
    if (!co_await waitAuth()) co_return conn->Close();
    auto dst = socksAddr(c->ADDR);
    auto ac = std::make_shared<answeringConn>(conn);
    auto handled = co_await opt_->HandleTcpFn(ac, dst, {});
    // If the handler wrote anything, the response is already out and this yields false, which is
    // not an error. The failure code is therefore sent only when the handler failed before
    // writing.
    auto answered = co_await ac->Answer(handled ? kResponseSucceeded : kResponseFailed);
    if (!answered) {
      (void)conn->Close();
      co_return Fail(answered.error());
    }
    if (!handled) {
      (void)conn->Close();
      co_return Fail(handled.error());
    }
    co_return Result<void>{};
  }

 private:
  template <class F>
  void settle(bool ok, F&& before) {
    // The exchange lets one caller through, so a timeout and a token arriving together cannot both
    // decide.
    if (settled_.exchange(true)) return;
    before();
    // authOk_ must be stored before decided_: a waiter that sees decided_ skips the channel and
    // reads authOk_ at once, and in the other order could take an accepted peer for a refused one.
    authOk_ = ok;
    decided_ = true;
    authCh_.Close();
  }

  // Whether the peer authenticated; waits until that is decided.
  Task<bool> waitAuth() {
    // No value is ever sent on this channel; Receive returns because settle closes it, which wakes
    // all waiters.
    if (!decided_) (void)co_await authCh_.Receive();
    co_return authOk_.load();
  }

  // The write-closed flag of an association, made when absent; the least recently used goes when
  // there are too many.
  Flag flagOf(uint32_t id) {
    std::lock_guard g(mu_);
    if (auto it = assoc_.find(id); it != assoc_.end()) {
      // splice relinks the list node without copying it, so the stored pos stays valid.
      order_.splice(order_.begin(), order_, it->second.pos);
      return it->second.flag;
    }
    // The floor of 1 matters for a limit of 0: with an empty table 0 >= 0 would hold, and
    // order_.back() on an empty list is undefined.
    if (assoc_.size() >= std::max<size_t>(1, opt_->MaxAssociations)) {
      if (!boundLogged_) {
        boundLogged_ = true;
        log::Warnln("[TUIC] %s: more than %d UDP associations, forgetting the oldest", conn_->RemoteAddr().String(),
                    int(opt_->MaxAssociations));
      }
      // The id is read through a reference into the list node, so the node may go only afterwards.
      assoc_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(id);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    assoc_.emplace(id, Entry{flag, order_.begin()});
    return flag;
  }

  void dissociate(uint32_t id) {
    std::lock_guard g(mu_);
    auto it = assoc_.find(id);
    if (it == assoc_.end()) return;
    // Packet connections made earlier share this flag through writeClosed, so they see the change
    // although the entry is erased.
    it->second.flag->store(true);
    order_.erase(it->second.pos);
    assoc_.erase(it);
  }

  Task<Result<void>> handlePacket(Packet p, buf::Buffer keep, UdpRelayMode mode) {
    // Packets of a refused peer are dropped without an error, and before flagOf, so they create no
    // association.
    if (!co_await waitAuth()) co_return Result<void>{};
    auto flag = flagOf(p.ASSOC_ID);
    // A dissociate may have set the flag since flagOf released the lock.
    if (flag->load()) co_return Result<void>{};
    PacketConnParams params;
    params.connId = p.ASSOC_ID;
    params.conn = conn_;
    params.relayMode = mode;
    params.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
    params.writeClosed = flag;
    auto pc = NewPacketConn(std::move(params));
    auto dst = socksAddr(p.ADDR);
    // Names the connection and the association, so packets of one association share a source: uuid
    // u and id 7 give tuic-u-7. Built, like dst, before p is moved away below.
    NetAddr rAddr{"tuic", {}, fmt::format("tuic-{}-{}", uuid_, p.ASSOC_ID), 0};
    auto pkt = std::make_shared<serverUDPPacket>(std::move(pc), std::move(p), std::move(keep), std::move(rAddr),
                                                 conn_->LocalAddr());
    co_return co_await opt_->HandleUdpFn(dst, std::move(pkt), {});
  }

  struct Entry {
    Flag flag;
    std::list<uint32_t>::iterator pos;
  };

  std::shared_ptr<const ServerOption> opt_;
  quic::ConnectionPtr conn_;
  std::string uuid_;
  Channel<int> authCh_;  // closed once authentication is decided
  // settled_ claims the right to decide; decided_ announces that authOk_ can be read.
  std::atomic<bool> settled_{false};
  std::atomic<bool> authOk_{false};
  std::atomic<bool> decided_{false};
  // Guards assoc_, order_ and boundLogged_, which must change together.
  std::mutex mu_;
  std::unordered_map<uint32_t, Entry> assoc_;
  std::list<uint32_t> order_;  // most recently used first
  bool boundLogged_ = false;
};

}  // namespace

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Connection> conn,
                                  std::string uuid) {
  return std::make_shared<serverHandler>(std::move(option), std::move(conn), std::move(uuid));
}

}  // namespace vantorel::tuic::v4
