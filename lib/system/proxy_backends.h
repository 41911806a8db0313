#pragma once
// The desktops' system proxy tools. Every program path is injectable so tests run fakes or the
// real tools against a private configuration.
#include <QString>
#include <QStringList>
#include <string_view>

#include "system/system_proxy.h"

namespace vantorel::app::system {

// macOS: networksetup, per enabled network service.
class MacSystemProxyBackend final : public SystemProxyBackend {
 public:
  explicit MacSystemProxyBackend(QString networksetup = "/usr/sbin/networksetup");
  std::string name() const override { return "networksetup"; }
  Task<boost::json::object> snapshot() override;
  Task<bool> enable(int port, std::vector<std::string> bypass) override;
  Task<bool> restore(boost::json::object saved) override;
  // The enabled services: lines of -listallnetworkservices without "*" (the header line and the
  // disabled services) and without empty ones.
  Task<QStringList> listNetworkServices();

 private:
  QString tool_;
};

// GNOME and its relatives: gsettings, schema org.gnome.system.proxy.
class GnomeSystemProxyBackend final : public SystemProxyBackend {
 public:
  explicit GnomeSystemProxyBackend(QString gsettings = "gsettings");
  std::string name() const override { return "gsettings"; }
  Task<boost::json::object> snapshot() override;
  Task<bool> enable(int port, std::vector<std::string> bypass) override;
  Task<bool> restore(boost::json::object saved) override;

 private:
  QString tool_;
};

// KDE: kioslaverc's "Proxy Settings", written with kwriteconfig5 and read with kreadconfig5.
class KdeSystemProxyBackend final : public SystemProxyBackend {
 public:
  explicit KdeSystemProxyBackend(QString kwriteconfig = "kwriteconfig5", QString kreadconfig = "kreadconfig5");
  std::string name() const override { return "kioslaverc"; }
  Task<boost::json::object> snapshot() override;
  Task<bool> enable(int port, std::vector<std::string> bypass) override;
  Task<bool> restore(boost::json::object saved) override;

 private:
  QString write_, read_;
};

// Logs each call; for tests of callers.
class FakeSystemProxyBackend final : public SystemProxyBackend {
 public:
  std::vector<std::string> calls;                  // "snapshot", "enable 7790 a,b", "restore {...}"
  boost::json::object settings{{"mode", "none"}};  // what snapshot() hands out
  bool succeed = true;
  std::string name() const override { return "fake"; }
  Task<boost::json::object> snapshot() override;
  Task<bool> enable(int port, std::vector<std::string> bypass) override;
  Task<bool> restore(boost::json::object saved) override;
};

// networksetup's "Key: value" answers (-getwebproxy, -getautoproxyurl), for tests and fuzzing.
boost::json::object parseNetworksetupFields(std::string_view output);

}  // namespace vantorel::app::system
