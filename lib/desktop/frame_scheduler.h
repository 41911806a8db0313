#pragma once
// The window's frame production as the render pause sees it: the callbacks that begin and draw a
// frame, which can be taken away and put back, and a request for one frame. The screens' Qt Quick
// window implements it; tests use FakeFrameScheduler.
#include <functional>

namespace vantorel::app::desktop {

struct FrameCallbacks {
  std::function<void()> beginFrame;
  std::function<void()> drawFrame;
};

class FrameScheduler {
 public:
  virtual ~FrameScheduler() = default;
  // The callbacks frame requests run now (empty ones produce no work).
  virtual FrameCallbacks frameCallbacks() const = 0;
  virtual void setFrameCallbacks(FrameCallbacks callbacks) = 0;
  // Asks for one frame to be produced.
  virtual void scheduleFrame() = 0;
  // Whether the window is on the screen (shown, not minimised): a window the user can see always
  // paints, with or without the focus.
  virtual bool windowShown() const = 0;
};

}  // namespace vantorel::app::desktop
