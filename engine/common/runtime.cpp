#include "common/runtime.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/asio.h"
#include "common/cores.h"

namespace vantorel {

namespace {

// The I/O threads live until the process ends and are never joined, so at exit they may still be
// in a handshake. OpenSSL's own clean-up at exit frees its locks and tables under them (a dial
// still running after a test's main returned crashed in RAND_bytes). Asked before any other
// OpenSSL call (the earliest initialiser priority), it leaves that clean-up to the process's end.
struct OpenSslKeptUntilExit {
  OpenSslKeptUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
};
const OpenSslKeptUntilExit kOpenSslKeptUntilExit __attribute__((init_priority(101)));

}  // namespace

Runtime::Runtime(size_t ioThreads, size_t blockingThreads)
    : blocking_(blockingThreads ? blockingThreads : std::max<size_t>(4, UsableCores())) {
  if (ioThreads == 0) ioThreads = UsableCores();
  for (size_t i = 0; i < ioThreads; ++i) {
    contexts_.push_back(std::make_unique<IoContext>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (size_t i = 0; i < ioThreads; ++i) threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
}

Runtime::~Runtime() {
  Stop();
  // What was posted since Stop, by the destructors of objects dropped after it, goes the same way.
  destroyPending();
}

Runtime& Runtime::Default() {
  static Runtime* rt = new Runtime();  // lives until exit; threads are never joined at exit
  return *rt;
}

asio::io_context& Runtime::NextContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

bool Runtime::Owns(const asio::any_io_executor& ex) const {
  const asio::execution_context* ctx = nullptr;
  if (auto* io = ex.target<asio::io_context::executor_type>()) {
    ctx = &io->context();
  } else if (auto* tracked = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, 4>>()) {
    ctx = &tracked->context();
  }
  if (!ctx) return false;
  return std::any_of(contexts_.begin(), contexts_.end(), [ctx](const auto& c) { return c.get() == ctx; });
}

void Runtime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
  destroyPending();
}

void Runtime::destroyPending() {
  // A handler of one context may hold the objects of another: a stream's task on one thread and
  // its connection's socket and timers on another. Each context frees its services when it is
  // destroyed, so a later context's handlers would reach into a freed one; here they all go while
  // every context's services still exist (shut down, which the objects' destructors allow for).
  // Destroying a handler may post to a context already shut down (a suspended coroutine is
  // unwound through its own executor): the second round destroys those.
  for (int round = 0; round < 2; ++round)
    for (auto& c : contexts_) c->shutdown();
}

}  // namespace vantorel
