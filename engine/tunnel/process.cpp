#include "tunnel/process.h"

#include <atomic>
#include <memory>

#include "common/atomic/shared_ptr.h"
#include "common/runtime.h"
#include "component/process/process.h"

namespace vantorel::tunnel {

namespace {
atomic::SharedPtr<const ProcessFinder> finder;

// The platform's look-up, on the blocking pool: it reads whole socket tables and /proc.
Task<Result<ProcessInfo>> platformFinder(std::string network, IPAddr ip, uint16_t port) {
  auto lookup = [network = std::move(network), ip = std::move(ip), port] {
    return process::FindProcessName(network, ip, port);
  };
  // Built outside the co_await: GCC 12 destroys by-value temporaries of that expression twice.
  auto task = RunBlocking(std::move(lookup));
  auto owner = co_await std::move(task);
  if (!owner) co_return Fail(owner.error());
  co_return ProcessInfo{owner->Uid, std::move(owner->Path)};
}
}  // namespace

void SetProcessFinder(ProcessFinder f) {
  finder.store(f ? std::make_shared<const ProcessFinder>(std::move(f)) : nullptr);
}

Task<Result<ProcessInfo>> FindProcessName(std::string network, IPAddr ip, uint16_t port) {
  auto f = finder.load();
  if (!f) {
    auto task = platformFinder(std::move(network), std::move(ip), port);
    co_return co_await std::move(task);
  }
  // Built outside the co_await: by-value arguments must not be temporaries of that expression.
  auto task = (*f)(std::move(network), std::move(ip), port);
  co_return co_await std::move(task);
}

}  // namespace vantorel::tunnel
