// The Sudoku HTTP mask's poll client on arbitrary server answers: the input up to the first "@@"
// answers the session request, the rest the first download (base64 lines of a chunked or sized
// body, or garbage). The session is closed once the client asks for a third connection. No
// crash, no endless wait.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "input_conn.h"
#include "piece_conn.h"
#include "protocol/sudoku/httpmask/client.h"

namespace {

using namespace vantorel;
using namespace vantorel::sudoku::httpmask;

struct Shared {
  std::string parts[2];
  int dials = 0;
  net::ConnPtr session;
  bool closeWanted = false;
};

Task<> run(asio::any_io_executor ex, std::shared_ptr<Shared> sh, size_t piece) {
  TunnelDialOptions o;
  o.Mode = "poll";
  o.AuthKey = "fuzz-key";
  o.DialContext = [ex, sh, piece](const Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    int n = sh->dials++;
    if (n >= 2) {
      sh->closeWanted = true;
      if (sh->session) (void)sh->session->Close();
      co_return Fail(Error::New("no more connections"));
    }
    const std::string& p = sh->parts[n];
    auto in = std::make_shared<fuzzing::InputConn>(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), ex);
    co_return net::ConnPtr(std::make_shared<fuzzing::PieceConn>(in, piece));
  };
  auto c = co_await DialTunnel(Context::Background(), "127.0.0.1:80", o);
  if (!c) co_return;
  sh->session = *c;
  if (sh->closeWanted) (void)(*c)->Close();
  std::byte buf[256];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
  }
  (void)(*c)->Close();
  sh->session.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto sh = std::make_shared<Shared>();
  size_t cut = in.find("@@");
  sh->parts[0] = in.substr(0, cut);
  sh->parts[1] = cut == std::string::npos ? "" : in.substr(cut + 2);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, sh, 1 + data[0] % 128); });
  return 0;
}
