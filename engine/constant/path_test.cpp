/*
 * Exercises the path rules against a real temporary directory tree, because link resolution and
 * database look-ups depend on what is on disk. The cases build their PathConfig from a made-up
 * environment, so the variables of the test run don't affect them. The last case is the exception:
 * it changes the real environment and user id, and therefore does so in child processes whose exit
 * codes carry the verdict.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "constant/path.h"

namespace vantorel::constant {
namespace {

namespace fs = std::filesystem;

// A temporary user home with .config/kestrovan in it, removed afterwards.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-path-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the X's inside tmpl itself, so the root can be taken only after the call.
    root_ = tmpl;
    userHome_ = root_ / "user";
    home_ = userHome_ / ".config" / "kestrovan";
    fs::create_directories(home_);
    safeA_ = root_ / "srv" / "a";
    fs::create_directories(safeA_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  PathConfig make(std::map<std::string, std::string> vars, std::optional<std::string> userHome = std::nullopt) {
    PathEnvironment env;
    // The map is captured by copy, since the look-up is stored in env and must not depend on the
    // parameter's lifetime.
    env.getenv = [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // The default user home already contains .config/kestrovan, so XDG_CONFIG_HOME has no effect
    // unless a test passes a bare directory.
    env.userHome = userHome ? userHome : std::optional<std::string>(userHome_.string());
    env.workingDir = (root_ / "cwd").string();
    return PathConfig(env);
  }

  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path root_, userHome_, home_, safeA_;
};

TEST_F(PathTest, SafePathsAreSplitAndTrimmed) {
  auto p = make({{"SAFE_PATHS", " /srv/a :: /srv/b"}});
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_TRUE(make({{"SAFE_PATHS", ""}}).SafePaths().empty());
  EXPECT_EQ(p.HomeDir(), home_.string());
  EXPECT_EQ(p.Config(), "config.yaml");
}

TEST_F(PathTest, IsSafePath) {
  auto p = make({{"SAFE_PATHS", safeA_.string()}});
  struct Case {
    std::string name;
    bool safe;
  };
  // Relative names are joined to home first, so "../x" becomes a path beside kestrovan and fails.
  // The entries with "/../" begin with a permitted directory as text and fail only because
  // cleaning happens before the comparison.
  const Case cases[] = {
      {"certs/key.pem", true},
      {"", true},  // home itself
      {"../x", false},
      {"/etc/passwd", false},
      {safeA_.string(), true},
      {safeA_.string() + "/sub/cert.pem", true},
      {safeA_.string() + "b/cert.pem", false},  // a sibling sharing the prefix
      {safeA_.string() + "/../b", false},
      {home_.string() + "/../kestrovan2/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.name), c.safe) << c.name;

  EXPECT_TRUE(make({{"SKIP_SAFE_PATH_CHECK", "true"}}).IsSafePath("/etc/passwd"));
  EXPECT_TRUE(make({{"SKIP_SAFE_PATH_CHECK", "1"}}).IsSafePath("/etc/passwd"));
  // "yes" is not a boolean the parser accepts, and an unparsable value leaves the check on.
  EXPECT_FALSE(make({{"SKIP_SAFE_PATH_CHECK", "yes"}}).IsSafePath("/etc/passwd"));
}

TEST_F(PathTest, SymbolicLinksCannotLeadOutOfHome) {
  fs::create_symlink("/etc", home_ / "etc");
  fs::create_symlink(safeA_, home_ / "certs");
  touch(safeA_ / "cert.pem");
  auto p = make({{"SAFE_PATHS", safeA_.string()}});
  // By its text this lies below home; only the second pass, which follows the link to /etc,
  // refuses it.
  EXPECT_FALSE(p.IsSafePath("etc/passwd"));
  EXPECT_FALSE(p.IsSafePath("etc"));
  // A link from home into a safe directory stays inside what is allowed.
  EXPECT_TRUE(p.IsSafePath("certs/cert.pem"));
  // The file doesn't exist, yet the link in front of it is still resolved, so a path about to be
  // written can be judged.
  EXPECT_TRUE(p.IsSafePath("certs/new.pem"));
  // The same link is refused once its target is no longer listed in SAFE_PATHS.
  EXPECT_FALSE(make({}).IsSafePath("certs/cert.pem"));
}

TEST_F(PathTest, ResolveAndHashPaths) {
  auto p = make({});
  EXPECT_EQ(p.Resolve("/abs/file"), "/abs/file");
  EXPECT_EQ(p.Resolve("/abs/../file"), "/abs/../file");  // absolute names are not touched
  EXPECT_EQ(p.Resolve("a/../b"), (home_ / "b").string());
  EXPECT_EQ(p.Resolve("./x//y/"), (home_ / "x" / "y").string());
  EXPECT_EQ(p.Resolve(""), home_.string());
  EXPECT_EQ(p.GetPathByHash("rules", "abc"), (home_ / "rules" / "900150983cd24fb0d6963f7d28e17f72").string());
  p.SetHomeDir("/opt/home");
  EXPECT_EQ(p.Resolve("x"), "/opt/home/x");
}

TEST_F(PathTest, NotSafePathError) {
  auto p = make({{"SAFE_PATHS", "/srv/a:/srv/b"}});
  Error e = p.ErrNotSafePath("/etc/passwd");
  EXPECT_EQ(e.Message(), "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" +
                             home_.string() + " /srv/a /srv/b]");
  EXPECT_TRUE(e.Is(ErrNotSafePathKind()));
}

TEST_F(PathTest, HomeFallsBackToXdgConfigHome) {
  fs::path bare = root_ / "bare";
  fs::create_directories(bare);
  EXPECT_EQ(make({{"XDG_CONFIG_HOME", "/xdg"}}, bare.string()).HomeDir(), "/xdg/kestrovan");
  // The empty value is joined without a separator, which gives a relative home.
  EXPECT_EQ(make({{"XDG_CONFIG_HOME", ""}}, bare.string()).HomeDir(), "kestrovan");
  EXPECT_EQ(make({}, bare.string()).HomeDir(), (bare / ".config" / "kestrovan").string());
  // An existing home wins over the variable.
  EXPECT_EQ(make({{"XDG_CONFIG_HOME", "/xdg"}}).HomeDir(), home_.string());

  PathEnvironment noHome;
  noHome.workingDir = "/work/dir";
  EXPECT_EQ(PathConfig(noHome).HomeDir(), "/work/dir/.config/kestrovan");
}

TEST_F(PathTest, DatabaseLookups) {
  auto p = make({});
  EXPECT_EQ(p.MMDB(), (home_ / "geoip.kelmdb").string());
  EXPECT_EQ(p.GeoIP(), (home_ / "GeoIP.dat").string());
  EXPECT_EQ(p.ASN(), (home_ / "ASN.mmdb").string());

  fs::create_directories(home_ / "Country.mmdb");  // directories are skipped
  touch(home_ / "country.MMDB");
  touch(home_ / "geosite.DAT");
  touch(home_ / "asn.MMDB");
  // The directory named Country.mmdb is passed over and the file in another letter case is taken,
  // with its spelling on disk kept in the result.
  EXPECT_EQ(p.MMDB(), (home_ / "country.MMDB").string());
  EXPECT_EQ(p.MMDBName(), "country.MMDB");
  EXPECT_EQ(p.GeoIPName(), "GeoIP.dat");  // the MMDB match has a name of its own
  EXPECT_EQ(p.GeoSite(), (home_ / "geosite.DAT").string());
  EXPECT_EQ(p.GeoSiteName(), "geosite.DAT");
  EXPECT_EQ(p.ASN(), (home_ / "asn.MMDB").string());
  fs::remove(home_ / "asn.MMDB");
  EXPECT_EQ(p.ASN(), (home_ / "asn.MMDB").string());  // the name found before

  p.SetHomeDir((root_ / "missing").string());
  // A home that can't be listed gives an empty string, unlike a listed home without a match, which
  // gives the fallback path.
  EXPECT_EQ(p.MMDB(), "");
  EXPECT_EQ(p.GeoSite(), "");
}

TEST_F(PathTest, SetUserIdProcessIgnoresTheSwitches) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a different real user id";
  // This style runs the test binary anew for each child, so the variables set in run never reach
  // the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](bool dropRealId) {
    setenv("SKIP_SAFE_PATH_CHECK", "true", 1);
    setenv("SAFE_PATHS", "/", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-evil", 1);
    setenv("HOME", "/tmp/home-evil", 1);
    // Only the real id changes; the effective and saved ids stay 0, so the two ids disagree as in
    // a set-user-ID program. Exit code 3 keeps a failed switch apart from both verdicts.
    if (dropRealId && setresuid(65534, 0, 0) != 0) std::_Exit(3);
    PathConfig p;
    bool widened = p.AllowUnsafePath() || !p.SafePaths().empty() || p.HomeDir().rfind("/tmp/", 0) == 0;
    std::_Exit(widened ? 1 : 0);
  };
  // Shows that the variables do widen the rules when the ids agree, without which the second
  // expectation would prove little.
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(1), "");  // an ordinary process obeys them
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::constant
