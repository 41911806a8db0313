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
  asio::post(Runtime::Default().Blocking(), [] { FreeOSMemory(); });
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
