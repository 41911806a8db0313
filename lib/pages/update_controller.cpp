/*
 * Stores progress immediately but shares one notification per timer run, while a change of the
 * downloading state cancels the waiting one and notifies at once.
 */
#include "pages/update_controller.h"

namespace vantorel::app::pages {

UpdateController::UpdateController() {
  frame_.setSingleShot(true);
  frame_.setInterval(kFrameMs);
  connect(&frame_, &QTimer::timeout, this, [this] { update(); });
}

void UpdateController::setProgress(double fraction) {
  progress_ = fraction;
  if (!frame_.isActive()) frame_.start();
}

void UpdateController::setDownloading(bool on) {
  downloading_ = on;
  frame_.stop();
  update();
}

}  // namespace vantorel::app::pages
