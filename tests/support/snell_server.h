#pragma once
// A Snell server for the tests on the protocol's server helpers, on loopback: every version, the
// reusable-stream command, UDP. TCP requests are echoed; the host "refuse.test" gets the error
// reply (code 7, "bad"); the host "once.test" gets its first piece echoed and the end of the
// answer right after it (a server that answers before the client ended), the rest of the request
// being read and dropped; a UDP packet comes back from the address it named.

#include <memory>
#include <string>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/snell/snell.h"

namespace vantorel::snelltest {

class Server {
 public:
  Server(asio::any_io_executor ex, std::string psk, int version)
      : psk_(std::move(psk)), version_(version), acc_(ex, {asio::ip::address_v4::loopback(), 0}) {
    // The detached coroutines use this object's members, so the object must outlive them.
    asio::co_spawn(ex, accept(), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }
  // Closing the acceptor ends the accept loop through its error result. Connections already being
  // served run on.
  void Stop() {
    boost::system::error_code ec;
    acc_.close(ec);
  }
  int accepted = 0, requests = 0;
  std::string lastError;

 private:
  Task<> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUseTuple);
      if (ec) co_return;
      ++accepted;
      s.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(acc_.get_executor(), serve(net::TcpConn::New(std::move(s))), asio::detached);
    }
  }

  Task<> serve(net::ConnPtr raw) {
    std::vector<std::byte> psk(reinterpret_cast<const std::byte*>(psk_.data()),
                               reinterpret_cast<const std::byte*>(psk_.data()) + psk_.size());
    auto s = snell::ServerStreamConn(raw, psk, version_);
    for (;;) {
      auto r = co_await request(*s);
      if (!r) {
        // A client that closes between requests gives EOF, which is a normal end and leaves
        // lastError as it was.
        if (!r.error().Is(net::ErrEOF())) lastError = r.error().Message();
        break;
      }
      if (!*r) break;  // not reusable
    }
    (void)raw->Close();
  }

  // One request; true when the stream may carry another.
  Task<Result<bool>> request(snell::Snell& s) {
    std::byte h[3];
    if (auto r = co_await socks5::ReadFull(s, h); !r) co_return Fail(r.error());
    ++requests;
    uint8_t cmd = uint8_t(h[1]);
    std::vector<std::byte> id(static_cast<size_t>(uint8_t(h[2])));
    if (auto r = co_await socks5::ReadFull(s, id); !r) co_return Fail(r.error());
    std::byte ok[1] = {std::byte{0}};
    if (cmd == snell::kCommandUDP) {
      if (auto w = co_await s.Write(ok); !w) co_return Fail(w.error());
      std::vector<std::byte> b(snell::kMaxPacket + 1);
      for (;;) {
        auto n = co_await s.Read(b);
        if (!n) co_return Fail(n.error());
        auto req = snell::ParseUDPRequest(std::span(b).first(*n));
        if (!req) co_return Fail(req.error());
        NetAddr from = NetAddr::Udp(
            AddrPort{req->ip.IsValid() ? req->ip : IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1}), req->port});
        auto w = co_await snell::WritePacketResponse(s, from, req->payload);
        if (!w) co_return Fail(w.error());
      }
    }
    std::byte hl[1];
    if (auto r = co_await socks5::ReadFull(s, hl); !r) co_return Fail(r.error());
    std::string host(uint8_t(hl[0]), '\0');
    if (auto r = co_await socks5::ReadFull(s, std::as_writable_bytes(std::span(host))); !r) co_return Fail(r.error());
    std::byte port[2];
    if (auto r = co_await socks5::ReadFull(s, port); !r) co_return Fail(r.error());
    if (host == "refuse.test") {
      std::byte bad[] = {std::byte{2}, std::byte{7}, std::byte{3}, std::byte{'b'}, std::byte{'a'}, std::byte{'d'}};
      (void)co_await s.Write(bad);
      co_return false;
    }
    // The reply leads the first answer.
    bool replied = false, ended = false;
    std::vector<std::byte> b(16384);
    for (;;) {
      auto n = co_await s.Read(std::span(b).subspan(1));
      if (!n) {
        if (!n.error().Is(shadowsocks::shadowaead::ErrZeroChunk())) co_return Fail(n.error());
        // The client ended this request: end ours, and a reusable stream goes on.
        if (!replied) (void)co_await s.Write(ok);
        if (!ended) {
          if (auto w = co_await s.Write({}); !w) co_return Fail(w.error());
        }
        co_return cmd == snell::kCommandConnectV2;
      }
      if (ended) continue;
      size_t off = replied ? 1 : 0;
      replied = true;
      if (auto w = co_await s.Write(std::span(b).subspan(off, *n + 1 - off)); !w) co_return Fail(w.error());
      if (host == "once.test") {
        ended = true;
        if (auto w = co_await s.Write({}); !w) co_return Fail(w.error());
      }
    }
  }

  std::string psk_;
  int version_;
  asio::ip::tcp::acceptor acc_;
};

}  // namespace vantorel::snelltest
