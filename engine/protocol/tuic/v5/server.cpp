#include "protocol/tuic/v5/server.h"

#include <sodium.h>

#include <atomic>
#include <mutex>

#include "common/cache/lru.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/waiters.h"
#include "constant/tunnel.h"
#include "protocol/tuic/v5/packet.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::v5 {

// The text is "tuic-", the UUID, "-" and the association id, so packets of association 7 share one
// key ending in "-7", and other associations get their own.
net::CustomAddr SourceAddr(const utils::UUID& uuid, uint16_t assocId, const NetAddr& remote) {
  return net::NewCustomAddr("tuic", fmt::format("tuic-{}-{}", utils::UUIDString(uuid), assocId), remote);
}

namespace {

// State of one association. The flag has its own shared_ptr because the reply sessions hold it too
// and may live on after this entry has left the map.
struct serverUDPInput {
  std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
  deFragger defrag;
};

// One proxied UDP packet; WriteBack answers through the association's reply session.
class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  serverUDPPacket(std::shared_ptr<quicStreamPacketConn> session, Packet packet, net::CustomAddr source, NetAddr in)
      : session_(std::move(session)), packet_(std::move(packet)), source_(std::move(source)), in_(std::move(in)) {}

  std::span<const std::byte> Data() const override { return packet_.DATA.Bytes(); }
  // Data() points into this buffer, so its span must not be used after this call.
  void Drop() override { packet_.DATA.Release(); }
  // The text of the source (the flow key) names the connection and the association.
  NetAddr LocalAddr() const override {
    NetAddr a;
    a.network = source_.Network();
    a.host = source_.String();
    return a;
  }
  // The local address of the QUIC connection, as handlePacket passes it in.
  NetAddr InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    return session_->WriteTo(b, from);
  }

 private:
  std::shared_ptr<quicStreamPacketConn> session_;
  Packet packet_;
  net::CustomAddr source_;
  NetAddr in_;
};

class serverHandler final : public ServerHandler, public std::enable_shared_from_this<serverHandler> {
 public:
  serverHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Connection> conn, utils::UUID uuid)
      : option_(std::move(option)),
        quicConn_(std::move(conn)),
        uuid_(uuid),
        udpInputMap_(cache::WithSize(kMaxAssociations),
                     cache::WithEvict([this](const uint16_t&, const std::shared_ptr<serverUDPInput>& in) {
                       // Dissociated inputs are marked first; any other leaving one was pushed out.
                       if (!in->writeClosed->exchange(true) && !logged_.exchange(true))
                         log::Warnln("[TUIC] %s: more than %d UDP associations, the oldest dropped",
                                     quicConn_->RemoteAddr().String(), int(kMaxAssociations));
                     })) {}

  // False also while nothing is decided yet; waitAuth tells the two cases apart by waiting.
  bool AuthOk() const override { return authOk_.load(); }
  Task<Result<void>> HandleMessage(buf::Buffer datagram) override;
  Task<Result<void>> HandleStream(std::shared_ptr<net::BufferedConn> conn) override;
  void HandleTimeout() override;
  Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedConn> reader) override;

 private:
  // Decides the authentication once; false when it was decided before.
  bool decide(bool ok, const std::array<uint8_t, 16>& uuid, uint64_t failCode, std::string_view failReason);
  // Waits until the authentication is decided; its result.
  Task<bool> waitAuth();
  Task<Result<void>> handleAuthenticate(const CommandHead& head, net::BufferedConn& r);
  Task<Result<void>> handlePacket(Packet p, UdpRelayMode mode);

  std::shared_ptr<const ServerOption> option_;
  std::shared_ptr<quic::Connection> quicConn_;
  utils::UUID uuid_;
  // Guards decided_ and authUUID_. authOk_ is atomic so that AuthOk can read it without the lock.
  std::mutex authMu_;
  bool decided_ = false;
  net::Waiters authWaiters_;
  std::atomic<bool> authOk_{false};
  std::string authUUID_;  // set once under authMu_ before decided_
  std::atomic<bool> logged_{false};
  // Declared last and so destroyed first, while the members that its eviction callback uses still
  // exist.
  cache::LruCache<uint16_t, std::shared_ptr<serverUDPInput>> udpInputMap_;
};

bool serverHandler::decide(bool ok, const std::array<uint8_t, 16>& uuid, uint64_t failCode,
                           std::string_view failReason) {
  // The first caller wins: the timeout and an Authenticate may arrive together, and the lock with
  // decided_ makes the later one a no-op. Waiters see the result, the user and the flag as one
  // change, since they read decided_ under the same lock.
  std::lock_guard lk(authMu_);
  if (decided_) return false;
  if (!ok) (void)quicConn_->CloseWithError(failCode, failReason);
  utils::UUID u;
  std::memcpy(u.data, uuid.data(), 16);
  authUUID_ = utils::UUIDString(u);
  authOk_.store(ok);
  decided_ = true;
  authWaiters_.NotifyAll();
  return true;
}

Task<bool> serverHandler::waitAuth() {
  // The loop tests decided_ again after each wake. Wait is given the lock because decide needs it
  // to change the flag. Once decided, later calls return at once.
  std::unique_lock lk(authMu_);
  while (!decided_) co_await authWaiters_.Wait(lk);
  co_return authOk_.load();
}

// Does nothing when the authentication was decided in time.
void serverHandler::HandleTimeout() { (void)decide(false, {}, kCloseCodeAuthTimeout, kAuthTimeoutReason); }

