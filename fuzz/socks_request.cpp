// A SOCKS4/4a or SOCKS5 client's opening bytes as the local listeners read them, dispatched on the
// version byte as the mixed listener does. The first input byte picks whether the server has a
// user table. Any input must end in a request or an error; an accepted request has an address
// and, with a user table, the user it authenticated.
#include <cstdint>
#include <span>
#include <string_view>

#include "input_conn.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool withUsers = data[0] & 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  socks5::VerifyFunc verify;
  if (withUsers) {
    verify = [](std::string_view user, std::string_view pass) {
      return user == "user" && (pass == "pass" || pass.empty());
    };
  }
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(stream, ex);
    if (stream[0] == socks4::kVersion) {
      auto r = co_await socks4::ServerHandshake(*conn, verify);
      if (r && (r->addr.empty() || (withUsers && r->user != "user"))) __builtin_trap();
    } else {
      auto r = co_await socks5::ServerHandshake(*conn, verify);
      if (r && (!r->addr.IsValid() || (withUsers && r->user != "user"))) __builtin_trap();
      if (r && socks5::Addr(r->addr.Bytes()) != r->addr) __builtin_trap();
    }
  });
  return 0;
}
