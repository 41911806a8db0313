// The single-stream Mux.Cool reader on arbitrary bytes (in pieces of a size the first byte picks,
// read into buffers of a size the second picks): every read stays within the reader's buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input_conn.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> in(data + 2, data + size);
  size_t step = 1 + data[0], bufSize = 1 + data[1] * 4;
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto c = std::make_shared<fuzzing::InputConn>("", in, step, ex);
    auto m = v2rayplugin::NewMux(c, {});
    std::vector<std::byte> b(bufSize);
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await m->Read(b);
      if (!r) break;
      if (*r == 0 || *r > b.size()) __builtin_trap();
    }
    (void)m->Close();
  });
  return 0;
}
