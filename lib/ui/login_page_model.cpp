/*
 * Connects a login form to a controller that may be registered later than this model is made. The
 * constructor tries the lookup once and attachForm() tries again, so the form can open in either
 * order. Controller changes are passed on as this model's signals, while the QR callbacks set
 * flags that count only between attachForm() and detachForm(). User actions go by method name to
 * the flows object.
 */
#include "ui/login_page_model.h"

#include <QMetaObject>
#include <QTimer>

#include "pages/account_controllers.h"
#include "runtime/console.h"
#include "ui/ui_host.h"

namespace vantorel::app::ui {

LoginPageModel::LoginPageModel(ControllerLookup lookup, QObject* flows, UiHost& host, QObject* parent)
    : QObject(parent), lookup_(std::move(lookup)), flows_(flows), host_(host) {
  resolve();
}

bool LoginPageModel::resolve() {
  // The QPointer turns null if the controller is destroyed, so a later call looks it up and
  // subscribes anew.
  if (controller_) return true;
  pages::LoginController* c = lookup_ ? lookup_() : nullptr;
  if (!c) return false;
  controller_ = c;
  listener_ = controller_->addListener([this] { Q_EMIT controllerChanged(); });
  Q_EMIT controllerFound();
  Q_EMIT controllerChanged();
  return true;
}

QObject* LoginPageModel::controllerObject() const { return controller_.data(); }

LoginPageModel::~LoginPageModel() {
  if (!controller_) return;
  controller_->removeListener(listener_);
  // The callbacks capture this model; a controller that outlives it must not call into it.
  if (formShown_) {
    controller_->onQrExpired = nullptr;
    controller_->onQrScanned = nullptr;
  }
}

QString LoginPageModel::qrContent() const {
  return controller_ ? QString::fromStdString(controller_->qrContent) : QString();
}

// Reads 5 until a controller is found; controllerChanged then makes bindings read the real value.
int LoginPageModel::qrValidityMinutes() const { return controller_ ? controller_->qrValidityMinutes : 5; }

void LoginPageModel::setQrExpired(bool v) {
  if (v == qrExpired_) return;
  qrExpired_ = v;
  Q_EMIT qrExpiredChanged();
}

void LoginPageModel::setQrScanned(bool v) {
  if (v == qrScanned_) return;
  qrScanned_ = v;
  Q_EMIT qrScannedChanged();
}

void LoginPageModel::attachForm() {
  formShown_ = true;
  setQrExpired(false);
  setQrScanned(false);
  if (!resolve()) {
    consolePrint("login page: no LoginController is registered");
    return;
  }
  QPointer<LoginPageModel> self(this);
  controller_->onQrExpired = [self] {
    if (self && self->formShown_) self->setQrExpired(true);
  };
  controller_->onQrScanned = [self] {
    if (!self || !self->formShown_) return;
    self->setQrScanned(true);
    // With the model as context, the timer is dropped if the model is destroyed within the second.
    QTimer::singleShot(1000, self, [self] {
      if (self) self->callFlow("openMainPage");
    });
  };
}

// The callbacks stay installed; their formShown_ check makes them do nothing until the next
// attachForm().
void LoginPageModel::detachForm() { formShown_ = false; }

bool LoginPageModel::validateLoginForm() {
  const QString email = controller_ ? controller_->loginEmail() : QString();
  const QString password = controller_ ? controller_->loginPassword() : QString();
  if (email.isEmpty()) {
    host_.toast("请输入邮箱");
    return false;
  }
  if (password.isEmpty()) {
    host_.toast("请输入密码");
    return false;
  }
  return true;
}

void LoginPageModel::login() {
  if (!validateLoginForm()) return;
  callFlow("loginWithEmail");
}

void LoginPageModel::refreshQr() {
  callFlow("refreshQr");
  setQrExpired(false);
}

void LoginPageModel::callFlow(const char* method) {
  // indexOfMethod() needs the full signature, so "refreshQr" is looked up as "refreshQr()"; a
  // missing method or a destroyed flows object ends in a toast.
  if (!flows_ || flows_->metaObject()->indexOfMethod(QByteArray(method) + "()") < 0) {
    const std::string text = std::string(method) + " is not built yet";
    consolePrint("login page: " + text);
    host_.toast(text);
    return;
  }
  QMetaObject::invokeMethod(flows_, method);
}

}  // namespace vantorel::app::ui
