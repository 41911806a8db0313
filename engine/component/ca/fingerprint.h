#pragma once
// Certificate pinning by SHA-256 fingerprint.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509_vfy.h>
#include "common/error.h"

#include "component/ca/x509.h"

namespace vantorel::ca {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

// Checks a peer's chain (leaf first) for the server name.
using FingerprintVerifier =
    std::function<Result<void>(const std::vector<X509Ptr>& chain, const std::string& serverName)>;

// A verifier for a pin written as hexadecimal, colons allowed. A pinned leaf is accepted as it is;
// a pinned issuer must anchor a valid chain for the server name at the clock's time (the system
// clock when there is none).
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeFunc clock);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::string_view der);

// Verifies leaf for serverName (a host name or IP literal; empty: no name check) against the
// store, with the untrusted certificates as intermediates, at time t. Errors read
// "x509: <reason>".
Result<void> VerifyChain(X509_STORE* store, X509* leaf, const std::vector<X509Ptr>& intermediates,
                         const std::string& serverName, std::optional<std::chrono::system_clock::time_point> t);

}  // namespace vantorel::ca
