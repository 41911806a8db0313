/*
 * Runs OpenVPN's reliable control messages over a packet link and presents them as a byte stream.
 * ControlChannel numbers outgoing messages, keeps them until acknowledged, and returns incoming
 * ones in order; ControlConn cuts writes into messages and joins payloads for reads.
 * Acknowledgements gather in a shared list that Send, SendAck and RetransmitPending drain. Each
 * class guards its state with its own mutex, released before any wait on the link. Resending
 * happens just when a caller invokes RetransmitPending.
 */
#include "protocol/openvpn/reliable.h"

#include <algorithm>

namespace vantorel::openvpn {

ControlChannel::ControlChannel(std::shared_ptr<PacketIO> io, const TLSCrypt* crypt, SessionID local, ClockFn clock)
    : io_(std::move(io)), crypt_(crypt), clock_(std::move(clock)), local_(local) {
  // The seconds go out in the packet, so the default is wall-clock time, not a steady clock.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

size_t ControlChannel::PendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

Task<Result<void>> ControlChannel::write(const Context& ctx, const ControlPacket& p) {
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    // Each transmission takes a new packet id, even a resend, since tls-crypt's replay check would
    // drop a repeated one. The message id inside stays the same.
    id = ++sendPacketID_;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  auto wire = p.Encode(crypt_, id, static_cast<uint32_t>(secs));
  if (!wire) co_return Fail(wire.error());
  auto io = io_;
  auto op = io->WritePacket(ctx, *wire);
  co_return co_await std::move(op);
}

Task<Result<uint32_t>> ControlChannel::Send(const Context& ctx, Opcode op, std::span<const uint8_t> payload) {
  if (!IsReliableOpcode(op)) co_return Fail(Errorf("opcode %s cannot carry a reliable message", String(op)));
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    p.Op = op;
    p.KeyID = keyID_;
    p.LocalSession = local_;
    p.AckIDs = std::move(ackPending_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    ackPending_.clear();
    p.AckRemoteSession = remote_;
    p.MessageID = sendMessage_++;
    p.Payload.assign(payload.begin(), payload.end());
    // Stored before the write, so an ack that arrives while the write is suspended finds it. If
    // the write fails, the message stays here for RetransmitPending, though its id has been used
    // up.
    pending_[p.MessageID] = p;
  }
  auto w = write(ctx, p);
  if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
  co_return p.MessageID;
}

Task<Result<void>> ControlChannel::SendAck(const Context& ctx) {
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    if (ackPending_.empty()) co_return Result<void>{};
    p.Op = Opcode::AckV1;
    p.KeyID = keyID_;
    p.LocalSession = local_;
    // At most 255 acknowledgements fit one packet; the rest travel with the next.
    size_t n = std::min<size_t>(ackPending_.size(), 255);
    p.AckIDs.assign(ackPending_.begin(), ackPending_.begin() + n);
    ackPending_.erase(ackPending_.begin(), ackPending_.begin() + n);
    p.AckRemoteSession = remote_;
  }
  auto w = write(ctx, p);
  co_return co_await std::move(w);
}

Task<Result<ControlPacket>> ControlChannel::Read(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // A message that came early is delivered once the gap before it closes. With 3 expected, 4
      // is stored; after 3 is returned, the next call finds 4 here without touching the link.
      auto it = recvPending_.find(recvMessage_);
      if (it != recvPending_.end()) {
        ControlPacket p = std::move(it->second);
        recvPending_.erase(it);
        recvMessage_++;
        co_return p;
      }
    }
    auto io = io_;
    auto rd = io->ReadPacket(ctx);
    auto raw = co_await std::move(rd);
    if (!raw) co_return Fail(raw.error());
    auto pk = DecodeControlPacket(crypt_, *raw);
    if (!pk) co_return Fail(pk.error());
    bool ackDue = false;
    {
      std::lock_guard lk(mu_);
      // The first session id that is not our own becomes the peer's and is echoed with later acks.
      if (remote_ == SessionID{} && pk->LocalSession != local_) remote_ = pk->LocalSession;
      for (uint32_t id : pk->AckIDs) pending_.erase(id);
      bool reliable = IsReliableOpcode(pk->Op);
      if (reliable && std::find(ackPending_.begin(), ackPending_.end(), pk->MessageID) == ackPending_.end()) {
        // Bounded: a peer that never lets us send cannot grow the list without limit.
        if (ackPending_.size() < 1024) ackPending_.push_back(pk->MessageID);
      }
      // A bare ack has done its work by clearing pending_, so reading goes on.
      if (!reliable) continue;
      // Another key id has message ids of its own (a server's soft reset starts key 1 at 0):
      // handed up as it comes, outside this key's order.
      if (pk->KeyID != keyID_) co_return std::move(*pk);
      // A repeat suggests our ack was lost, so it is acknowledged again but not delivered twice.
      if (pk->MessageID < recvMessage_) {
        ackDue = true;
      } else if (pk->MessageID > recvMessage_) {
        // Early messages are kept within a window, so a peer cannot fill memory.
        if (pk->MessageID - recvMessage_ <= 64) recvPending_.emplace(pk->MessageID, std::move(*pk));
        ackDue = true;
      } else {
        // Returned without sending an ack: its id waits in ackPending_ for the caller's next Send
        // or SendAck.
        recvMessage_++;
        co_return std::move(*pk);
      }
    }
    if (ackDue) {
      auto a = SendAck(ctx);
      if (auto r = co_await std::move(a); !r) co_return Fail(r.error());
    }
  }
}

