#pragma once
// A stand-in for the account service the app signs in to: HTTPS on loopback with a demo user,
// tokens, QR login, plan usage, a subscription profile of region-named nodes, heartbeats and the
// version check, plus knobs that make chosen paths fail. Tests run it in-process (start/stop);
// the program vantorel-fake-account serves it for manual runs and scripts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fake_account/text_parse.h"

namespace vantorel::fake_account {

// A CA and a server certificate it signed for "localhost" and 127.0.0.1 (PEM texts).
struct Certificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

Certificates makeCertificates();
// Writes ca.pem, server.pem and server.key into dir (made when missing); throws on failure.
void writeCertificates(const Certificates& certs, const std::string& dir);
// Reads what writeCertificates wrote, or nothing when dir holds no server.pem/server.key. The CA
// part may be empty (a directory filled by someone else).
std::optional<Certificates> readCertificates(const std::string& dir);

// One request as it came (the journal is the test's view: nothing is masked).
struct JournalEntry {
  std::string method;
  std::string target;                          // path and query
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int status = 0;  // the answer's status; 0 when the connection was dropped
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free one
  Certificates certs;
  std::vector<uint16_t> ssPorts;  // ss-server ports the subscription's nodes point at
  // The nodes' names in port order; a node without one is named by its region and number.
  std::vector<std::string> nodeNames;
  std::string ssCipher = "aes-128-gcm";
  std::string ssPassword = "vantorel fake ss";
  int qrExpireSeconds = 300;
  std::string version = "1.0.0";  // the newest app version the version check offers
  bool forceUpdate = false;       // and whether it must be installed
  // The service's console lines (tokens and passwords masked); none: silent.
  std::function<void(const std::string&)> log;
};

class FakeAccountService {
 public:
  static constexpr const char* kDemoEmail = "demo@vantorel.test";
  static constexpr const char* kDemoPassword = "demo";

  explicit FakeAccountService(Options options);
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // Binds and serves on a thread of its own; throws when the port cannot be bound. Once only.
  void start();
  void stop();
  uint16_t port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"

  // Answers GET path with status 200, contentType and body from now on (a geo-IP answer, a relay
  // document), ahead of the service's own routes.
  void serveFile(const std::string& path, const std::string& contentType, const std::string& body);
  void setFault(const std::string& path, const Fault& fault);
  void clearFaults();
  // Confirms a QR device code for the user with this e-mail; false for an unknown code or user.
  bool confirmQr(const std::string& deviceCode, const std::string& email = kDemoEmail);
  // The last e-mail code sent to this address, or "".
  std::string emailCode(const std::string& email) const;
  // Every access token stops working; refresh tokens too when refreshToo (the user must sign in).
  void expireTokens(bool refreshToo = false);
  std::vector<JournalEntry> journal() const;
  void clearJournal();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::fake_account