Task<Result<void>> serverHandler::handleAuthenticate(const CommandHead& head, net::BufferedConn& r) {
  auto a = co_await ReadAuthenticateWithHead(head, r);
  // Returning here decides nothing: the waiting coroutines go on waiting for another Authenticate
  // or the timeout.
  if (!a) co_return Fail(a.error());
  bool ok = false;
  // An unknown UUID leaves ok false and ends in the same close code and reason as a wrong token.
  if (auto it = option_->Users.find(a->UUID); it != option_->Users.end()) {
    auto token = GenToken(*quicConn_, a->UUID, it->second);
    if (!token) co_return Fail(token.error());
    // sodium_memcmp takes the same time wherever the tokens differ, so timing does not show how
    // many bytes matched.
    ok = sodium_memcmp(token->data(), a->TOKEN.data(), token->size()) == 0;
    sodium_memzero(token->data(), token->size());
  }
  (void)decide(ok, ok ? a->UUID : std::array<uint8_t, 16>{}, kCloseCodeAuthFailed, kAuthFailedReason);
  // A refused client is no error here; decide has already closed the connection and woken the
  // waiters.
  co_return Result<void>{};
}

Task<Result<void>> serverHandler::HandleStream(std::shared_ptr<net::BufferedConn> conn) {
  auto self = shared_from_this();
  // The request is read before the wait, so a client may send it without knowing whether its
  // authentication has arrived.
  auto c = co_await ReadConnect(*conn);
  if (!c) co_return Fail(c.error());
  if (!co_await waitAuth()) co_return conn->Close();
  std::string user;
  {
    std::lock_guard lk(authMu_);
    user = authUUID_;
  }
  auto dst = c->ADDR.SocksAddr();
  Additions adds{WithInUser(std::move(user))};
  // The copy in this coroutine's frame keeps the callable alive until the awaited call ends.
  auto fn = option_->HandleTcpFn;
  auto r = co_await fn(conn, dst, std::move(adds));
  if (!r) (void)conn->Close();
  co_return r;
}

Task<Result<void>> serverHandler::HandleMessage(buf::Buffer datagram) {
  auto self = shared_from_this();
  Cursor c(datagram.Bytes());
  auto head = ReadCommandHead(c);
  if (!head) co_return Fail(head.error());
  // Other commands in a datagram, such as Heartbeat, are accepted and ignored.
  if (head->TYPE != uint8_t(CommandType::Packet)) co_return Result<void>{};
  auto p = ReadPacketWithHead(*head, c);
  if (!p) co_return Fail(p.error());
  co_return co_await handlePacket(std::move(*p), UdpRelayMode::Native);
}

Task<Result<void>> serverHandler::HandleUniStream(std::shared_ptr<net::BufferedConn> reader) {
  auto self = shared_from_this();
  auto head = co_await ReadCommandHead(*reader);
  if (!head) co_return Fail(head.error());
  switch (CommandType(head->TYPE)) {
    case CommandType::Authenticate: co_return co_await handleAuthenticate(*head, *reader);
    case CommandType::Packet: {
      auto p = co_await ReadPacketWithHead(*head, *reader);
      if (!p) co_return Fail(p.error());
      co_return co_await handlePacket(std::move(*p), UdpRelayMode::QUIC);
    }
    case CommandType::Dissociate: {
      auto d = co_await ReadDissociateWithHead(*head, *reader);
      if (!d) co_return Fail(d.error());
      auto [in, found] = udpInputMap_.Get(d->ASSOC_ID);
      if (found) {
        // Marked before the delete, so that the eviction callback does not take this for an
        // association pushed out by the limit. Sessions sharing the flag see it as well.
        in->writeClosed->store(true);
        udpInputMap_.Delete(d->ASSOC_ID);
      }
      co_return Result<void>{};
    }
    // Heartbeat, Connect and unknown type bytes end here without an error.
    default: co_return Result<void>{};
  }
}

Task<Result<void>> serverHandler::handlePacket(Packet p, UdpRelayMode mode) {
  // The wait comes before the map is touched, so a connection that fails authentication creates no
  // associations.
  if (!co_await waitAuth()) co_return Result<void>{};  // dropped
  auto [in, found] = udpInputMap_.GetOrStore(p.ASSOC_ID, [] { return std::make_shared<serverUDPInput>(); });
  // `in` shares ownership, so it stays valid even if a Dissociate has removed it from the map
  // meanwhile; the flag then drops the packet.
  if (in->writeClosed->load()) co_return Result<void>{};
  auto whole = in->defrag.Feed(std::move(p));
  // Fragments are still missing, or this one was dropped; neither is an error.
  if (!whole) co_return Result<void>{};
  quicStreamPacketConn::Options o;
  o.connId = whole->ASSOC_ID;
  o.quicConn = quicConn_;
  // Replies use the mode in which the packet that completed this one arrived.
  o.udpRelayMode = mode;
  o.maxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
  o.writeClosed = in->writeClosed;
  auto session = std::make_shared<quicStreamPacketConn>(std::move(o));
  // The destination and source are taken from `whole` before the next statement moves it into the
  // packet object.
  auto dst = whole->ADDR.SocksAddr();
  auto source = SourceAddr(uuid_, whole->ASSOC_ID, quicConn_->RemoteAddr());
  auto packet = std::make_shared<serverUDPPacket>(std::move(session), std::move(*whole), std::move(source),
                                                  quicConn_->LocalAddr());
  std::string user;
  {
    std::lock_guard lk(authMu_);
    user = authUUID_;
  }
  Additions adds{WithInUser(std::move(user))};
  auto fn = option_->HandleUdpFn;
  co_return co_await fn(dst, std::move(packet), std::move(adds));
}

}  // namespace

// uuid goes into the flow keys of this connection's UDP packets; the user passed to the callbacks
// is the authenticated UUID instead.
ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Connection> conn,
                                  utils::UUID uuid) {
  return std::make_shared<serverHandler>(std::move(option), std::move(conn), uuid);
}

}  // namespace vantorel::tuic::v5
