// The VMess service's reading of a request: authentication, header parse and the dispatch behind
// it, for one fixed user with an alterId (so both the AEAD scan and the legacy table run), on a
// fixed clock. The first byte picks the form: 0 sends the input as is; 1 and 2 seal the next
// `data[1]` bytes as an AEAD or legacy plain header, so parsing reaches past the authentication;
// the rest of the input follows as the body. Any input must end the connection, never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/runtime.h"
#include "input_conn.h"
#include "protocol/vmess/server.h"
#include "protocol/vmess/user.h"

using namespace vantorel;
using namespace vantorel::vmess;

namespace {

constexpr int64_t kNow = 1'800'000'000;
const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Reads whatever it is handed to its end.
class Drain final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context, net::ConnPtr c, NetAddr, NetAddr) override {
    std::byte b[2048];
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (*r == 0 || *r > sizeof b) __builtin_trap();
      if (i == 0) (void)co_await c->Write(std::span(b, 1));
    }
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr pc, NetAddr, NetAddr) override {
    for (int i = 0; i < 100000; ++i) {
      auto p = co_await pc->WaitReadFrom();
      if (!p) break;
    }
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int form = data[0] % 3;
  size_t n = std::min<size_t>(data[1], size - 2);
  std::span<const std::byte> plain(reinterpret_cast<const std::byte*>(data + 2), n);
  std::vector<std::byte> in;
  auto cmdKey = CmdKey(UserId(kUser));
  if (form == 1) {
    std::byte rnd[4] = {}, nonce[8] = {};
    in = SealAeadHeader(cmdKey, plain, AuthId(cmdKey, kNow, rnd), nonce);
  } else if (form == 2) {
    in = SealLegacyHeader(cmdKey, AlterKey(UserId(kUser)), plain, kNow);
  }
  auto rest = form == 0 ? std::span(data, size) : std::span(data + 2 + n, size - 2 - n);
  for (auto b : rest) in.push_back(std::byte(b));

  Drain handler;
  auto svc = VmessService::New(
      &handler,
      {[] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }, bool(data[0] & 0x80)});
  if (!svc->UpdateUsers({"u"}, {kUser}, {1})) __builtin_trap();
  std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto c = std::make_shared<fuzzing::InputConn>(wire, ex);
    Context ctx = Context::Background();
    NetAddr src;
    (void)co_await svc->NewConnection(ctx, c, src);
    (void)c->Close();
  });
  return 0;
}