Task<Result<void>> ControlChannel::RetransmitPending(const Context& ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : pending_) {
      // Copying lets the lock go before the writes, during which acks may erase entries. The acks
      // stored with the message are replaced by those due now.
      ControlPacket c = p;
      c.AckIDs = ackPending_;
      c.AckRemoteSession = remote_;
      copies.push_back(std::move(c));
    }
    ackPending_.clear();
  }
  for (auto& c : copies) {
    auto w = write(ctx, c);
    if (auto r = co_await std::move(w); !r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<size_t>> ControlConn::Read(const Context& ctx, std::span<uint8_t> b) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    // Leftovers go out before another message is read, which keeps the stream in order. This
    // relies on one reader at a time.
    if (!readBuf_.empty()) {
      size_t n = std::min(b.size(), readBuf_.size());
      std::copy_n(readBuf_.begin(), n, b.begin());
      readBuf_.erase(readBuf_.begin(), readBuf_.begin() + n);
      co_return n;
    }
  }
  for (;;) {
    auto rd = ch_.Read(ctx);
    auto p = co_await std::move(rd);
    if (!p) co_return Fail(p.error());
    // Acknowledge at once: the server waits for it before it sends more.
    auto a = ch_.SendAck(ctx);
    if (auto r = co_await std::move(a); !r) co_return Fail(r.error());
    // Resets and empty messages are acknowledged above but carry no stream bytes, so they are
    // passed over.
    if (p->Op != Opcode::ControlV1 || p->Payload.empty()) continue;
    size_t n = std::min(b.size(), p->Payload.size());
    std::copy_n(p->Payload.begin(), n, b.begin());
    std::lock_guard lk(mu_);
    // With a 100-byte buffer and a 1000-byte payload, 100 bytes are returned and 900 wait for the
    // next calls.
    readBuf_.insert(readBuf_.end(), p->Payload.begin() + n, p->Payload.end());
    co_return n;
  }
}

Task<Result<size_t>> ControlConn::Write(const Context& ctx, std::span<const uint8_t> b) {
  if (Closed()) co_return Fail(net::ErrClosed());
  // Returns once the parts are written, without waiting for acks. An empty span sends nothing and
  // returns 0. After an error, earlier parts may already have gone out, so repeating the whole
  // write would duplicate them.
  for (size_t off = 0; off < b.size(); off += kMaxControlPayload) {
    auto part = b.subspan(off, std::min(kMaxControlPayload, b.size() - off));
    auto s = ch_.Send(ctx, Opcode::ControlV1, part);
    if (auto r = co_await std::move(s); !r) co_return Fail(r.error());
  }
  co_return b.size();
}

Result<void> ControlConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    // Set before the link closes, so calls that start meanwhile are refused. A second Close
    // returns success without touching the link.
    closed_ = true;
  }
  return ch_.Link().Close();
}

bool ControlConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace vantorel::openvpn
