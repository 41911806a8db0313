#pragma once
// A frame scheduler for tests: it counts the frames it is asked for and the frames its callbacks
// would have produced.
#include "desktop/frame_scheduler.h"

namespace vantorel::app::desktop {

class FakeFrameScheduler final : public FrameScheduler {
 public:
  FakeFrameScheduler() {
    callbacks_.beginFrame = [this] { ++begun; };
    callbacks_.drawFrame = [this] { ++drawn; };
  }
  FrameCallbacks frameCallbacks() const override { return callbacks_; }
  void setFrameCallbacks(FrameCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void scheduleFrame() override { ++requested; }
  bool windowShown() const override { return shown; }

  // What the toolkit does for each frame: runs whichever callbacks are installed.
  void produceFrame() {
    if (callbacks_.beginFrame) callbacks_.beginFrame();
    if (callbacks_.drawFrame) callbacks_.drawFrame();
  }

  bool shown = false;
  int requested = 0;
  int begun = 0;
  int drawn = 0;

 private:
  FrameCallbacks callbacks_;
};

}  // namespace vantorel::app::desktop
