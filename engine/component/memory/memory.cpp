#include "component/memory/memory.h"

#include <malloc.h>

#include <boost/json/value_from.hpp>

#include "common/asio.h"
#include "common/platform/memory.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"

namespace vantorel::memory {

void FreeOSMemory() { ::malloc_trim(0); }

void ReleaseAfterBurst() {
  pool::ReleaseIdle();
  // The trim waits a moment, once for a burst of calls: what the callers still hold is freed as
  // their frames unwind (the nodes of a profile replaced since live on in the check that tested
  // them), and trimmed at once it would stay with the allocator.
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(Runtime::Default().Blocking(), kReleaseSettle);
  timer->async_wait([timer](const error_code&) {
    pending.store(false);
    pool::ReleaseIdle();
    FreeOSMemory();
  });
}

BurstGauge& AcceptedConnections() {
  static BurstGauge& g = *new BurstGauge();  // the I/O threads count while the process exits
  return g;
}

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  auto m = platform::ReadProcessMemory(pid);
  if (!m) return Fail(m.error());
  return MemoryInfoStat{m->rss, m->vms};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const MemoryInfoStat& m) {
  v = boost::json::object{{"rss", m.RSS}, {"vms", m.VMS}};
}

}  // namespace vantorel::memory
