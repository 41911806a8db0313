#pragma once
// The server halves of the 2022 methods, as a legacy-table Cipher so the Shadowsocks server
// serves them like any other method. A stream reads the request salt, the fixed header (type,
// time within the window, length) and the variable header; the salt then passes the pool of
// salts seen lately, and the address and initial payload come out as the stream's first bytes.
// The first write answers with a fresh salt and the response header that echoes the request
// salt. Datagrams keep one session per client session id: a packet id window against replays,
// a server session id and packet counter of its own for the answers. One key (the server's
// pre-shared key); identity headers of several users are not served.

#include <memory>
#include <string_view>

#include "common/netip.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/shadowsocks/ss2022/framing.h"

namespace vantorel::shadowsocks::ss2022 {

// "unknown method: NAME" for names outside the table; the key errors of ParseKeys.
Result<core::CipherPtr> NewServerCipher(std::string_view method, std::string_view password, Clock now);

// The datagram sessions of one server socket. Thread-safe: one task reads, answers come from
// any thread.
class ServerSessions {
 public:
  // At most `maxSessions` at once; a session idle for `idle` seconds may be dropped.
  ServerSessions(const Method& m, Bytes key, Clock now, size_t maxSessions = 16384, int64_t idle = 300);
  // Opens a client datagram in place: its address and payload. `from` becomes the session's
  // client address. Fails for a datagram to drop (forged, stale, replayed, table full).
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt, const NetAddr& from);
  // Seals the address and payload in b (with PacketHeadroom in front and kPacketTailroom behind)
  // for the latest session of the client at `to`.
  Result<void> Seal(buf::Buffer& b, const NetAddr& to);
  size_t Headroom() const { return PacketHeadroom(m_, 0); }

 private:
  struct Session {
    std::byte serverSession[8];
    std::byte clientSession[8];
    uint64_t nextPacket = 0;
    ReplayWindow window;
    int64_t lastSeen = 0;
    std::string addr;
  };
  const Method& m_;
  Bytes key_;
  Clock now_;
  size_t max_;
  int64_t idle_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Session> byClient_;
  std::unordered_map<std::string, uint64_t> byAddr_;
};

}  // namespace vantorel::shadowsocks::ss2022
