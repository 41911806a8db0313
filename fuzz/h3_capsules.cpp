// Capsules (a request stream's DATA under the capsule protocol): the stream reader returns the
// DATAGRAM capsules and skips the rest whatever their length; the buffer parser agrees with it on
// the first capsule.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input_conn.h"
#include "transport/http3/capsule.h"

using namespace vantorel;
using namespace vantorel::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto first = ParseCapsule(in);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(in, ex);
    CapsuleReader r(conn);
    auto c = co_await r.Next();
    if (first && *first) {
      if (!c || c->Type != (*first)->first.Type || c->Value != (*first)->first.Value) std::abort();
    }
    auto conn2 = std::make_shared<fuzzing::InputConn>(in, ex);
    CapsuleReader r2(conn2);
    for (;;) {
      auto d = co_await r2.NextDatagram();
      if (!d) break;
      if (d->size() > kMaxCapsuleSize) std::abort();
    }
  });
  return 0;
}
