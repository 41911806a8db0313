// A control-server request from untrusted bytes: the HTTP head and body parsed, then CORS, the
// loopback guard and authentication applied (the secret is one the input cannot know, so no
// authenticated route runs). Any input must end in a reply or a refusal, never a crash.

#include <boost/beast/core.hpp>
#include <cstdint>
#include <string_view>

#include "common/asio.h"
#include "hub/route/http.h"
#include "quiet.h"

namespace {

using namespace vantorel;
using namespace vantorel::route;

class Sink final : public Exchange {
 public:
  Task<bool> Send(Response res) override {
    bytes += res.body().size();
    co_return true;
  }
  Task<bool> BeginStream(Response) override { co_return true; }
  Task<bool> WriteBody(std::string_view b) override { return Write(b); }
  Task<bool> Write(std::string_view b) override {
    bytes += b.size();
    co_return true;
  }
  void TakeOver() override {}
  void CloseAfter() override {}
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogs();
  static RouterSettings with, without;
  static const bool init = [] {
    with.Secret = "4f1c0b9e7d2a48c3a5e6f7081928374655aa01bb";
    with.Cors.AllowOrigins = {"https://*.example", "http://a.test"};
    without.Cors.AllowOrigins = {"https://*.example"};
    return true;
  }();
  (void)init;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(1 << 16);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  Request req = parser.release();
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return 0;
  // Without a secret only requests the guard refuses may reach the end: no route may run.
  for (const RouterSettings* s : {&with, &without}) {
    if (s == &without && req[http::field::host] != "rebound.example") continue;
    Sink sink;
    Ctx c{sink, req, *s, {}, target->params()};
    for (auto seg : target->encoded_segments()) c.segs.emplace_back(seg);
    if (!c.segs.empty() && c.segs.back().empty()) c.segs.pop_back();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Route(c), boost::asio::detached);
    io.run();
  }
  return 0;
}
