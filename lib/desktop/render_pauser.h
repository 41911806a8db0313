#pragma once
// Stops frame production while nobody looks: 5 s after the window is hidden (or loses the focus)
// the frame callbacks are taken away, unless the window is on the screen by then: a visible
// window always paints, focused or not. Showing or focusing the window puts them back at once.
#include <chrono>

#include "desktop/debouncer.h"
#include "desktop/frame_scheduler.h"

namespace vantorel::app::desktop {

class RenderPauser {
 public:
  static constexpr std::chrono::milliseconds kPauseDelay{5000};
  static constexpr const char* kTag = "render_pause";

  // The process's pauser, made at first use; frames reach it once the window sets its scheduler.
  static RenderPauser& instance();

  explicit RenderPauser(Debouncer& debouncer = Debouncer::instance()) : debouncer_(debouncer) {}

  // The window whose frames are paused; nullptr detaches it.
  void setFrameScheduler(FrameScheduler* scheduler) { scheduler_ = scheduler; }

  bool paused() const { return paused_; }

  // Pauses kPauseDelay from now, unless called again or cancelled first, or the window is on the
  // screen when the time comes.
  void schedulePauseRendering();
  void pauseRendering();
  void restoreRendering();
  void cancelPendingPause();
  // Cancels a pending pause, then restores.
  void resumeRendering();
  // Resumes, then arms the pause again (a tray click: its action draws, then frames stop).
  void pauseRenderingLater();

 private:
  FrameScheduler& scheduler() const;

  Debouncer& debouncer_;
  FrameScheduler* scheduler_ = nullptr;
  bool paused_ = false;
  FrameCallbacks saved_;
};

}  // namespace vantorel::app::desktop
