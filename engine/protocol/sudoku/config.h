#pragma once
// The configuration both peers work from, its checks, the table sets built from the key and the
// layout patterns, the record-key seed derived from the key, and the address form ("host:port" as
// a SOCKS5-style address) that the target message, multiplex opens and datagrams carry.

#include <string>
#include <vector>

#include "common/net/conn.h"
#include "protocol/sudoku/table.h"

namespace vantorel::sudoku {

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = true;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  // Tables when non-empty, else Table alone, else none.
  std::vector<TablePtr> TableList() const;
};

Result<void> Validate(const ProtocolConfig& c);
Result<void> ValidateClient(const ProtocolConfig& c);

Result<std::string> NormalizeTableType(std::string_view t);
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables);
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables);

// The seed text of the pre-shared record keys and the tables. `ambiguous` (when given) is set
// for a 32-byte hex key that decodes as a point: it is taken as a public key, not a private one.
std::string ClientAEADSeed(std::string_view key, bool* ambiguous = nullptr);
std::string ServerAEADSeed(std::string_view key);

// Trim and lower-case helpers shared by the classifiers.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string s);
bool IsLegacyHTTPMaskMode(std::string_view mode);
// Whether a server in `mode` takes a legacy request header off the front of a connection: in
// legacy mode, and in auto mode, which serves clients of every mask mode.
bool ServerTakesLegacyHTTPMask(std::string_view mode);
bool HTTPTunnelModeEnabled(std::string_view mode);
std::string NormalizeHTTPMaskMultiplex(std::string_view m);

const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrShortWrite();     // "short write"

Result<std::vector<std::byte>> EncodeAddress(std::string_view hostPort);
// Decodes one address from the front of b and advances it; a short input gives ErrEOF (nothing)
// or ErrUnexpectedEOF (part of one).
Result<std::string> DecodeAddress(std::span<const std::byte>& b);
Task<Result<std::string>> ReadAddress(net::Conn& c);

}  // namespace vantorel::sudoku
