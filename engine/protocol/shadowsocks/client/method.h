#pragma once
// The method set of the Shadowsocks client: the names users configure, how each makes its keys
// from the password, and the three ways the outbound uses a method (a stream whose request header
// leaves now, one whose header leaves with the first write, and datagrams to the server).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"
#include "transport/socks5/socks5.h"

namespace vantorel::shadowsocks::client {

const Error& ErrUnknownMethod();    // "unknown method"
const Error& ErrMissingPassword();  // "missing password"

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

class Method {
 public:
  virtual ~Method() = default;
  virtual const std::string& Name() const = 0;
  // The method has no integrity protection (stream family and "none").
  virtual bool Unprotected() const { return false; }
  // Sends the request header for `destination` now and returns the wrapped stream.
  virtual Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, const socks5::Addr& destination) const;
  // Sends nothing now; the header leaves with the first write.
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr conn, const socks5::Addr& destination) const = 0;
  // Datagrams through `pc` to `server`: each carries its destination, each read reports its
  // source. Datagrams that are not from the server or do not open are dropped.
  virtual net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, const NetAddr& server) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// The method called `name` (exact, lower case) with keys from `password`; `now` is the clock of
// the methods that send timestamps. Fails with "unknown method: NAME", "missing password",
// the key errors of the 2022 family, or "method not built yet: NAME".
// The keyed AEAD maker of an AEAD method name (exact, lower case); "unknown method" for others.
Result<shadowaead::CipherPtr> AeadCipherOf(std::string_view name, std::string_view password);

Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password, TimeFunc now);

}  // namespace vantorel::shadowsocks::client
