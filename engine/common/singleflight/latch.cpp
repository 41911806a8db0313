#include "common/singleflight/latch.h"

#include <boost/asio/experimental/detail/channel_service.hpp>

namespace vantorel::singleflight {

namespace {

class LoopLifeService final : public asio::execution_context::service {
 public:
  using key_type = LoopLifeService;
  static inline asio::execution_context::id id;

  explicit LoopLifeService(asio::execution_context& ctx) : service(ctx), state_(std::make_shared<LoopLife::State>()) {
    // Made first, the channel service is shut down after this one: its pending operations (the
    // waiters' frames) are dropped only once no releaser can reach them.
    asio::use_service<asio::experimental::detail::channel_service<asio::detail::mutex>>(ctx);
  }
  const std::shared_ptr<LoopLife::State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lk(state_->mu);
    state_->alive = false;
  }
  std::shared_ptr<LoopLife::State> state_;
};

}  // namespace

std::shared_ptr<LoopLife::State> LoopLife::Of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<LoopLifeService>(ctx).state();
}

}  // namespace vantorel::singleflight
