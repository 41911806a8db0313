// Request heads as a client of the local HTTP proxy sends them: the whole connection handler runs
// over the input, so head reading, request parsing, target parsing and the Basic credentials are
// all reached. The tunnel takes each connection and closes it at once, which the proxy must answer
// as a failed upstream. The first input byte picks whether the proxy has a user table.
#include <cstdint>
#include <memory>
#include <span>

#include "input_conn.h"
#include "listener/auth/auth.h"
#include "listener/http/http.h"

using namespace vantorel;

namespace {

class ClosingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto tunnel = std::make_shared<ClosingTunnel>();
  static const auto users = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
  static const auto none = auth::NewAuthStore(nullptr);
  auto store = (data[0] & 1) ? users : none;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(stream, ex);
    co_await listener::http::HandleConn(conn, tunnel, store, {});
  });
  return 0;
}
