#include "component/tls/fingerprint.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "common/atomic/value.h"
#include "common/log/log.h"
#include "component/tls/constants.h"

namespace vantorel::tls {

namespace {

using E = HelloExtension;

E ext(ExtKind k) { return E{.kind = k}; }
E list(ExtKind k, std::vector<uint16_t> v) { return E{.kind = k, .u16s = std::move(v)}; }
E protos(ExtKind k, std::vector<std::string> p, uint16_t type = 0) {
  return E{.kind = k, .type = type, .protos = std::move(p)};
}
E grease(uint16_t slot, Bytes data = {}) { return E{.kind = ExtKind::GREASE, .type = slot, .raw = std::move(data)}; }
E pointFormats() { return E{.kind = ExtKind::ECPointFormats, .raw = {1, 0}}; }
E pskModes() { return E{.kind = ExtKind::PSKModes, .raw = {1, 1}}; }

const std::vector<uint16_t> kChromeSuites = {kGreaseSuite, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9,       0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

struct ChromeOpts {
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;
  uint16_t alps = 0;  // 0: none
  bool compress = true;
  bool ech = false;
  bool shuffle = false;
  bool padding = true;
  bool psk = false;  // resumes with tickets
  std::vector<uint16_t> suites = kChromeSuites;
};

HelloSpec chrome(const ChromeOpts& o) {
  HelloSpec s;
  s.cipherSuites = o.suites;
  s.shuffle = o.shuffle;
  s.extensions = {
      grease(kGreaseExt1),
      ext(ExtKind::ServerName),
      ext(ExtKind::ExtendedMasterSecret),
      ext(ExtKind::RenegotiationInfo),
      list(ExtKind::SupportedGroups, o.groups),
      pointFormats(),
      ext(ExtKind::SessionTicket),
      protos(ExtKind::ALPN, {"h2", "http/1.1"}),
      ext(ExtKind::StatusRequest),
      list(ExtKind::SignatureAlgorithms, kChromeSchemes),
      ext(ExtKind::SCT),
      list(ExtKind::KeyShare, o.shares),
      pskModes(),
      list(ExtKind::SupportedVersions, {kGreaseVersion, kVersionTLS13, kVersionTLS12}),
  };
  if (o.compress) s.extensions.push_back(list(ExtKind::CompressCertificate, {2}));
  if (o.alps) s.extensions.push_back(protos(ExtKind::ALPS, {"h2"}, o.alps));
  if (o.ech) s.extensions.push_back(ext(ExtKind::ECHGrease));
  s.extensions.push_back(grease(kGreaseExt2, {0}));
  if (o.padding) s.extensions.push_back(ext(ExtKind::Padding));
  if (o.psk) s.extensions.push_back(ext(ExtKind::PreSharedKey));
  return s;
}

HelloSpec firefox() {
  HelloSpec s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      ext(ExtKind::ServerName),
      ext(ExtKind::ExtendedMasterSecret),
      ext(ExtKind::RenegotiationInfo),
      list(ExtKind::SupportedGroups, {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, kFFDHE2048, kFFDHE3072}),
      pointFormats(),
      ext(ExtKind::SessionTicket),
      protos(ExtKind::ALPN, {"h2", "http/1.1"}),
      ext(ExtKind::StatusRequest),
      list(ExtKind::DelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}),
      list(ExtKind::KeyShare, {kX25519, kSecp256r1}),
      list(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12}),
      list(ExtKind::SignatureAlgorithms,
           {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
      pskModes(),
      E{.kind = ExtKind::RecordSizeLimit, .value = 0x4001},
      ext(ExtKind::ECHGrease),
  };
  return s;
}

HelloSpec safari(bool compress) {
  HelloSpec s;
  s.cipherSuites = {kGreaseSuite, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                    0xc009,       0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {
      grease(kGreaseExt1),
      ext(ExtKind::ServerName),
      ext(ExtKind::ExtendedMasterSecret),
      ext(ExtKind::RenegotiationInfo),
      list(ExtKind::SupportedGroups, {kGreaseGroup, kX25519, kSecp256r1, kSecp384r1, kSecp521r1}),
      pointFormats(),
      protos(ExtKind::ALPN, {"h2", "http/1.1"}),
      ext(ExtKind::StatusRequest),
      list(ExtKind::SignatureAlgorithms,
           {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
      ext(ExtKind::SCT),
      list(ExtKind::KeyShare, {kGreaseGroup, kX25519}),
      pskModes(),
      list(ExtKind::SupportedVersions, {kGreaseVersion, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10}),
  };
  if (compress) s.extensions.push_back(list(ExtKind::CompressCertificate, {1}));
  s.extensions.push_back(grease(kGreaseExt2, {0}));
  s.extensions.push_back(ext(ExtKind::Padding));
  return s;
}

HelloSpec android() {
  HelloSpec s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                    0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      ext(ExtKind::ServerName),
      ext(ExtKind::ExtendedMasterSecret),
      ext(ExtKind::RenegotiationInfo),
      list(ExtKind::SupportedGroups, {kX25519, kSecp256r1, kSecp384r1}),
      pointFormats(),
      ext(ExtKind::SessionTicket),
      protos(ExtKind::ALPN, {"h2", "http/1.1"}),
      ext(ExtKind::StatusRequest),
      list(ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
      list(ExtKind::KeyShare, {kX25519}),
      pskModes(),
      list(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12}),
      ext(ExtKind::Padding),
  };
  return s;
}

// A hello drawn from the seed: real browser parts in varying amounts and orders.
HelloSpec randomized(uint64_t seed, const Weights& w) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  auto flip = [&](double p) { return u(rng) < p; };
  bool useGrease = flip(w.GREASE);
  HelloSpec s;
  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x002f};
  if (flip(w.CipherSuitesShuffle)) {
    std::shuffle(tls13.begin(), tls13.end(), rng);
    std::shuffle(tls12.begin(), tls12.end(), rng);
  }
  // The TLS 1.2 suites kept must still serve a server with an ECDSA certificate: four of the
  // seven RSA ones alone would not.
  size_t keep = 4 + rng() % 7;
  auto ecdsa = [](uint16_t c) { return c == 0xc02b || c == 0xc02c || c == 0xcca9; };
  if (std::none_of(tls12.begin(), tls12.begin() + keep, ecdsa))
    std::iter_swap(tls12.begin() + keep - 1, std::find_if(tls12.begin() + keep, tls12.end(), ecdsa));
  tls12.resize(keep);
  if (useGrease) s.cipherSuites.push_back(kGreaseSuite);
  s.cipherSuites.insert(s.cipherSuites.end(), tls13.begin(), tls13.end());
  s.cipherSuites.insert(s.cipherSuites.end(), tls12.begin(), tls12.end());

  std::vector<uint16_t> groups, shares;
  if (useGrease) groups.push_back(kGreaseGroup), shares.push_back(kGreaseGroup);
  bool pq = flip(w.PostQuantum);
  if (pq) groups.push_back(kX25519MLKEM768), shares.push_back(kX25519MLKEM768);
  bool p256First = flip(w.FirstKeyShareSetCurveP256);
  if (p256First) {
    groups.insert(groups.end(), {kSecp256r1, kX25519, kSecp384r1});
    shares.push_back(kSecp256r1);
  } else {
    groups.insert(groups.end(), {kX25519, kSecp256r1, kSecp384r1});
    shares.push_back(kX25519);
    if (flip(w.SecondKeyShare)) shares.push_back(kSecp256r1);
  }
  std::vector<uint16_t> versions;
  if (useGrease) versions.push_back(kGreaseVersion);
  if (flip(w.TLSVersMaxSetTLS13)) versions.push_back(kVersionTLS13);
  versions.push_back(kVersionTLS12);

  if (useGrease) s.extensions.push_back(grease(kGreaseExt1));
  s.extensions.push_back(ext(ExtKind::ServerName));
  s.extensions.push_back(ext(ExtKind::ExtendedMasterSecret));
  s.extensions.push_back(ext(ExtKind::RenegotiationInfo));
  s.extensions.push_back(list(ExtKind::SupportedGroups, groups));
  if (flip(w.ECPointFormats)) s.extensions.push_back(pointFormats());
  if (flip(w.SessionTicket)) s.extensions.push_back(ext(ExtKind::SessionTicket));
  s.extensions.push_back(protos(ExtKind::ALPN, flip(w.ALPNHTTP2) ? std::vector<std::string>{"h2", "http/1.1"}
                                                                 : std::vector<std::string>{"http/1.1"}));
  if (flip(w.StatusRequest)) s.extensions.push_back(ext(ExtKind::StatusRequest));
  s.extensions.push_back(list(ExtKind::SignatureAlgorithms, kChromeSchemes));
  if (flip(w.SCT)) s.extensions.push_back(ext(ExtKind::SCT));
  s.extensions.push_back(list(ExtKind::KeyShare, shares));
  s.extensions.push_back(pskModes());
  s.extensions.push_back(list(ExtKind::SupportedVersions, versions));
  if (flip(w.CompressCertificate)) s.extensions.push_back(list(ExtKind::CompressCertificate, {2}));
  if (flip(w.ExtensionsShuffle)) {
    // The first GREASE extension stays in front.
    std::shuffle(s.extensions.begin() + (useGrease ? 1 : 0), s.extensions.end(), rng);
  }
  if (useGrease) s.extensions.push_back(grease(kGreaseExt2, {0}));
  if (flip(w.Padding)) s.extensions.push_back(ext(ExtKind::Padding));
  return s;
}

struct Table {
  std::map<std::string, Fingerprint, std::less<>> byName;
  Table() {
    Weights w;
    w.TLSVersMaxSetTLS13 = 1.0;
    w.FirstKeyShareSetCurveP256 = 0.0;
    std::random_device rd;
    uint64_t seed = uint64_t(rd()) << 32 | rd();
    byName = {
        {"chrome", {"Chrome", "133", {}, {}}},
        {"firefox", {"Firefox", "120", {}, {}}},
        {"safari", {"Safari", "16.0", {}, {}}},
        {"ios", {"iOS", "14", {}, {}}},
        {"android", {"Android", "11", {}, {}}},
        {"edge", {"Edge", "85", {}, {}}},
        {"360", {"360Browser", "7.5", {}, {}}},
        {"qq", {"QQBrowser", "11.1", {}, {}}},
        {"chrome120", {"Chrome", "120", {}, {}}},
        {"firefox120", {"Firefox", "120", {}, {}}},
        {"safari16", {"Safari", "16.0", {}, {}}},
        {"chrome_psk", {"Chrome", "100_PSK", {}, {}}},
        {"chrome_psk_shuffle", {"Chrome", "106", {}, {}}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", {}, {}}},
        {"chrome_pq", {"Chrome", "115_PQ", {}, {}}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}, {}}},
        {"randomized", {"Randomized", "0", seed, w}},
    };
  }
};

const Table& table() {
  static const Table t;
  return t;
}

atomic::TypedValue<std::string>& globalName() {
  static atomic::TypedValue<std::string> v;
  return v;
}

std::optional<Fingerprint> initialRandom() {
  static std::once_flag once;
  static std::optional<Fingerprint> fp;
  std::call_once(once, [] {
    std::random_device rd;
    std::string name(detail::RandomPick(int(rd() % 12)));
    log::Debugln("initial random HelloID:%s", name);
    auto it = table().byName.find(name);
    if (it == table().byName.end()) {
      log::Warnln("error in initial random HelloID:%s", name);
      fp = Fingerprint{};
    } else {
      fp = it->second;
    }
  });
  return fp;
}

}  // namespace

