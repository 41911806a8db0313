#include "adapter/registry.h"
#include "protocol/sudoku/outbound.h"
#include "protocol/sudoku/server.h"

namespace vantorel::protocol::sudoku {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("sudoku", adapter::OutboundOf<outbound::SudokuOption>(&outbound::NewSudoku));
  r.Inbound("sudoku",
            adapter::InboundOf<vantorel::sudoku::server::SudokuOption>(&vantorel::sudoku::server::NewInbound));
}

}  // namespace vantorel::protocol::sudoku
