// What a REALITY server's Dest answers a hello with, read for its shape (ServerHello, then the
// encrypted records of the first flight): any bytes, in pieces of any size, give a shape or none.
#include <cstdint>
#include <span>

#include "frame/reality.h"
#include "input_conn.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto c = std::make_shared<fuzzing::InputConn>("", in, 1 + data[0] * 8, ex);
    auto shape = co_await frame::reality::ReadTargetShape(*c, std::chrono::milliseconds(50), std::chrono::seconds(1));
    if (shape && shape->records.empty()) __builtin_trap();
  });
  return 0;
}
