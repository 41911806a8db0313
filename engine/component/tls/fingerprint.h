#pragma once
// Browser ClientHello styles: the names configuration may use (`client-fingerprint` and the
// process-wide default), the "random" choice fixed per process, and the hello each style sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "component/tls/hello.h"

namespace vantorel::tls {

// Weights of the randomized style: the probability of each choice it makes.
struct Weights {
  double TLSVersMaxSetTLS13 = 1.0;         // always offer TLS 1.3
  double FirstKeyShareSetCurveP256 = 0.0;  // never lead with a P-256 share
  double CipherSuitesShuffle = 0.5;
  double ExtensionsShuffle = 0.5;
  double GREASE = 0.5;
  double ALPNHTTP2 = 0.7;
  double Padding = 0.5;
  double SecondKeyShare = 0.4;
  double ECPointFormats = 0.5;
  double SessionTicket = 0.6;
  double StatusRequest = 0.5;
  double SCT = 0.5;
  double CompressCertificate = 0.3;
  double PostQuantum = 0.3;
};

struct Fingerprint {
  std::string Client;
  std::string Version;
  std::optional<uint64_t> Seed;
  std::optional<tls::Weights> Weights;
  bool operator==(const Fingerprint& o) const { return Client == o.Client && Version == o.Version && Seed == o.Seed; }
};

// The fingerprint of a configured name: empty takes the process-wide default; "" and "none" are
// not found (the standard client applies); "random" is the per-process weighted choice.
std::optional<Fingerprint> GetFingerprint(std::string_view name);
// Sets the process-wide default name (global-client-fingerprint).
void SetGlobalFingerprint(std::string name);

// The hello a style sends; the default style for a client this table does not know.
HelloSpec SpecOf(const Fingerprint& fp);
// The engine's own hello, for connections without a fingerprint.
HelloSpec DefaultSpec();

namespace detail {
// The weighted pick behind "random", given a number in [0, 12).
std::string_view RandomPick(int r);
}  // namespace detail

}  // namespace vantorel::tls
