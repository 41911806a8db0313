#pragma once
// The Sudoku server's records: the `sudoku` listener entry and its HTTP mask keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::sudoku::server {

struct SudokuHTTPMaskOption {
  bool Disable = false;
  std::string Mode, PathRoot;
};
VANTOREL_RECORD(SudokuHTTPMaskOption, (Disable, R"(inbound:"disable,omitempty")")(Mode, R"(inbound:"mode,omitempty")")(
                                          PathRoot, R"(inbound:"path-root,omitempty")"))

struct SudokuOption : frame::BaseOption, frame::InboundOption<SudokuOption> {
  std::string Key, AEADMethod;
  std::optional<int64_t> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int64_t> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode, PathRoot, Fallback;
  std::optional<SudokuHTTPMaskOption> HTTPMask;
  frame::MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(
    SudokuOption, (frame::BaseOption),
    (Key, R"(inbound:"key")")(AEADMethod, R"(inbound:"aead-method,omitempty")")(PaddingMin,
                                                                                R"(inbound:"padding-min,omitempty")")(
        PaddingMax, R"(inbound:"padding-max,omitempty")")(TableType, R"(inbound:"table-type,omitempty")")(
        HandshakeTimeoutSecond,
        R"(inbound:"handshake-timeout,omitempty")")(EnablePureDownlink, R"(inbound:"enable-pure-downlink,omitempty")")(
        CustomTable, R"(inbound:"custom-table,omitempty")")(CustomTables, R"(inbound:"custom-tables,omitempty")")(
        DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty")")(HTTPMaskMode,
                                                                     R"(inbound:"http-mask-mode,omitempty")")(
        PathRoot, R"(inbound:"path-root,omitempty")")(Fallback, R"(inbound:"fallback,omitempty")")(
        HTTPMask, R"(inbound:"httpmask,omitempty")")(MuxOption, R"(inbound:"mux-option,omitempty")"))

}  // namespace vantorel::sudoku::server
