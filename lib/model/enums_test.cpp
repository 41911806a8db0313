/*
 * Checks the generated enumeration tables from both sides: reading JSON texts, with the exact
 * wording of the failures, and looking up names, printed texts and positions. The failure cases go
 * through readError, which turns the thrown ArgumentError into a text that can be compared.
 */
#include "model/enums.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "runtime/errors.h"

namespace vantorel::app {
namespace {

// Only ArgumentError is caught, so another exception type fails the test instead of being
// compared. A read that succeeds gives "no error", which matches none of the expected messages.
template <class E>
std::string readError(const boost::json::value* v) {
  try {
    enumFromJson<E>(v);
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Enums, JsonTextsAndReadErrors) {
  EXPECT_EQ(jsonTextOf(DnsMode::fakeIp), "fake-ip");
  EXPECT_EQ(jsonTextOf(DnsMode::redirHost), "redir-host");
  // The reader compares with the JSON texts and not with the enumerator names, and case counts. So
  // "fakeIp" fails although it names an enumerator, and "urltest" fails beside the accepted
  // "URLTest".
  boost::json::value fake = "fake-ip", camel = "fakeIp", urltest = "urltest", URLTest = "URLTest", num = 3;
  EXPECT_EQ(enumFromJson<DnsMode>(&fake), DnsMode::fakeIp);
  EXPECT_EQ(readError<DnsMode>(&camel),
            "`fakeIp` is not one of the supported values: normal, fake-ip, redir-host, hosts");
  EXPECT_EQ(enumFromJson<GroupType>(&URLTest), GroupType::URLTest);
  EXPECT_EQ(readError<GroupType>(&urltest),
            "`urltest` is not one of the supported values: Selector, URLTest, Fallback, LoadBalance, Relay");
  EXPECT_EQ(readError<Mode>(&num), "`3` is not one of the supported values: rule, global, direct");
  // A default-made JSON value is null, which has to give the same message as a null pointer.
  boost::json::value null;
  const std::string missing =
      "A value must be provided. Supported values: message, initZelvo, getIsInit, forceGc, shutdown, "
      "validateConfig, updateConfig, getProxies, changeProxy, getTraffic, getTotalTraffic, resetTraffic, "
      "asyncTestDelay, getConnections, closeConnections, closeConnection, getExternalProviders, "
      "getExternalProvider, updateGeoData, updateExternalProvider, sideLoadExternalProvider, startLog, "
      "stopLog, startListener, stopListener, getCountryCode, getMemory, setFdMap, setProcessMap, setState, "
      "startTun, stopTun, getRunTime, updateDns, getAndroidVpnOptions, getCurrentProfileName";
  EXPECT_EQ(readError<ActionMethod>(nullptr), missing);
  EXPECT_EQ(readError<ActionMethod>(&null), missing);
  EXPECT_EQ(enumFromJsonOr<Mode>(&null, Mode::global), Mode::global);
}

TEST(Enums, NamesTextsAndPositions) {
  EXPECT_EQ(textOf(VantorelDeviceType::macos_pc), "VantorelDeviceType.macos_pc");
  EXPECT_EQ(textOf(QVConnectStatus::wait), "QVConnectStatus.wait");
  EXPECT_EQ(nameOf(TrafficUnit::KB), "KB");
  EXPECT_EQ(enumFromName<ActionMethod>("initZelvo"), ActionMethod::initZelvo);
  EXPECT_EQ(enumFromName<ActionMethod>("nope"), std::nullopt);
  // Positions that other parts of the app branch on.
  EXPECT_EQ(static_cast<int>(KeyboardModifier::shift), 5);
  EXPECT_EQ(static_cast<int>(AuthorizeCode::error), 2);
  EXPECT_EQ(static_cast<int>(Latency::timeout), 3);
  // Adding or removing a method changes this count and also the full list in the message above, so
  // both have to be updated together.
  EXPECT_EQ(enumValues<ActionMethod>().size(), 36u);
}

}  // namespace
}  // namespace vantorel::app
