// The XHTTP upload queue under random push orders and sizes: packets 0..n-1, each pushed once in
// an order the input picks (with stale and repeated numbers mixed in), read back by a concurrent
// reader. The bytes read are the packets in number order, and the byte budget returns to zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "input_conn.h"
#include "transport/xhttp/upload_queue.h"

namespace {

using namespace vantorel;

struct Plan {
  uint64_t bound = 1;
  std::vector<std::pair<uint64_t, std::string>> pushes;
  std::string want;
};

Plan plan(const uint8_t* d, size_t n) {
  Plan p;
  p.bound = 1 + d[0] % 8;
  size_t count = std::min<size_t>((n - 1) / 2, 64);
  std::vector<std::string> payloads(count);
  std::vector<uint64_t> order(count);
  for (size_t i = 0; i < count; i++) {
    payloads[i] = std::string(d[1 + 2 * i] % 200, static_cast<char>('a' + i % 26));
    order[i] = i;
  }
  // An order driven by the input: each push is a number below the lowest one not pushed yet plus
  // the bound, so the queue never holds more than its bound ahead of the number awaited.
  std::vector<uint64_t> left(order);
  for (size_t i = 0; i < count; i++) {
    size_t window = 0;
    while (window < left.size() && left[window] < left[0] + p.bound) window++;
    size_t at = d[2 + 2 * i] % window;
    uint64_t seq = left[at];
    left.erase(left.begin() + static_cast<ptrdiff_t>(at));
    p.pushes.emplace_back(seq, payloads[seq]);
  }
  for (const auto& s : payloads) p.want += s;
  return p;
}

Task<> pushAll(std::shared_ptr<xhttp::UploadQueue> q, std::vector<std::pair<uint64_t, std::string>> pushes) {
  for (auto& [seq, payload] : pushes) {
    xhttp::Packet packet{.Seq = seq, .Payload = std::move(payload)};
    // Fails only once the reader has all it wants and closed the queue.
    if (!(co_await q->Push(std::move(packet)))) co_return;
  }
}

Task<> run(asio::any_io_executor ex, Plan p) {
  auto budget = std::make_shared<std::atomic<int64_t>>(0);
  {
    auto q = std::make_shared<xhttp::UploadQueue>(p.bound, budget, int64_t(1) << 30);
    Spawn(ex, pushAll(q, p.pushes));
    std::string got;
    std::byte buf[97];
    while (got.size() < p.want.size()) {
      auto n = co_await q->Read(buf);
      if (!n) __builtin_trap();
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (got != p.want) __builtin_trap();
    bool firstRead = false;
    for (const auto& [seq, payload] : p.pushes) firstRead = firstRead || (seq == 0 && !payload.empty());
    if (firstRead) {
      // A number already read is dropped without harm. (An empty packet 0 need not have been
      // taken yet when no byte followed it, and a push of it again would wait.)
      xhttp::Packet stale{.Seq = 0, .Payload = "stale"};
      if (!(co_await q->Push(std::move(stale)))) __builtin_trap();
    }
    (void)q->Close();
  }
  for (int i = 0; i < 4; i++) co_await asio::post(ex, asio::use_awaitable);
  if (budget->load() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto p = plan(data, size);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, p); });
  return 0;
}
