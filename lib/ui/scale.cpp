#include "ui/scale.h"

#include <QJSEngine>

namespace vantorel::app::ui {

Scale::Scale(QJSEngine& engine) : QObject(&engine) {
  // Owned by its engine as a child; the JavaScript side must not delete it as well.
  QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
  QJSValue make = engine.evaluate(QStringLiteral("(function (s) { return function (v) { return v * s.factor } })"));
  u_ = make.call({engine.newQObject(this)});
}

void Scale::setDesignWidth(double v) {
  if (v == designWidth_) return;
  designWidth_ = v;
  Q_EMIT changed();
}

void Scale::setDesignHeight(double v) {
  if (v == designHeight_) return;
  designHeight_ = v;
  Q_EMIT changed();
}

void Scale::setWindowWidth(double v) {
  if (v == windowWidth_) return;
  windowWidth_ = v;
  Q_EMIT changed();
}

}  // namespace vantorel::app::ui
