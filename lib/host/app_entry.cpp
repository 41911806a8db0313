/*
 * Gives the host its two ways into the app: a check that passes a second launch's request on to
 * the running instance, and the real start, which installs the screens' ports and calls startApp
 * with desktop integration on.
 */
#include "host/app_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "host/single_instance.h"
#include "host/startup.h"
#include "host/ui_binding.h"

namespace vantorel::app::host {

bool forwardToRunningInstance(const QStringList& arguments) {
  const QString home = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (home.isEmpty() || !QDir(home).exists()) return false;
  if (InstanceLock::acquireInstanceLock(home)) return false;
  const std::string link = appLinkArgument(arguments);
  try {
    forwardToInstance(instanceSocketPath(runtimeFolder(), home),
                      link.empty() ? InstanceMessage::reopen : InstanceMessage::openLink(link));
  } catch (const std::exception&) {
  }
  // Reached whether or not the message got through, so the launch ends either way.
  return true;
}

void vantorelAppMain(HostShell& host) {
  setStartupPorts(screenPorts(host));
  StartupOptions options;
  options.desktopIntegration = true;
  startApp(host, startupPorts(), options);
}

}  // namespace vantorel::app::host
