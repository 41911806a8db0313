#pragma once
// The Sudoku outbound: each TCP connection is one Sudoku stream (or a stream of the shared
// multiplex session), each UDP flow one stream carrying datagrams. The HTTP mask's tunnel and
// legacy modes hand the connection to the mask layer, which is not part of this build yet.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/net/dial_mutex.h"
#include "protocol/sudoku/config.h"
#include "protocol/sudoku/httpmask/client.h"
#include "protocol/sudoku/multiplex.h"

namespace vantorel::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
};
VANTOREL_RECORD(
    SudokuHTTPMaskOptions,
    (Disable,
     R"(proxy:"disable,omitempty" json:"disable,omitempty")")(Mode, R"(proxy:"mode,omitempty" json:"mode,omitempty")")(
        TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(Host, R"(proxy:"host,omitempty" json:"host,omitempty")")(
        PathRoot, R"(proxy:"path-root,omitempty" json:"path-root,omitempty")")(
        Multiplex, R"(proxy:"multiplex,omitempty" json:"multiplex,omitempty")"))

struct SudokuOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskBlock;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
};
VANTOREL_RECORD_DERIVED(
    SudokuOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(Port,
                                                                                     R"(proxy:"port" json:"port")")(
        Key, R"(proxy:"key" json:"key")")(AEADMethod, R"(proxy:"aead-method,omitempty" json:"aead-method,omitempty")")(
        PaddingMin, R"(proxy:"padding-min,omitempty" json:"padding-min,omitempty")")(
        PaddingMax, R"(proxy:"padding-max,omitempty" json:"padding-max,omitempty")")(
        TableType, R"(proxy:"table-type,omitempty" json:"table-type,omitempty")")(
        EnablePureDownlink, R"(proxy:"enable-pure-downlink,omitempty" json:"enable-pure-downlink,omitempty")")(
        HTTPMask, R"(proxy:"http-mask,omitempty" json:"http-mask,omitempty")")(
        HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty" json:"http-mask-mode,omitempty")")(
        HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty" json:"http-mask-tls,omitempty")")(
        HTTPMaskHost, R"(proxy:"http-mask-host,omitempty" json:"http-mask-host,omitempty")")(
        PathRoot, R"(proxy:"path-root,omitempty" json:"path-root,omitempty")")(
        HTTPMaskMultiplex, R"(proxy:"http-mask-multiplex,omitempty" json:"http-mask-multiplex,omitempty")")(
        HTTPMaskBlock, R"(proxy:"httpmask,omitempty" json:"httpmask,omitempty")")(
        CustomTable, R"(proxy:"custom-table,omitempty" json:"custom-table,omitempty")")(
        CustomTables, R"(proxy:"custom-tables,omitempty" json:"custom-tables,omitempty")"))

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option, sudoku::ProtocolConfig conf);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const sudoku::ProtocolConfig& Config() const { return baseConf_; }

 private:
  Result<sudoku::ProtocolConfig> buildConfig(const constant::Metadata& m) const;
  Task<Result<net::ConnPtr>> dialAndHandshake(const Context& ctx, const sudoku::ProtocolConfig& cfg);
  Task<Result<net::ConnPtr>> dialMultiplex(const Context& ctx, const std::string& target);
  Task<Result<std::shared_ptr<sudoku::mux::Session>>> getOrCreateMux(const Context& ctx);
  void resetMux();
  Result<sudoku::httpmask::TunnelClientPtr> getOrCreateTunnelClient(const sudoku::ProtocolConfig& cfg);
  void resetTunnelClient();
  http::DialFunc dialFunc();
  Task<Result<net::ConnPtr>> dialTunnel(const Context& ctx, const sudoku::ProtocolConfig& cfg);

  SudokuOption option_;
  sudoku::ProtocolConfig baseConf_;
  std::mutex muxMu_;
  std::shared_ptr<sudoku::mux::Session> mux_;
  net::DialMutex muxDial_;  // one dial of a new session at a time
  std::mutex tunnelMu_;
  sudoku::httpmask::TunnelClientPtr tunnelClient_;  // pooled HTTP connections, multiplex "auto"
  std::string tunnelKey_;                           // server|tls|host it was made for
  // The lifetime of the tunnel sessions dialled so far: Close ends it (their loops stop instead
  // of retrying for a proxy that is gone) and starts a new one for later dials.
  Context tunnelScope_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace vantorel::outbound
