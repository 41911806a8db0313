#pragma once
// The lock and condition the NAT table keeps per local socket of a flow (NatTable's
// GetOrCreateLockForLocalConn). Apart from constant/tunnel.h, which only names it, so that the
// interfaces do not bring the thread primitives into every file.

#include <condition_variable>
#include <mutex>

namespace vantorel::constant {

struct LocalConnCond {
  std::mutex mu;
  std::condition_variable cond;
};

}  // namespace vantorel::constant
