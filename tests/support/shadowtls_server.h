#pragma once
// A test-side ShadowTLS server (versions 1 to 3) made from the protocol notes, over blocking
// sockets: it relays a client's handshake to a real TLS server (the handshake server, e.g.
// `openssl s_server`) and, once the client has proved the password, relays the client's data to
// the data server. A client that does not prove it stays with the handshake server. The MACs
// are computed here with OpenSSL's one-shot HMAC over everything absorbed so far, apart from the
// client's running MACs; the open details follow the choices of protocol/shadowsocks/shadowtls/wire.h.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sockets.h"

namespace vantorel::testing {

class ShadowTLSServer {
 public:
  ShadowTLSServer(int version, std::string password, uint16_t handshakePort, uint16_t dataPort)
      : s_(std::make_shared<State>(version, std::move(password), handshakePort, dataPort)),
        server_([s = s_](int c) { serve(*s, c); }) {}
  uint16_t Port() const { return server_.Port(); }
  // Connections switched to the data server, and connections left with the handshake server.
  int Authenticated() const { return s_->authed.load(); }
  int Hijacked() const { return s_->hijacked.load(); }

 private:
  using Bytes = std::vector<uint8_t>;
  struct State {
    State(int v, std::string pw, uint16_t h, uint16_t d)
        : version(v), password(std::move(pw)), handshakePort(h), dataPort(d) {}
    int version;
    std::string password;
    uint16_t handshakePort, dataPort;
    std::atomic<int> authed{0}, hijacked{0};
  };

