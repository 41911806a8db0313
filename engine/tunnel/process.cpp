#include "tunnel/process.h"

#include <atomic>
#include <memory>

namespace vantorel::tunnel {

namespace {
std::atomic<std::shared_ptr<const ProcessFinder>> finder;
}  // namespace

void SetProcessFinder(ProcessFinder f) {
  finder.store(f ? std::make_shared<const ProcessFinder>(std::move(f)) : nullptr);
}

Task<Result<ProcessInfo>> FindProcessName(std::string network, IPAddr ip, uint16_t port) {
  static const Error errNone = Error::New("process finder not installed");
  auto f = finder.load();
  if (!f) co_return Fail(errNone);
  // Built outside the co_await: by-value arguments must not be temporaries of that expression.
  auto task = (*f)(std::move(network), std::move(ip), port);
  co_return co_await std::move(task);
}

}  // namespace vantorel::tunnel
