/*
 * Runs the geo rules against small databases written to a temporary home directory, and against no
 * database at all. The fixture points the process-wide home path at that directory and reloads the
 * MMDB instances around each test. Tests that need the databases skip themselves when the writer
 * script failed, while the LAN and missing-file tests run regardless.
 */
#include "rules/common/geo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "component/mmdb/mmdb.h"
#include "constant/path.h"

namespace vantorel::rules {
namespace {

namespace fs = std::filesystem;

constant::Metadata dst(std::string_view ip) {
  constant::Metadata m;
  m.DstIP = *IPAddr::Parse(ip);
  return m;
}

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    home_ = fs::temp_directory_path() / ("vantorel-georules-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    old_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
    const char* src = std::getenv("VANTOREL_SOURCE_DIR");
    std::string pl = std::string(src ? src : "..") + "/tests/fixtures/geo/mmdb.pl";
    // Both databases must be written for ok_ to hold; the shell's exit status is the test, as the
    // output is thrown away.
    ok_ = std::system(("perl " + pl + " country " + (home_ / "geoip.kelmdb").string() + " >/dev/null 2>&1").c_str()) ==
              0 &&
          std::system(("perl " + pl + " geolite " + (home_ / "ASN.mmdb").string() + " >/dev/null 2>&1").c_str()) == 0;
    // The home path has just changed, so the instances are reloaded to be read from the new
    // directory.
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::SetGeodataMode(false);
  }
  void TearDown() override {
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    constant::Path().SetHomeDir(old_);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string old_;
  bool ok_ = false;
};

TEST_F(GeoRules, LanNeedsNoData) {
  auto lan = NewGEOIP("LAN", "P", false, false);
  ASSERT_TRUE(lan) << lan.error().Message();
  EXPECT_EQ((*lan)->Payload(), "lan");
  // The list takes in IPv4 and IPv6 loopback, the unspecified address, multicast and private
  // ranges of both families.
  for (const char* ip : {"192.168.1.1", "127.0.0.1", "::1", "0.0.0.0", "224.0.0.1", "10.1.1.1", "fd00::1"}) {
    auto m = dst(ip);
    EXPECT_TRUE((*lan)->Match(m, {}).matched) << ip;
  }
  auto pub = dst("8.8.8.8");
  EXPECT_FALSE((*lan)->Match(pub, {}).matched);
  // A host without an address has to miss, and the empty helper shows that Match copes without a
  // resolver.
  constant::Metadata none;
  none.Host = "a.test";
  EXPECT_FALSE((*lan)->Match(none, {}).matched);
}

TEST_F(GeoRules, GeoIPFromTheCountryDatabaseAndASN) {
  if (!ok_) GTEST_SKIP() << "the MMDB writer (libmaxmind-db-writer-perl) is not installed";
  auto us = NewGEOIP("US", "P", false, false);
  ASSERT_TRUE(us) << us.error().Message();
  EXPECT_EQ((*us)->RuleType(), constant::RuleType::GeoIP);
  auto m = dst("1.2.3.4");
  EXPECT_TRUE((*us)->Match(m, {}).matched);
  ASSERT_TRUE(m.DstGeoIP);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"us"});
  // A later rule of the same connection answers from the stored codes.
  auto de = NewGEOIP("de", "P", false, false);
  // The address is a "us" one, so a hit for "de" and a miss for "us" can only come from the stored
  // codes.
  m.DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"de"});
  EXPECT_TRUE((*de)->Match(m, {}).matched);
  EXPECT_FALSE((*us)->Match(m, {}).matched);

  // No address and no-resolve: no match and no look-up asked for.
  int asked = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { asked++; };
  auto noResolve = NewGEOIP("us", "P", false, true);
  constant::Metadata name;
  name.Host = "a.test";
  EXPECT_FALSE((*noResolve)->Match(name, h).matched);
  EXPECT_EQ(asked, 0);
  // Without no-resolve the rule asks once; the callback stores no address, so it still misses.
  EXPECT_FALSE((*us)->Match(name, h).matched);
  EXPECT_EQ(asked, 1);

  auto asn = NewIPASN("13335", "P", false, false);
  ASSERT_TRUE(asn) << asn.error().Message();
  auto hit = dst("1.2.3.4");
  EXPECT_TRUE((*asn)->Match(hit, {}).matched);
  EXPECT_EQ(hit.DstIPASN, "13335 Example Net");
  auto miss = dst("9.9.9.9");
  EXPECT_FALSE((*asn)->Match(miss, {}).matched);
  // A miss is recorded too: number "0", the joining space and an empty organisation.
  EXPECT_EQ(miss.DstIPASN, "0 ");
  auto src = NewIPASN("13335", "P", true, true);
  // Only the source address is set, so a hit proves that the rule reads that side.
  constant::Metadata fromSrc;
  fromSrc.SrcIP = *IPAddr::Parse("1.2.3.9");
  EXPECT_TRUE((*src)->Match(fromSrc, {}).matched);
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcIPASN);

  // A database replaced by something unreadable: no match, and the process goes on.
  fs::resize_file(home_ / "geoip.kelmdb", 10);
  mmdb::ReloadIP();
  auto again = dst("1.2.3.4");
  EXPECT_FALSE((*us)->Match(again, {}).matched);
  // MatchIp takes no metadata and looks the address up itself, so its failure path is checked
  // apart from Match.
  EXPECT_FALSE(dynamic_cast<GEOIP*>(us->get())->MatchIp(*IPAddr::Parse("1.2.3.4")));
}

TEST_F(GeoRules, MissingDatabaseWithoutAddressFails) {
  // With no download addresses and no list file in the new home directory, construction has to
  // fail instead of giving a rule that never matches.
  geodata::SetGeoXUrls({});
  auto site = NewGEOSITE("cn", "P");
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().Message().rfind("can't download GeoSite.dat: ", 0), 0u) << site.error().Message();
}

}  // namespace
}  // namespace vantorel::rules
