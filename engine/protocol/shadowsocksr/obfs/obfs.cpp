/*
 * Maps an obfs name to a shared object that wraps connections, together with its overhead figure.
 * PickObfs copies the settings into the object, and StreamConn later passes them to the matching
 * connection constructor. State that belongs to one connection stays in the wrapper, so one object
 * can serve many connections.
 */
#include "protocol/shadowsocksr/obfs/obfs.h"

#include <cstring>

#include "common/net/waiters.h"

namespace vantorel::ssr::obfs {

// These are declared here and not in obfs.h, so a signature changed at only one end shows up as a
// link error.
net::ConnPtr NewHTTPConn(net::ConnPtr c, const Base& b, bool post);
net::ConnPtr NewRandomHeadConn(net::ConnPtr c, const Base& b);
net::ConnPtr NewTLS12TicketConn(net::ConnPtr c, const Base& b, std::shared_ptr<const Bytes> clientID);

namespace {

class PlainObfs final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

class HTTPObfs final : public Obfs {
 public:
  HTTPObfs(Base b, bool post) : b_(std::move(b)), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return NewHTTPConn(std::move(c), b_, post_); }

 private:
  Base b_;
  bool post_;
};

class RandomHeadObfs final : public Obfs {
 public:
  explicit RandomHeadObfs(Base b) : b_(std::move(b)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return NewRandomHeadConn(std::move(c), b_); }

 private:
  Base b_;
};

class TLS12TicketObfs final : public Obfs {
 public:
  explicit TLS12TicketObfs(Base b) : b_(std::move(b)) {
    // The 32 random bytes are drawn once per object, and every connection it makes shares them
    // through the const pointer.
    auto id = std::make_shared<Bytes>(32);
    b_.Rand->Bytes(*id);
    clientID_ = std::move(id);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return NewTLS12TicketConn(std::move(c), b_, clientID_); }

 private:
  Base b_;
  std::shared_ptr<const Bytes> clientID_;
};

}  // namespace

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  if (name == "plain") return Picked{std::make_shared<PlainObfs>(), 0};
  if (name == "http_simple") return Picked{std::make_shared<HTTPObfs>(base, false), 0};
  if (name == "http_post") return Picked{std::make_shared<HTTPObfs>(base, true), 0};
  if (name == "random_head") return Picked{std::make_shared<RandomHeadObfs>(base), 0};
  // Both names build the same object, and only they report a nonzero overhead.
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth") {
    return Picked{std::make_shared<TLS12TicketObfs>(base), 5};
  }
  return Fail(Errorf("Obfs %s not supported", name));
}

}  // namespace vantorel::ssr::obfs
