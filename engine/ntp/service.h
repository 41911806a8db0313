#pragma once
// The NTP service: a task that queries the configured server at start and then once per
// interval, stores the measured offset for Now(), and, when asked to, sets the system clock.
// One service runs at a time; configuration application replaces it with ReCreateNTPService.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "constant/tunnel.h"
#include "ntp/dial.h"
#include "ntp/sntp.h"

namespace vantorel::ntp {

// Sets the operating system's clock. Tests replace it; nothing else should.
using SetSystemTimeFunc = std::function<Result<void>(std::chrono::system_clock::time_point)>;
// Installs the clock writer; an empty function restores the system's settimeofday.
void SetSystemTimeHook(SetSystemTimeFunc fn);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string server, DialFunc dialer, Clock::duration interval, bool syncSystemTime);
  ~Service();

  // Logs the start and runs the update loop as a task on `ex`.
  void Start(asio::any_io_executor ex);
  // Logs the stop, cancels the task and sets the offset back to 0. Once Stop returns the task
  // writes nothing more (neither offset nor system clock), even while it is still unwinding.
  void Stop();

 private:
  Service(std::string server, DialFunc dialer, Clock::duration interval, bool syncSystemTime,
          std::pair<Context, CancelFunc> ctx);
  Task<> loopUpdate(Context ctx);
  Task<Result<void>> update(const Context& ctx);
  Task<Result<Response>> exchange(const Context& ctx);

  const std::string server_;
  const DialFunc dialer_;
  const Clock::duration interval_;
  Context ctx_;
  CancelFunc cancel_;
  bool syncSystemTime_;   // touched by the task only
  bool stopped_ = false;  // guarded by the process-wide write lock
};
using ServicePtr = std::shared_ptr<Service>;

// Replaces the running service: stops the current one, then, for a non-empty server and an
// interval (minutes) above 0, starts a new one. `dialerProxy` names the proxy of `tunnel` the
// exchange goes through (empty: direct, through the system dialer).
void ReCreateNTPService(const std::string& server, int interval, const std::string& dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime);

}  // namespace vantorel::ntp
