#pragma once
// The VLESS server of a `vless` listener entry: the server frame (TLS, REALITY, the WebSocket and
// gRPC HTTP front, or XHTTP) or the VLESS encryption layer under the request, read field by field
// under the frame's header deadline (relayed data has none). A TCP request becomes a stream, a
// UDP request a packet connection, a multiplex request (command 3) a VMess multiplex session; all
// go to the shared handler with the user's name. The response header 00 00 leaves with the first
// bytes the server writes. A request that fails (unknown id, flow or command, bad address) closes
// the connection without a reply and without a log line.
//
// A user configured with the Vision flow may connect without any flow and is then served without
// Vision: clients rely on it, and the flow is only checked when the client names one.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "constant/listener.h"
#include "inbound/addition.h"
#include "protocol/vless/options.h"
#include "protocol/vless/vless.h"
#include "transport/mux/server.h"

namespace vantorel::vless::server {

inline constexpr const char* kDefaultInName = "DEFAULT-VLESS";

// One request as read from the stream.
struct Request {
  UserId id{};
  Addons addons;
  uint8_t command = 0;
  NetAddr destination;  // none for command 3
};
// Reads version, user id, addons, command and (but for command 3) the destination. Fails with
// "unknown version: N", the addons' decoding error or the address reader's; the command is not
// checked here.
Task<Result<Request>> ReadRequest(net::Conn& conn);

// The user tables and the request dispatch of a VLESS server.
class Service {
 public:
  // The handler must outlive the service and the connections it was given.
  explicit Service(mux::ServerHandler* handler) : handler_(handler) {}
  // Three lists of one length; replaces both tables. Ids are mapped as configured user ids are
  // (a UUID text, else the name-based UUID of the text); flows are kept per user name.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                   const std::vector<std::string>& flows);
  // Reads one request from conn and hands it to the handler; the header deadline of the
  // context's connection (frame/frame.h) is lifted once the request has been read. Errors:
  // "unknown UUID: <id>", "flow mismatch: expected <E or none>, but got <F>", "unknown flow:
  // <F>", "initialize vision: <cause>", "xtls-rprx-vision flow does not support UDP", "unknown
  // command: N" and those of ReadRequest; conn is the caller's to close. source is the caller's
  // until the task ends.
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, const NetAddr& source);

 private:
  mux::ServerHandler* handler_;
  std::map<UserId, std::string> userMap_;
  std::map<std::string, std::string> userFlow_;
};

// The client stream after the request: 00 00 goes out in front of the first bytes written (in the
// buffer's front room, or with the bytes in one pooled buffer); then the copy loop may step over it.
class ServerConn final : public net::Conn {
 public:
  explicit ServerConn(net::ConnPtr c) : conn_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return conn_->Read(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  Result<void> Close() override { return conn_->Close(); }
  Result<void> Abort() override { return conn_->Abort(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return responseWritten_; }
  bool NeedAdditionalReadDeadline() const override { return true; }
  size_t FrontHeadroom() const override { return (responseWritten_ ? 0 : 2) + conn_->FrontHeadroom(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  net::ConnPtr conn_;
  // Written by one task at a time (the download direction of the copy, or the mux writer).
  bool responseWritten_ = false;
};

// Starts the server (nothing stays open when it fails).
Result<constant::MultiAddrListenerPtr> New(const VlessServer& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions);

// The named listener of kind `vless` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<VlessOption> option);

}  // namespace vantorel::vless::server
