#pragma once
// The login window's link to LoginController: the QR code's content and validity as properties,
// the expired and scanned flags the controller's callbacks set, the form check, and the flows'
// entry points (loginWithEmail, startQrLogin, refreshQr) on the object QML knows as accountFlows.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "model/notifier.h"

namespace vantorel::app::pages {
class LoginController;
}

namespace vantorel::app::ui {

class UiHost;

class LoginPageModel final : public QObject {
  Q_OBJECT
  // The registered LoginController (found when a login form comes on screen).
  Q_PROPERTY(QObject* controller READ controllerObject NOTIFY controllerFound)
  Q_PROPERTY(QString qrContent READ qrContent NOTIFY controllerChanged)
  Q_PROPERTY(int qrValidityMinutes READ qrValidityMinutes NOTIFY controllerChanged)
  Q_PROPERTY(bool qrExpired READ qrExpired NOTIFY qrExpiredChanged)
  Q_PROPERTY(bool qrScanned READ qrScanned NOTIFY qrScannedChanged)

 public:
  using ControllerLookup = std::function<pages::LoginController*()>;
  // flows: the object with loginWithEmail(), startQrLogin(), refreshQr() and openMainPage().
  LoginPageModel(ControllerLookup lookup, QObject* flows, UiHost& host, QObject* parent = nullptr);
  ~LoginPageModel() override;

  QObject* controllerObject() const;
  QString qrContent() const;
  int qrValidityMinutes() const;
  bool qrExpired() const { return qrExpired_; }
  bool qrScanned() const { return qrScanned_; }

  // A login form came on screen: its flags start anew and the controller's QR callbacks are ours.
  Q_INVOKABLE void attachForm();
  // The form left the screen: a late callback changes nothing.
  Q_INVOKABLE void detachForm();
  // Both the e-mail and the password present (spaces count); else the toast naming the first
  // missing one and false.
  Q_INVOKABLE bool validateLoginForm();
  // The "登录" button: the form check, then the e-mail login flow.
  Q_INVOKABLE void login();
  // The expired overlay's retry: a new code is asked for and the overlay goes at once.
  Q_INVOKABLE void refreshQr();

 Q_SIGNALS:
  void controllerChanged();
  void controllerFound();
  void qrExpiredChanged();
  void qrScannedChanged();

 private:
  void callFlow(const char* method);
  // Finds the controller once it is registered; true when there is one.
  bool resolve();
  void setQrExpired(bool v);
  void setQrScanned(bool v);

  ControllerLookup lookup_;
  QPointer<pages::LoginController> controller_;
  QPointer<QObject> flows_;
  UiHost& host_;
  Notifier::ListenerId listener_ = 0;
  bool formShown_ = false;
  bool qrExpired_ = false;
  bool qrScanned_ = false;
};

}  // namespace vantorel::app::ui
