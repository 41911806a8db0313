#pragma once
// The design-unit scaler, QML singleton Scale: Scale.u(v) is v design units in pixels, v times
// the window's width over the design width (Scale.factor). u is a JavaScript function that reads
// factor, so a binding that calls it follows a resize by itself.
#include <QJSValue>
#include <QObject>

namespace vantorel::app::ui {

class Scale final : public QObject {
  Q_OBJECT
  Q_PROPERTY(double designWidth READ designWidth WRITE setDesignWidth NOTIFY changed)
  Q_PROPERTY(double designHeight READ designHeight WRITE setDesignHeight NOTIFY changed)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)
  Q_PROPERTY(double factor READ factor NOTIFY changed)
  Q_PROPERTY(QJSValue u READ u CONSTANT)

 public:
  // Made for one engine (u is a function of that engine), which owns it.
  explicit Scale(QJSEngine& engine);

  double designWidth() const { return designWidth_; }
  void setDesignWidth(double v);
  double designHeight() const { return designHeight_; }
  void setDesignHeight(double v);
  double windowWidth() const { return windowWidth_; }
  void setWindowWidth(double v);
  double factor() const { return designWidth_ > 0 ? windowWidth_ / designWidth_ : 1.0; }
  QJSValue u() const { return u_; }

 Q_SIGNALS:
  void changed();

 private:
  double designWidth_ = 1000;
  double designHeight_ = 680;
  double windowWidth_ = 1000;
  QJSValue u_;
};

}  // namespace vantorel::app::ui
