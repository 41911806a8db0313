// The MASQUE outbound's construction: keys, local prefixes, carriers and defaults. Tunnels run in
// the end-to-end tests against the test service.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "protocol/masque/outbound.h"

namespace vantorel::outbound::masque_test {
namespace {

// The encoded length macro counts the terminating NUL, so the string is cut at it afterwards: 3
// bytes need a buffer of 5 and leave 4 characters.
std::string b64(const unsigned char* p, int n) {
  std::string out(sodium_base64_ENCODED_LEN(size_t(n), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, size_t(n), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string privateOf(EVP_PKEY* k) {
  // A null pointer makes OpenSSL allocate the output, which the caller must then free.
  unsigned char* p = nullptr;
  int n = i2d_PrivateKey(k, &p);
  auto s = b64(p, n);
  // Wipes the DER before freeing it, as it holds the private key.
  OPENSSL_clear_free(p, size_t(n));
  return s;
}
std::string publicOf(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  int n = i2d_PUBKEY(k, &p);
  auto s = b64(p, n);
  OPENSSL_free(p);
  return s;
}

// The two P-256 keys make a valid configuration. The Ed25519 and RSA keys are well-formed public
// keys of the wrong type, for the ECDSA check.
struct Keys {
  std::shared_ptr<EVP_PKEY> client{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::shared_ptr<EVP_PKEY> server{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::shared_ptr<EVP_PKEY> ed{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  std::shared_ptr<EVP_PKEY> rsa{EVP_RSA_gen(2048), EVP_PKEY_free};
};
// Generated once on first use. The tests depend on getting the same keys each time, since the leak
// check encodes the client key again and compares it with the error text.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Builds an outbound from a valid base configuration with the case's YAML laid over it, going
// through the proxy decoder so that option names and types are exercised too.
Result<std::shared_ptr<Masque>> build(const std::string& yaml) {
  auto v = structure::FromYAML("{name: mq, type: masque, server: 127.0.0.1, port: 443, ip: 10.1.2.3, private-key: " +
                               privateOf(keys().client.get()) + ", public-key: " + publicOf(keys().server.get()) + "}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  // Later values replace the base ones, so a case names only what it changes: "ip: ''" removes the
  // base address, and an empty string keeps the whole base.
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  MasqueOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewMasque(opt);
}

TEST(MasqueOutbound, ConstructionErrors) {
  struct Case {
    std::string yaml;
    std::string err;  // a prefix
  };
  const Case cases[] = {
      {"private-key: 'not base64!'", "failed to decode private key: illegal base64 data at input byte"},
      {"private-key: ''", "failed to parse private key: "},
      {"private-key: " + publicOf(keys().client.get()), "failed to parse private key: "},
      {"public-key: '%%%'", "failed to decode public key: illegal base64 data at input byte"},
      {"public-key: AAAA", "failed to parse public key: "},
      {"public-key: " + publicOf(keys().ed.get()), "failed to assert public key as ECDSA"},
      {"public-key: " + publicOf(keys().rsa.get()), "failed to assert public key as ECDSA"},
      {"ip: ''", "missing local address"},
      {"ip: 10.1.2", "ip address parse error: "},
      {"ipv6: 'zz::1'", "ipv6 address parse error: "},
      // The name-server parser's errors, unchanged.
      {"dns: ['10.0.0.1', 'ftp://10.0.0.1'], remote-dns-resolve: true", "DNS NameServer[1] unsupport scheme: ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto m = build(c.yaml);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with(c.err)) << m.error().Message();
    // The key never shows in an error.
    EXPECT_EQ(m.error().Message().find(privateOf(keys().client.get()).substr(0, 24)), std::string::npos);
  }
}

TEST(MasqueOutbound, PrefixesCarriersAndDefaults) {
  struct Case {
    std::string yaml;
    std::vector<std::string> prefixes;
    bool h2;
    uint32_t mtu;
  };
  const Case cases[] = {
      {"", {"10.1.2.3/32"}, false, 1280},
      {"ip: 10.1.2.3/24, ipv6: '2001:db8::2', mtu: 1400", {"10.1.2.3/24", "2001:db8::2/128"}, false, 1400},
      {"ip: '', ipv6: '2001:db8::2/64', network: h2", {"2001:db8::2/64"}, true, 1280},
      {"network: H2", {"10.1.2.3/32"}, false, 1280},
      {"network: h3", {"10.1.2.3/32"}, false, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto m = build(c.yaml);
    ASSERT_TRUE(m) << m.error().Message();
    auto& o = **m;
    auto pf = o.Option().Prefixes();
    ASSERT_TRUE(pf);
    std::vector<std::string> got;
    for (auto& p : *pf) got.push_back(p.String());
    EXPECT_EQ(got, c.prefixes);
    EXPECT_EQ(o.UsesH2(), c.h2);
    EXPECT_EQ(o.TlsConfig()->Base.NextProtos, std::vector<std::string>{c.h2 ? "h2" : "h3"});
    EXPECT_EQ(o.StackDevice()->MTU(), c.mtu);
    EXPECT_EQ(o.Type(), constant::AdapterType::Masque);
    EXPECT_TRUE(o.IsL3Protocol({}));
    EXPECT_EQ(o.QuicConfig()->InitialPacketSize, 1242);
    EXPECT_TRUE(o.QuicConfig()->EnableDatagrams);
    EXPECT_EQ(o.QuicConfig()->KeepAlivePeriod, std::chrono::seconds(30));
    (void)o.Close();
  }
  // The public service's names when none are given.
  auto m = build("");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->TlsConfig()->Base.ServerName, kMasqueDefaultSNI);
  EXPECT_TRUE((*m)->TlsConfig()->Base.VerifyConnection);  // the key pin
  auto skip = build("skip-cert-verify: true, sni: masque.test");
  ASSERT_TRUE(skip);
  EXPECT_EQ((*skip)->TlsConfig()->Base.ServerName, "masque.test");
  EXPECT_FALSE((*skip)->TlsConfig()->Base.VerifyConnection);
  // remote-dns-resolve without servers: no resolver of its own.
  auto nodns = build("remote-dns-resolve: true");
  ASSERT_TRUE(nodns);
  EXPECT_FALSE((*nodns)->HasResolver());
  auto dns = build(
      "remote-dns-resolve: true, dns: [10.88.0.1, 'tls://10.88.0.1', 'https://dns.test/dns-query', "
      "'quic://10.88.0.1#skip-cert-verify=true']");
  ASSERT_TRUE(dns);
  EXPECT_TRUE((*dns)->HasResolver());
  (void)(*dns)->Close();
}

}  // namespace
}  // namespace vantorel::outbound::masque_test