  static Bytes hmac(const std::string& key, const Bytes& in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), in.data(), in.size(), out, &n);
    return Bytes(out, out + n);
  }
  static bool sendAll(int fd, const Bytes& b) {
    return listener::testutil::SendAll(fd, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static Bytes header(uint8_t type, size_t n) { return {type, 3, 3, uint8_t(n >> 8), uint8_t(n)}; }

  // Bytes read from one socket, cut into whole records.
  struct Records {
    int fd;
    Bytes buf;
    bool eof = false;
    // Reads what is there (after poll said readable).
    void fill() {
      uint8_t b[16384];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0)
        eof = true;
      else
        buf.insert(buf.end(), b, b + n);
    }
    std::optional<Bytes> next() {
      if (buf.size() < 5) return std::nullopt;
      size_t n = 5 + ((size_t(buf[3]) << 8) | buf[4]);
      if (buf.size() < n) return std::nullopt;
      Bytes r(buf.begin(), buf.begin() + long(n));
      buf.erase(buf.begin(), buf.begin() + long(n));
      return r;
    }
  };

  // Copies both ways until either side ends.
  static void pipe(int a, int b, Bytes pendingToB = {}) {
    if (!pendingToB.empty() && !sendAll(b, pendingToB)) return;
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      uint8_t buf[16384];
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || !sendAll(p[1 - i].fd, Bytes(buf, buf + n))) return;
      }
    }
  }

  static void serve(State& s, int c) {
    int hs = listener::testutil::Dial(s.handshakePort);
    if (hs < 0) return;
    if (s.version == 3)
      serveV3(s, c, hs);
    else
      serveV12(s, c, hs);
    ::close(hs);
  }

  // Versions 1 and 2: relay records until the switch.
  static void serveV12(State& s, int c, int hs) {
    Records fromC{c}, fromH{hs};
    Bytes sent;  // all the client got from the handshake server (version 2's challenge)
    bool serverCCS = false;
    int appRecords = 0;
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {hs, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      if (p[1].revents) {
        fromH.fill();
        while (auto r = fromH.next()) {
          if (!sendAll(c, *r)) return;
          sent.insert(sent.end(), r->begin(), r->end());
          if (s.version == 1 && serverCCS) {
            // The record after the server's ChangeCipherSpec is its Finished: the handshake is over.
            int d = listener::testutil::Dial(s.dataPort);
            if (d < 0) return;
            ++s.authed;
            pipe(c, d, fromC.buf);
            ::close(d);
            return;
          }
          if ((*r)[0] == 20) serverCCS = true;
        }
        if (fromH.eof) return;
      }
      if (p[0].revents) {
        fromC.fill();
        while (auto r = fromC.next()) {
          if (s.version == 2 && (*r)[0] == 23 && appRecords++ < 3 && r->size() >= 5 + 8) {
            Bytes want = hmac(s.password, sent);
            if (std::memcmp(want.data(), r->data() + 5, 8) == 0) {
              int d = listener::testutil::Dial(s.dataPort);
              if (d < 0) return;
              ++s.authed;
              dataV2(c, d, Bytes(r->begin() + 13, r->end()), fromC);
              ::close(d);
              return;
            }
          }
          if (!sendAll(hs, *r)) return;
        }
        if (fromC.eof) return;
      }
    }
  }

  static void dataV2(int c, int d, Bytes first, Records& fromC) {
    if (!sendAll(d, first)) return;
    for (;;) {
      while (auto r = fromC.next()) {
        if ((*r)[0] != 23 || !sendAll(d, Bytes(r->begin() + 5, r->end()))) return;
      }
      if (fromC.eof) return;
      pollfd p[2] = {{c, POLLIN, 0}, {d, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      if (p[0].revents) fromC.fill();
      if (p[1].revents) {
        uint8_t buf[16384];
        ssize_t n = ::read(d, buf, sizeof buf);
        if (n <= 0) return;
        Bytes out = header(23, size_t(n));
        out.insert(out.end(), buf, buf + n);
        if (!sendAll(c, out)) return;
      }
    }
  }

  static void serveV3(State& s, int c, int hs) {
    Records fromC{c}, fromH{hs};
    std::optional<Bytes> hello;
    while (!hello) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      fromC.fill();
      if (fromC.eof) return;
      hello = fromC.next();
    }
    // The session-ID tag: HMAC over the hello message with its last 4 session-ID bytes zero.
    bool tagged = false;
    if (hello->size() >= 5 + 71 && (*hello)[5] == 1 && (*hello)[5 + 38] == 32) {
      Bytes m(hello->begin() + 5, hello->end());
      Bytes tag(m.begin() + 67, m.begin() + 71);
      std::fill(m.begin() + 67, m.begin() + 71, 0);
      tagged = std::memcmp(hmac(s.password, m).data(), tag.data(), 4) == 0;
    }
    if (!tagged) {
      ++s.hijacked;
      Bytes rest = *hello;
      rest.insert(rest.end(), fromC.buf.begin(), fromC.buf.end());
      pipe(c, hs, rest);
      return;
    }
    if (!sendAll(hs, *hello)) return;
    Bytes random, srIn, key;
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {hs, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      if (p[1].revents) {
        fromH.fill();
        while (auto r = fromH.next()) {
          if ((*r)[0] == 22 && random.empty() && r->size() >= 5 + 38 && (*r)[5] == 2) {
            random.assign(r->begin() + 11, r->begin() + 43);
            srIn = random;
            Bytes k(s.password.begin(), s.password.end());
            k.insert(k.end(), random.begin(), random.end());
            key.resize(32);
            SHA256(k.data(), k.size(), key.data());
          } else if ((*r)[0] == 23 && !random.empty()) {
            Bytes f(r->begin() + 5, r->end());
            for (size_t i = 0; i < f.size(); ++i) f[i] ^= key[i % 32];
            srIn.insert(srIn.end(), f.begin(), f.end());
            Bytes tag = hmac(s.password, srIn);
            Bytes out = header(23, f.size() + 4);
            out.insert(out.end(), tag.begin(), tag.begin() + 4);
            out.insert(out.end(), f.begin(), f.end());
            *r = std::move(out);
          }
          if (!sendAll(c, *r)) return;
        }
        if (fromH.eof) return;
      }
      if (p[0].revents) {
        fromC.fill();
        while (auto r = fromC.next()) {
          if ((*r)[0] == 23 && !random.empty() && r->size() >= 9) {
            Bytes hc = random;
            hc.push_back('C');
            Bytes data(r->begin() + 9, r->end());
            Bytes in = hc;
            in.insert(in.end(), data.begin(), data.end());
            if (std::memcmp(hmac(s.password, in).data(), r->data() + 5, 4) == 0) {
              int d = listener::testutil::Dial(s.dataPort);
              if (d < 0) return;
              ++s.authed;
              in.insert(in.end(), r->begin() + 5, r->begin() + 9);
              dataV3(s, c, d, data, std::move(in), random, fromC);
              ::close(d);
              return;
            }
          }
          if (!sendAll(hs, *r)) return;
        }
        if (fromC.eof) return;
      }
    }
  }

  // The data phase: the client's frames checked with H_C, the data server's bytes framed with H_S.
  // The MAC inputs grow with the connection: fine for test sizes.
  static void dataV3(State& s, int c, int d, const Bytes& first, Bytes hcIn, const Bytes& random, Records& fromC) {
    if (!sendAll(d, first)) return;
    Bytes hsIn = random;
    hsIn.push_back('S');
    // Running states for long transfers: the inputs are absorbed once into contexts copied for each tag.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    auto newCtx = [&](const Bytes& seed) {
      EVP_MAC_CTX* x = EVP_MAC_CTX_new(mac);
      char dg[] = "SHA1";
      OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, dg, 0), OSSL_PARAM_construct_end()};
      EVP_MAC_init(x, reinterpret_cast<const unsigned char*>(s.password.data()), s.password.size(), ps);
      EVP_MAC_update(x, seed.data(), seed.size());
      return x;
    };
    auto tagOf = [](EVP_MAC_CTX* x, const uint8_t* p, size_t n) {
      EVP_MAC_CTX* y = EVP_MAC_CTX_dup(x);
      EVP_MAC_update(y, p, n);
      unsigned char out[20];
      size_t len = 0;
      EVP_MAC_final(y, out, &len, sizeof out);
      EVP_MAC_CTX_free(y);
      return Bytes(out, out + 4);
    };
    EVP_MAC_CTX* hc = newCtx(hcIn);
    EVP_MAC_CTX* hsx = newCtx(hsIn);
    for (bool ok = true; ok;) {
      while (auto r = fromC.next()) {
        if ((*r)[0] != 23 || r->size() < 9 ||
            tagOf(hc, r->data() + 9, r->size() - 9) != Bytes(r->begin() + 5, r->begin() + 9)) {
          Bytes alert = {0x15, 3, 3, 0, 2, 2, 20};
          sendAll(c, alert);
          ok = false;
          break;
        }
        EVP_MAC_update(hc, r->data() + 9, r->size() - 9);
        EVP_MAC_update(hc, r->data() + 5, 4);
        if (!sendAll(d, Bytes(r->begin() + 9, r->end()))) ok = false;
      }
      if (!ok || fromC.eof) break;
      pollfd p[2] = {{c, POLLIN, 0}, {d, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) break;
      if (p[0].revents) fromC.fill();
      if (p[1].revents) {
        uint8_t buf[16380];
        ssize_t n = ::read(d, buf, sizeof buf);
        if (n <= 0) break;
        Bytes tag = tagOf(hsx, buf, size_t(n));
        EVP_MAC_update(hsx, buf, size_t(n));
        EVP_MAC_update(hsx, tag.data(), 4);
        Bytes out = header(23, size_t(n) + 4);
        out.insert(out.end(), tag.begin(), tag.end());
        out.insert(out.end(), buf, buf + n);
        if (!sendAll(c, out)) break;
      }
    }
    EVP_MAC_CTX_free(hc);
    EVP_MAC_CTX_free(hsx);
    EVP_MAC_free(mac);
  }

  std::shared_ptr<State> s_;
  listener::testutil::Server server_;
};

}  // namespace vantorel::testing
