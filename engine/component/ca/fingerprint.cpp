/*
 * Turns a hexadecimal SHA-256 pin into a callable that checks a peer's chain. The text is decoded
 * and its length checked once, up front, so a malformed pin fails at configuration rather than
 * during a handshake. The callable hashes the DER of the chain's certificates from the leaf
 * upwards and stops at the first match. A match on the leaf ends the check, while a match further
 * up goes through VerifyChain with that certificate as sole anchor.
 */
#include "component/ca/fingerprint.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

namespace vantorel::ca {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Joins two digits into one byte: "ab" gives 10 << 4 | 11 = 171. The loop leaves an unpaired last
// character for the check after it.
Result<std::string> decodeHex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Fail(Errorf("invalid byte: U+%04X %s", unsigned((unsigned char)bad), "'" + std::string(1, bad) + "'"));
    }
    out.push_back(char(hi << 4 | lo));
  }
  if (s.size() % 2 != 0) {
    // A bad character is reported ahead of the odd length: "abz" names z, while "abc" gets the
    // length error.
    if (hexValue(s.back()) < 0) {
      char bad = s.back();
      return Fail(Errorf("invalid byte: U+%04X %s", unsigned((unsigned char)bad), "'" + std::string(1, bad) + "'"));
    }
    return Fail(Error::New("odd length hex string"));
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string CalculateFingerprint(std::string_view der) {
  static constexpr char kHex[] = "0123456789abcdef";
  Digest d = sha256(der);
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<void> VerifyChain(X509_STORE* store, X509* leaf, const std::vector<X509Ptr>& intermediates,
                         const std::string& serverName, std::optional<std::chrono::system_clock::time_point> t) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The push takes no reference, so the caller's vector must keep the certificates alive until
  // verification ends; sk_X509_free below releases just the stack.
  for (const auto& c : intermediates) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Result<void> out;
  if (!ctx || X509_STORE_CTX_init(ctx, store, leaf, untrusted) != 1) {
    out = Fail(Error::New("x509: cannot start verification"));
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Lets the chain end at a store certificate that is not self-signed, such as a pinned
    // intermediate.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    // Without a time, OpenSSL checks validity periods against the system clock.
    if (t) X509_STORE_CTX_set_time(ctx, 0, std::chrono::system_clock::to_time_t(*t));
    if (!serverName.empty()) {
      boost::system::error_code ec;
      (void)boost::asio::ip::make_address(serverName, ec);
      // An IP literal has to match an address entry of the certificate, so it can't go through the
      // host name check.
      if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
      }
    }
    if (X509_verify_cert(ctx) != 1) {
      out = Fail(Errorf("x509: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx))));
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return out;
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeFunc clock) {
  static constexpr std::string_view kBrowserNames[] = {"qq",     "360",    "ios",     "edge",    "chrome",
                                                       "random", "safari", "android", "firefox", "randomized"};
  if (std::find(std::begin(kBrowserNames), std::end(kBrowserNames), fingerprint) != std::end(kBrowserNames)) {
    return Fail(Error::New(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
        "`client-fingerprint`"));
  }
  std::string text(fingerprint);
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  auto pin = decodeHex(trimSpace(text));
  if (!pin) return Fail(Errorf("fingerprint string decode error: %w", pin.error()));
  // 32 bytes, so 64 digits once colons and outer whitespace are gone; a 40-digit SHA-1 pin decodes
  // to 20 bytes and is refused.
  if (pin->size() != SHA256_DIGEST_LENGTH) {
    return Fail(Error::New("fingerprint string length error,need sha256 fingerprint"));
  }
  Digest want{};
  std::copy(pin->begin(), pin->end(), want.begin());

  return FingerprintVerifier([want, clock = std::move(clock)](const std::vector<X509Ptr>& chain,
                                                              const std::string& serverName) -> Result<void> {
    static const Error& mismatch = *new Error(Error::New("certificate fingerprints do not match"));
    for (size_t i = 0; i < chain.size(); ++i) {
      if (sha256(CertificateDER(chain[i].get())) != want) continue;
      // A pinned leaf skips the name, expiry and issuer checks.
      if (i == 0) return {};
      std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
      X509_STORE_add_cert(store.get(), chain[i].get());
      // Certificates after the leaf up to and including the match: for i = 2, chain[1] and
      // chain[2]. Later ones are left out.
      std::vector<X509Ptr> intermediates(chain.begin() + 1, chain.begin() + long(i) + 1);
      std::optional<std::chrono::system_clock::time_point> now;
      if (clock) now = clock();
      return VerifyChain(store.get(), chain[0].get(), intermediates, serverName, now);
    }
    return Fail(mismatch);
  });
}

}  // namespace vantorel::ca
