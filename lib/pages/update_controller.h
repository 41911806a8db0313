#pragma once
// The update dialogs' state: the downloaded fraction and whether a download runs. Progress comes
// many times a second; listeners hear of it at most once per frame.
#include <QTimer>

#include "pages/controller_registry.h"

namespace vantorel::app::pages {

class UpdateController final : public PageController {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)

 public:
  static constexpr int kFrameMs = 16;
  UpdateController();

  double progress() const { return progress_; }
  bool downloading() const { return downloading_; }
  // The new fraction; listeners run on the next frame (one run for every call until then).
  void setProgress(double fraction);
  // Listeners run at once.
  void setDownloading(bool on);

 private:
  double progress_ = 0.0;
  bool downloading_ = false;
  QTimer frame_;
};

}  // namespace vantorel::app::pages
