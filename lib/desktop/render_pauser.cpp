/*
 * Takes the window's frame callbacks away and puts them back, so that no frames are drawn while
 * the window is away. A pause is armed under one debounce tag, and the window's visibility is
 * judged only when the delay ends. The paused flag guards both directions: without it, a second
 * pause would overwrite the saved callbacks with the empty set.
 */
#include "desktop/render_pauser.h"

#include <utility>

#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::desktop {

RenderPauser& RenderPauser::instance() {
  static RenderPauser p;
  return p;
}

FrameScheduler& RenderPauser::scheduler() const {
  if (!scheduler_) throw AppError("render pause: the window's frame scheduling is not built yet");
  return *scheduler_;
}

void RenderPauser::schedulePauseRendering() {
  debouncer_.debounce(
      std::string(kTag),
      [this] {
        // Unfocused but visible (another window has the focus): hover, a toast, the speeds must
        // still be drawn.
        if (scheduler_ && scheduler_->windowShown()) return;
        pauseRendering();
      },
      kPauseDelay);
}

void RenderPauser::pauseRendering() {
  if (paused_) return;
  FrameScheduler& s = scheduler();
  saved_ = s.frameCallbacks();
  s.setFrameCallbacks({});
  paused_ = true;
  consolePrint(std::string_view("[App] pause"));
}

void RenderPauser::restoreRendering() {
  if (!paused_) return;
  FrameScheduler& s = scheduler();
  s.setFrameCallbacks(std::exchange(saved_, {}));
  paused_ = false;
  // Asked for after the callbacks are back, so that the new frame finds them in place.
  s.scheduleFrame();
  consolePrint(std::string_view("[App] resume"));
}

void RenderPauser::cancelPendingPause() { debouncer_.cancel(std::string(kTag)); }

void RenderPauser::resumeRendering() {
  cancelPendingPause();
  restoreRendering();
}

void RenderPauser::pauseRenderingLater() {
  resumeRendering();
  schedulePauseRendering();
}

}  // namespace vantorel::app::desktop
