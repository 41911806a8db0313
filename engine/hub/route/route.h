#pragma once
// The REST and WebSocket control server: up to three servers (plain TCP, TLS, unix socket), each
// re-created whenever a configuration is applied.

#include <string>
#include <vector>

#include "listener/listener.h"

namespace vantorel::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

// The server's settings, handed over by value at every re-creation.
struct Config {
  std::string Addr;      // "host:port" of the plain server; empty: none
  std::string TLSAddr;   // of the HTTPS server; empty: none
  std::string UnixAddr;  // unix socket path (relative to home); empty: none
  std::string PipeAddr;  // carried through; nothing listens on it here
  std::string Secret;    // bearer secret; empty: no authentication (loopback only)
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;  // mounted only when it begins with "/"
  bool IsDebug = false;
  route::Cors Cors;
  // The listeners the configuration routes read and change (none: those routes answer 503).
  listener::Manager* Listeners = nullptr;
};

// Closes the running servers and starts one for every non-empty address. Returns at once;
// failures are logged. Calls are serialised: a later call's servers never race an earlier one's.
void ReCreateServer(Config cfg);

// The external dashboard directory (resolved); empty: no /ui routes. Read when a router is built.
void SetUIPath(std::string path);
std::string UIPath();

// Local addresses of the running servers ("" when none runs): for tools and tests.
struct Addresses {
  std::string Plain;
  std::string TLS;
  std::string Unix;
};
Addresses ListeningAddresses();
// Waits until every re-creation asked for so far has opened (or failed to open) its listeners.
void WaitStarted();

}  // namespace vantorel::route
