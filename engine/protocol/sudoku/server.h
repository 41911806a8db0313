#pragma once
// The Sudoku server: the handshake (table probe, replay check, session keys), then the session
// message makes the connection one TCP stream, a datagram session or a multiplexed session. A
// connection whose handshake looks like probing goes, byte for byte as received, to the fallback
// address when one is set, so the port answers like the service behind it.

#include <memory>
#include <string>

#include "constant/listener.h"
#include "frame/options.h"
#include "inbound/addition.h"
#include "protocol/sudoku/config.h"
#include "protocol/sudoku/options.h"

namespace vantorel::sudoku::server {

inline constexpr const char* kDefaultInName = "DEFAULT-SUDOKU";

struct Settings {
  std::string Listen;
  sudoku::ProtocolConfig Conf;
  std::string Fallback;
  frame::MuxOptionRecord MuxOption;
};

// The settings of a listener entry (tables built, defaults applied).
Result<Settings> SettingsOf(const SudokuOption& o, const std::string& listen);

// Starts the server (nothing stays open when it fails).
Result<constant::MultiAddrListenerPtr> New(const Settings& s, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions);

// The named listener of kind `sudoku` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<SudokuOption> option);

}  // namespace vantorel::sudoku::server