std::string_view detail::RandomPick(int r) {
  if (r < 6) return "chrome";
  if (r < 9) return "safari";
  if (r < 11) return "ios";
  return "firefox";
}

void SetGlobalFingerprint(std::string name) { globalName().Store(std::move(name)); }

std::optional<Fingerprint> GetFingerprint(std::string_view name) {
  std::string n(name);
  if (n.empty()) n = globalName().Load();
  if (n.empty() || n == "none") return std::nullopt;
  if (n == "random") {
    auto fp = initialRandom();
    log::Debugln("use initial random HelloID:%s", fp ? fp->Client : std::string());
    return fp;
  }
  auto it = table().byName.find(n);
  if (it == table().byName.end()) {
    log::Warnln("wrong clientFingerprint:%s", n);
    return std::nullopt;
  }
  log::Debugln("use specified fingerprint:%s", it->second.Client);
  return it->second;
}

HelloSpec SpecOf(const Fingerprint& fp) {
  const std::string& c = fp.Client;
  const std::string& v = fp.Version;
  if (c == "Chrome") {
    std::vector<uint16_t> g = {kGreaseGroup, kX25519, kSecp256r1, kSecp384r1};
    std::vector<uint16_t> k = {kGreaseGroup, kX25519};
    if (v == "133") {
      g.insert(g.begin() + 1, kX25519MLKEM768);
      k.insert(k.begin() + 1, kX25519MLKEM768);
      return chrome({.groups = g, .shares = k, .alps = kExtALPS, .ech = true, .shuffle = true});
    }
    if (v == "120") return chrome({.groups = g, .shares = k, .alps = kExtALPSOld, .ech = true, .shuffle = true});
    bool psk = v.ends_with("_PSK");
    if (v == "115_PQ" || v == "115_PQ_PSK") {
      g.insert(g.begin() + 1, kX25519Kyber768Draft00);
      k.insert(k.begin() + 1, kX25519Kyber768Draft00);
      return chrome({.groups = g, .shares = k, .alps = kExtALPSOld, .shuffle = true, .psk = psk});
    }
    if (v == "114_PSK") return chrome({.groups = g, .shares = k, .alps = kExtALPSOld, .shuffle = true, .psk = true});
    if (v == "106") return chrome({.groups = g, .shares = k, .alps = kExtALPSOld, .shuffle = true});
    return chrome({.groups = g, .shares = k, .alps = kExtALPSOld, .psk = psk});  // 100_PSK and older
  }
  if (c == "Edge" || c == "360Browser" || c == "QQBrowser") {
    // Chromium builds of their time: fixed order, padding; QQ with application settings.
    std::vector<uint16_t> g = {kGreaseGroup, kX25519, kSecp256r1, kSecp384r1};
    std::vector<uint16_t> k = {kGreaseGroup, kX25519};
    if (c == "QQBrowser") return chrome({.groups = g, .shares = k, .alps = kExtALPSOld});
    return chrome({.groups = g, .shares = k, .compress = c == "Edge"});
  }
  if (c == "Firefox") return firefox();
  if (c == "Safari") return safari(true);
  if (c == "iOS") return safari(false);
  if (c == "Android") return android();
  if (c == "Randomized" && fp.Seed) return randomized(*fp.Seed, fp.Weights.value_or(Weights{}));
  return DefaultSpec();
}

HelloSpec DefaultSpec() {
  HelloSpec s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  s.extensions = {
      ext(ExtKind::ServerName),
      ext(ExtKind::ExtendedMasterSecret),
      ext(ExtKind::RenegotiationInfo),
      list(ExtKind::SupportedGroups, {kX25519, kSecp256r1, kSecp384r1}),
      pointFormats(),
      protos(ExtKind::ALPN, {}),
      list(ExtKind::SignatureAlgorithms,
           {0x0804, 0x0403, 0x0807, 0x0805, 0x0503, 0x0806, 0x0603, 0x0401, 0x0501, 0x0601}),
      list(ExtKind::KeyShare, {kX25519}),
      pskModes(),
      list(ExtKind::SupportedVersions, {kVersionTLS13, kVersionTLS12}),
      ext(ExtKind::Cookie),
      ext(ExtKind::QUICTransportParameters),
  };
  return s;
}

}  // namespace vantorel::tls
