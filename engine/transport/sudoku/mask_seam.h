#pragma once
// Where the HTTP mask plugs into the handshake and the outbound. The mask itself is a layer of
// its own that is not part of this build yet: each entry point here says so.

#include "common/net/conn.h"
#include "transport/sudoku/config.h"

namespace vantorel::sudoku {

// "sudoku http mask (<what>): not built yet".
Error HTTPMaskNotBuilt(std::string_view what);

// True when the four bytes start an HTTP request the legacy mask would send.
bool LooksLikeHTTPRequestStart(std::span<const std::byte> b);

}  // namespace vantorel::sudoku
