#pragma once
// Account flows for screen tests that do not exercise them: the entry points the login pages call
// (the object QML knows as accountFlows), each doing nothing but counting the call.
#include <QObject>

namespace vantorel::app::testing {

class IdleFlows final : public QObject {
  Q_OBJECT

 public:
  int calls = 0;
  Q_INVOKABLE void loginWithEmail() { ++calls; }
  Q_INVOKABLE void startQrLogin() { ++calls; }
  Q_INVOKABLE void refreshQr() { ++calls; }
  Q_INVOKABLE void openMainPage() { ++calls; }
  Q_INVOKABLE void verifyQrLogin(const QString&) { ++calls; }
};

}  // namespace vantorel::app::testing
