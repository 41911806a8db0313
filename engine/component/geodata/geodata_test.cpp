/*
 * Checks the geodata loaders, domain and address matchers, MaxMind readers and the downloader
 * against small databases made while the tests run. Lists are written as protobuf text and encoded
 * by protoc, or built from the project's own encoders where the bytes must be cut or reordered;
 * MaxMind files come from a perl script or from a writer below. Tests on the fixture work in a
 * temporary home directory, because the code under test finds its files through the process-wide
 * path object. Settings and matcher caches are process-wide too, so the fixture clears the caches
 * before each of its tests and sets the loader, matcher kind and mode after it.
 */
#include "component/geodata/geodata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "component/geodata/loader.h"
#include "component/http/test_server.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"

namespace vantorel::geodata {
namespace {

namespace fs = std::filesystem;

// ctest names the source tree; run by hand from the build directory, it is the parent.
std::string fixtures() {
  // getenv gives null when the variable is not set, and a std::string must not be built from null,
  // hence the fallback to a path relative to the working directory.
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  return std::string(src ? src : "..") + "/tests/fixtures/geo";
}

// Runs a command line; its standard output, or none when it failed.
std::optional<std::string> shell(const std::string& cmd) {
  // popen hands the line to the shell, so callers can use redirections; only standard output is
  // captured, and error output goes wherever the test's own goes.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its status. Output already read is dropped unless
  // that status is zero, so a caller never takes half a result for a whole one.
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// Replaces the whole file. The stream is flushed and closed on return, so a command or loader
// started next sees all the bytes; binary mode keeps them unchanged.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file that cannot be opened reads as an empty string, so a comparison with known contents also
// shows that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own home directory and puts the shared state back afterwards, so tests may
// run in any order within one process.
class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps apart test processes that run at the same time, and the test name keeps
    // apart the tests of one process.
    home_ = fs::temp_directory_path() / ("vantorel-geo-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a directory of the same name; files found there would hide
    // the missing-file cases.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Must be read before the next line changes it, or TearDown would restore the temporary
    // directory instead.
    old_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
    // Matchers are cached by list name, not by home directory, so one built from an earlier test's
    // files could otherwise answer here.
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  void TearDown() override {
    // The path object is moved away first, so that it never points to a directory already removed.
    constant::Path().SetHomeDir(old_);
    fs::remove_all(home_);
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
    SetGeodataMode(false);
  }
  // Encodes a text-format list with protoc into home/name.
  void protoc(const std::string& type, const std::string& text, const std::string& name) {
    // The text goes through a file rather than the command line, which spares the quotes and
    // backslashes in it from the shell.
    writeFile(home_ / "in.txt", text);
    auto r = shell("protoc --encode=" + type + " -I" + fixtures() + " " + fixtures() + "/geo.proto < " +
                   (home_ / "in.txt").string() + " > " + (home_ / name).string());
    // ASSERT macros need a function that returns void, and a failure leaves only this helper: the
    // calling test is marked failed but goes on.
    ASSERT_TRUE(r) << "protoc failed";
  }
  fs::path home_;
  // Home directory in force before SetUp, for TearDown to restore.
  std::string old_;
};

// The first entry has one domain of each type, so a full load gives 4; "example.cn" alone carries
// an attribute. "CN" folds to the same code as "cn" and holds a domain of its own, which makes a
// merge of the two visible as a fifth domain.
const char* kSites = R"(
entry { country_code: "cn" domain { type: Domain value: "example.cn" attribute { key: "ads" bool_value: true } }
                           domain { type: Full value: "full.cn" } domain { type: Plain value: "shop" }
                           domain { type: Regex value: "^Mail" } }
entry { country_code: "CN" domain { type: Full value: "second.cn" } }
entry { country_code: "us" domain { type: Domain value: "example.us" } }
)";

const char* kIPs = R"(
entry { country_code: "cn" cidr { ip: "\001\002\003\000" prefix: 24 } cidr { ip: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\000" prefix: 32 } }
entry { country_code: "us" cidr { ip: "\010\010\010\010" prefix: 32 } }
)";

TEST_F(GeoTest, LoadersReadProtocEncodedLists) {
  protoc("GeoSiteList", kSites, "GeoSite.dat");
  protoc("GeoIPList", kIPs, "GeoIP.dat");
  for (const char* name : {"memconservative", "standard"}) {
    SCOPED_TRACE(name);
    auto loader = GetGeoDataLoader(name);
    ASSERT_TRUE(loader);
    // CN finds "cn", the first of the two entries that fold to it.
    auto site = (*loader)->LoadGeoSite("CN");
    ASSERT_TRUE(site) << site.error().Message();
    // Four, not five: the later "CN" entry with second.cn is not merged in.
    ASSERT_EQ(site->size(), 4u);
    EXPECT_EQ((*site)[0].type, DomainType::Domain);
    EXPECT_EQ((*site)[0].value, "example.cn");
    ASSERT_EQ((*site)[0].attribute.size(), 1u);
    EXPECT_EQ((*site)[0].attribute[0].key, "ads");
    EXPECT_TRUE((*site)[0].attribute[0].boolValue);
    auto ip = (*loader)->LoadGeoIP("cn");
    ASSERT_TRUE(ip) << ip.error().Message();
    ASSERT_EQ(ip->size(), 2u);
    // Addresses stay raw network-order bytes, so the length tells the family: 4 for IPv4, 16 for
    // IPv6.
    EXPECT_EQ((*ip)[1].ip.size(), 16u);
    EXPECT_EQ((*ip)[1].prefix, 32u);
  }
  auto memc = GetGeoDataLoader("memconservative");
  auto std_ = GetGeoDataLoader("standard");
  // The two loaders word the same miss differently: memconservative wraps the cause with the file
  // name, standard reports just the code. Both texts are pinned here.
  EXPECT_EQ((*memc)->LoadGeoIP("xx").error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat");
  EXPECT_EQ((*std_)->LoadGeoIP("xx").error().Message(), "country xx not found");
  EXPECT_EQ((*std_)->LoadGeoSite("xx").error().Message(), "list xx not found");
  EXPECT_EQ((*memc)->Impl().LoadIPByBytes("", "cn").error().Message(), "memConservative do not support LoadIPByBytes");
  // An unknown loader name is an error at look-up; no default loader is put in its place.
  EXPECT_EQ(GetGeoDataLoader("memc").error().Message(), "unable to locate GeoData loader memc");
}

TEST_F(GeoTest, MemConservativeLoaderOnOddFiles) {
  // The code after the domains: the scan fails on the form and the whole file is decoded.
  std::string entry;
  {
    GeoSite s;
    s.domain.push_back({DomainType::Full, "odd.test", {}});
    std::string body = EncodeGeoSite(s);
    // 0x0a is the protobuf tag of field 1 with a length (1 << 3 | 2), and 0x02 is that length, so
    // this appends the country code "zz" after the domains. Protobuf allows fields in any order,
    // so the entry is still valid.
    body += std::string("\x0a\x02") + "zz";
    entry = EncodeListEntry(body);
  }
  writeFile(home_ / "GeoSite.dat", entry);
  auto memc = GetGeoDataLoader("memconservative");
  auto r = (*memc)->LoadGeoSite("zz");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at(0).value, "odd.test");

  // Empty file: not found in both.
  writeFile(home_ / "GeoSite.dat", "");
  EXPECT_EQ((*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn").error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list cn not found in GeoSite.dat");
  EXPECT_EQ((*GetGeoDataLoader("standard"))->LoadGeoSite("cn").error().Message(), "list cn not found");

  // A folder in its place: the read's error in both, not a list without the code.
  std::filesystem::remove(home_ / "GeoSite.dat");
  // On Linux a directory can be opened for reading and fails only at the read, which tests a
  // different path from a file that is absent.
  std::filesystem::create_directory(home_ / "GeoSite.dat");
  const std::string folder = "read " + (home_ / "GeoSite.dat").string() + ": Is a directory";
  EXPECT_EQ((*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn").error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: " + folder);
  EXPECT_EQ((*GetGeoDataLoader("standard"))->LoadGeoSite("cn").error().Message(), folder);
  std::filesystem::remove(home_ / "GeoSite.dat");

  // Cut inside the wanted entry: the decoder's error, wrapped.
  GeoSite cn;
  cn.countryCode = "cn";
  cn.domain.push_back({DomainType::Full, "a-long-enough-name.test", {}});
  std::string whole = EncodeListEntry(EncodeGeoSite(cn));
  // The entry's length prefix still announces the full size, so with 5 bytes gone the entry runs
  // past the end of the file.
  writeFile(home_ / "GeoSite.dat", whole.substr(0, whole.size() - 5));
  EXPECT_EQ((*GetGeoDataLoader("memconservative"))->LoadGeoSite("cn").error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: " + ErrInvalidWire().Message());
  // Cut inside an entry the scan skips: the code is not in the file.
  GeoSite us = cn;
  us.countryCode = "us";
  std::string two = EncodeListEntry(EncodeGeoSite(cn)) + EncodeListEntry(EncodeGeoSite(us));
  // Keeps the first entry whole and 8 bytes of the second. Looking for "xx" has to step over both,
  // and the cut in the second ends the scan as a plain miss instead of a decoding error.
  writeFile(home_ / "GeoSite.dat", two.substr(0, whole.size() + 8));
  EXPECT_NE((*GetGeoDataLoader("memconservative"))->LoadGeoSite("xx").error().Message().find("not found in"),
            std::string::npos);
}

// One list entry with the names to try on each matcher group. An empty vector means that group is
// not asked, as for "Example.COM" with succinct.
struct GroupCase {
  DomainType type;
  std::string value;
  std::vector<std::pair<std::string, bool>> succinct;  // name, expected
  std::vector<std::pair<std::string, bool>> mph;
};

TEST(MatcherGroups, BothGroupsFollowTheirCaseRules) {
  // The last two rows set the groups apart. Succinct compares case as written: "Shop" misses
  // shop.example.com. Mph behaves as if names were lowered first: "Shop" finds both spellings,
  // while the expression "^Mail" no longer finds Mail.example.com.
  const GroupCase cases[] = {
      {DomainType::Domain,
       "example.com",
       {{"example.com", true},
        {"a.example.com", true},
        {"a.b.example.com", true},
        {"notexample.com", false},
        {"example.com.cn", false}},
       {{"example.com", true}, {"a.example.com", true}, {"notexample.com", false}, {"example.com.cn", false}}},
      {DomainType::Full,
       "example.com",
       {{"example.com", true}, {"a.example.com", false}},
       {{"example.com", true}, {"a.example.com", false}}},
      {DomainType::Domain, "Example.COM", {}, {{"A.example.com", true}}},
      {DomainType::Plain,
       "Shop",
       {{"shop.example.com", false}, {"Shop.example.com", true}},
       {{"shop.example.com", true}, {"Shop.example.com", true}}},
      {DomainType::Regex,
       "^Mail",
       {{"Mail.example.com", true}, {"mail.example.com", false}},
       {{"Mail.example.com", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<Domain> list{{c.type, c.value, {}}};
    auto s = NewSuccinctMatcherGroup(list);
    auto m = NewMphMatcherGroup(list);
    ASSERT_TRUE(s && m);
    for (const auto& [name, want] : c.succinct) EXPECT_EQ((*s)->ApplyDomain(name), want) << "succinct " << name;
    for (const auto& [name, want] : c.mph) EXPECT_EQ((*m)->ApplyDomain(name), want) << "mph " << name;
  }
  // Overlapping keywords in the automaton.
  auto kw = NewMphMatcherGroup({{DomainType::Plain, "qbcx", {}}, {DomainType::Plain, "bc", {}}});
  // "abcx" holds "bc" but not "qbcx", although "bc" also lies inside the longer keyword, so the
  // shorter one must be found on its own. "axcx" holds neither.
  EXPECT_TRUE((*kw)->ApplyDomain("abcx"));
  EXPECT_FALSE((*kw)->ApplyDomain("axcx"));
  // Bytes outside the symbol table neither crash nor read outside it.
  EXPECT_FALSE((*kw)->ApplyDomain("\xff\x80\x7f"));
  // Empty lists; an unknown kind; a bad expression; a value the trie refuses.
  EXPECT_EQ((*NewSuccinctMatcherGroup({}))->Count(), 0);
  EXPECT_FALSE((*NewSuccinctMatcherGroup({}))->ApplyDomain("a.test"));
  EXPECT_FALSE((*NewMphMatcherGroup({}))->ApplyDomain("a.test"));
  // Succinct accepts a kind it does not know and still counts it, whereas mph refuses the whole
  // list.
  EXPECT_EQ((*NewSuccinctMatcherGroup({{DomainType(7), "x", {}}}))->Count(), 1);
  EXPECT_EQ(NewMphMatcherGroup({{DomainType(7), "x", {}}}).error().Message(), "unsupported domain type 7");
  EXPECT_FALSE(NewSuccinctMatcherGroup({{DomainType::Regex, "(", {}}}));
  // The empty label between the dots is what succinct rejects; mph takes the same value.
  EXPECT_FALSE(NewSuccinctMatcherGroup({{DomainType::Full, "bad..name", {}}}));
  EXPECT_TRUE(NewMphMatcherGroup({{DomainType::Full, "bad..name", {}}}));

  strmatcher::MphMatcherGroup g;
  for (const char* p : {"a.test", "b.test", "c.test", "d.test"}) ASSERT_TRUE(g.AddPattern(p, strmatcher::Type::Full));
  g.Build();
  // Pins the table sizes for four patterns, so a change in sizing shows up even while every
  // look-up still succeeds.
  EXPECT_EQ(g.Level0Size(), 1u);
  EXPECT_EQ(g.Level1Size(), 8u);
  for (const char* p : {"a.test", "b.test", "c.test", "d.test"}) EXPECT_FALSE(g.Match(p).empty()) << p;
  // A perfect hash also yields a slot for a name that was never added, so a correct miss depends
  // on comparing the stored pattern.
  EXPECT_TRUE(g.Match("e.test").empty());
}

TEST_F(GeoTest, SiteMatcherSpecsAttributesAndNegation) {
  protoc("GeoSiteList", kSites, "GeoSite.dat");
  for (const char* kind : {"succinct", "mph"}) {
    SCOPED_TRACE(kind);
    SetSiteMatcher(kind);
    // Without this the second pass could be given the succinct matchers cached under the same
    // names, and mph would go untested.
    ClearGeoSiteCache();
    auto cn = LoadGeoSiteMatcher("cn");
    auto notCn = LoadGeoSiteMatcher("!cn");
    ASSERT_TRUE(cn && notCn);
    EXPECT_TRUE((*cn)->ApplyDomain("www.example.cn"));
    EXPECT_FALSE((*notCn)->ApplyDomain("www.example.cn"));
    EXPECT_TRUE((*notCn)->ApplyDomain("other.test"));
    // Negation turns the answer round but leaves the count of entries alone.
    EXPECT_EQ((*cn)->Count(), (*notCn)->Count());
    // List name and attribute are both folded, so "CN@Ads" selects example.cn only and full.cn
    // drops out.
    auto ads = LoadGeoSiteMatcher("CN@Ads");
    ASSERT_TRUE(ads);
    EXPECT_EQ((*ads)->Count(), 1);
    EXPECT_FALSE((*ads)->ApplyDomain("full.cn"));
    auto none = LoadGeoSiteMatcher("cn@nothing");
    ASSERT_TRUE(none);
    // An attribute nobody carries gives an empty matcher, not an error.
    EXPECT_EQ((*none)->Count(), 0);
    // Nothing after "@" means no filter, so all four entries stay.
    EXPECT_EQ((*LoadGeoSiteMatcher("cn@"))->Count(), 4);
  }
  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Message(), "empty listname in rule: @ads");
  // The "!" is taken off before the name is checked, which leaves an empty code.
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Message(), "country code could not be empty");
  EXPECT_FALSE(LoadGeoSiteMatcher("xx"));
  EXPECT_TRUE(Verify("GeoSite.dat"));
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
}

TEST_F(GeoTest, GeoIPMatchersAndBadRecords) {
  protoc("GeoIPList", kIPs, "GeoIP.dat");
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_EQ((*cn)->Count(), 2);
  EXPECT_TRUE((*cn)->Match(*IPAddr::Parse("1.2.3.200")));
  EXPECT_TRUE((*cn)->Match(*IPAddr::Parse("2001:db8::1")));
  EXPECT_FALSE((*cn)->Match(*IPAddr::Parse("1.2.4.1")));
  EXPECT_TRUE((*LoadGeoIPMatcher("!cn"))->Match(*IPAddr::Parse("1.2.4.1")));
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
  // Unlike the site matcher, a lone "!" gets past the empty-code check here and fails later, when
  // the list is looked up.
  auto bang = LoadGeoIPMatcher("!");
  ASSERT_FALSE(bang);
  EXPECT_NE(bang.error().Message().find("not found"), std::string::npos);

  // Five bytes are neither an IPv4 nor an IPv6 address; the message carries the raw bytes because
  // there is no textual form to print.
  EXPECT_EQ(NewGeoIPMatcher({{"\x01\x02\x03\x04\x05", 8}}).error().Message(),
            "error when loading GeoIP: invalid IP: \x01\x02\x03\x04\x05");
  EXPECT_EQ(NewGeoIPMatcher({{"\x01\x02\x03\x04", 33}}).error().Message(),
            "error when loading GeoIP: not valid ipcidr range: 1.2.3.4/33");
  // Host bits beyond the prefix do not count.
  auto m = NewGeoIPMatcher({{"\x0a\x01\x02\x03", 8}});
  EXPECT_TRUE((*m)->Match(*IPAddr::Parse("10.200.0.1")));
}

// A small MMDB writer for the country kinds the independent writer cannot make (a record that is
// a list or a text at the top): an IPv4 tree of 24-bit records.
std::string mmdbString(std::string_view s) { return std::string(1, char((2 << 5) | s.size())) + std::string(s); }
// A MaxMind value starts with a control byte: type in the top three bits, size in the low five.
// Sizes from 29 up announce extra size bytes, which these helpers do not write, so texts must stay
// under 29 characters; "binary_format_major_version" has 27. Numbers are big-endian.
std::string mmdbU16(uint16_t v) { return std::string{char((5 << 5) | 2), char(v >> 8), char(v & 0xff)}; }
std::string mmdbU32(uint32_t v) {
  return std::string{char((6 << 5) | 4), char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Types above 7 do not fit in three bits: the top bits stay zero and a second byte holds the type
// minus 7, here 4 for an array. The items must already be encoded.
std::string mmdbArray(const std::vector<std::string>& items) {
  std::string out{char(items.size()), char(11 - 7)};
  for (const auto& i : items) out += i;
  return out;
}
// Builds a complete database holding one network, the first len bits of net, with data as its
// record. len must be at least 1, or no branch leads to the data. While the tree is built, ~0u
// marks a branch without an entry and 0x80000000 the branch that ends at the data.
std::string ownMMDB(const std::string& type, uint32_t net, int len, const std::string& data) {
  std::vector<std::array<uint32_t, 2>> nodes(1, {~0u, ~0u});
  uint32_t at = 0;
  for (int i = 0; i < len; i++) {
    // Address bits are followed from the highest down, one node per bit, so a /24 makes 24 nodes.
    int bit = (net >> (31 - i)) & 1;
    if (i == len - 1) {
      nodes[at][bit] = 0x80000000u;
    } else {
      if (nodes[at][bit] == ~0u) {
        nodes.push_back({~0u, ~0u});
        // The node is indexed again after push_back, since growing the vector may move its
        // elements.
        nodes[at][bit] = uint32_t(nodes.size() - 1);
      }
      at = nodes[at][bit];
    }
  }
  const uint32_t n = uint32_t(nodes.size());
  std::string out;
  for (auto& node : nodes) {
    for (uint32_t r : node) {
      // A record below n is a child node, n itself means not found, and larger values point into
      // the data at value - n - 16. With 24 nodes, 24 is a miss and 40 is the first data byte.
      uint32_t v = r == ~0u ? n : r == 0x80000000u ? n + 16 : r;
      out += std::string{char(v >> 16), char(v >> 8), char(v)};
    }
  }
  // The format puts 16 zero bytes between tree and data; the 16 in the record value above accounts
  // for them.
  out += std::string(16, '\0');
  out += data;
  // Readers search for this marker near the end of the file to find the metadata. The \xEF escape
  // ends there because M is not a hex digit.
  out += "\xAB\xCD\xEFMaxMind.com";
  // Opens a map of 9 pairs; the number must change with the keys written below.
  out += std::string(1, char((7 << 5) | 9));
  out += mmdbString("binary_format_major_version") + mmdbU16(2);
  out += mmdbString("binary_format_minor_version") + mmdbU16(0);
  // An unsigned 64-bit number is type 9, so it needs the extended form: size 8, then 9 - 7, then
  // eight bytes with the value 1.
  out += mmdbString("build_epoch") + std::string{char(8), char(9 - 7)} + std::string(7, '\0') + "\x01";
  out += mmdbString("database_type") + mmdbString(type);
  out += mmdbString("description") + std::string(1, char(7 << 5));
  out += mmdbString("ip_version") + mmdbU16(4);
  out += mmdbString("languages") + mmdbArray({});
  // Readers work out where the data begins from this and record_size: 24 nodes of two 24-bit
  // records take 144 bytes.
  out += mmdbString("node_count") + mmdbU32(n);
  out += mmdbString("record_size") + mmdbU16(24);
  return out;
}

TEST_F(GeoTest, MMDBReadersAgreeWithMmdblookup) {
  if (!shell("mmdblookup --version")) GTEST_SKIP() << "mmdb-bin is not installed";
  auto country = (home_ / "fixture-country.mmdb").string();
  ASSERT_TRUE(shell("perl " + fixtures() + "/mmdb.pl country " + country));
  auto db = mmdb::Database::Open(country);
  ASSERT_TRUE(db) << db.error().Message();
  mmdb::IPReader reader(*db);
  EXPECT_EQ(reader.kind(), mmdb::Kind::CountryRecord);
  for (const char* ip : {"1.2.3.4", "2001:db8::5", "9.9.9.9"}) {
    auto theirs = shell("mmdblookup --file " + country + " --ip " + ip + " country iso_code 2>/dev/null");
    std::string want;
    if (theirs) {
      // The tool prints the code in double quotes followed by its type, so the text between the
      // first two quotes is taken. It is lowered because the reader returns country codes in lower
      // case. When the tool fails for an address, want stays empty and the reader must find
      // nothing either.
      auto q = theirs->find('"');
      want = theirs->substr(q + 1, theirs->find('"', q + 1) - q - 1);
      for (auto& c : want) c = char(std::tolower(uint8_t(c)));
    }
    auto got = reader.LookupCode(*IPAddr::Parse(ip));
    EXPECT_EQ(got.empty() ? "" : got.front(), want) << ip;
  }

  for (const char* kind : {"geolite", "ipinfo"}) {
    auto path = (home_ / (std::string(kind) + ".mmdb")).string();
    ASSERT_TRUE(shell("perl " + fixtures() + "/mmdb.pl " + kind + " " + path));
    mmdb::ASNReader asn(*mmdb::Database::Open(path));
    auto [number, org] = asn.LookupASN(*IPAddr::Parse("1.2.3.4"));
    EXPECT_EQ(number, "13335") << kind;
    EXPECT_EQ(org, "Example Net") << kind;
    auto [none, noOrg] = asn.LookupASN(*IPAddr::Parse("9.9.9.9"));
    // For an address without a record, the geolite layout reports the number "0" and the ipinfo
    // layout an empty text.
    EXPECT_EQ(none, std::string(kind) == "geolite" ? "0" : "") << kind;
  }

  // The code-list and single-code kinds, from our own writer.
  auto list = (home_ / "list.mmdb").string();
  writeFile(list, ownMMDB("Kelm-geoip0", 0x01020300, 24, mmdbArray({mmdbString("CN"), mmdbString("HK")})));
  auto listDb = mmdb::Database::Open(list);
  ASSERT_TRUE(listDb) << listDb.error().Message();
  mmdb::IPReader lr(*listDb);
  EXPECT_EQ(lr.kind(), mmdb::Kind::CodeList);
  EXPECT_EQ(lr.LookupCode(*IPAddr::Parse("1.2.3.9")), (std::vector<std::string>{"CN", "HK"}));
  EXPECT_TRUE(lr.LookupCode(*IPAddr::Parse("1.2.4.9")).empty());
  // Same database type with a bare text as the record: it comes back as a list of one, with its
  // case kept.
  writeFile(list, ownMMDB("Kelm-geoip0", 0x01020300, 24, mmdbString("JP")));
  EXPECT_EQ(mmdb::IPReader(*mmdb::Database::Open(list)).LookupCode(*IPAddr::Parse("1.2.3.9")),
            std::vector<std::string>{"JP"});
  writeFile(list, ownMMDB(mmdb::kSingleCodeType, 0x01020300, 24, mmdbString("jp")));
  mmdb::IPReader single(*mmdb::Database::Open(list));
  EXPECT_EQ(single.kind(), mmdb::Kind::SingleCode);
  EXPECT_EQ(single.LookupCode(*IPAddr::Parse("1.2.3.9")), std::vector<std::string>{"jp"});

  // A database that cannot be opened is an error for its look-ups, and the process goes on.
  writeFile(home_ / "geoip.kelmdb", "not a database");
  mmdb::ReloadIP();
  EXPECT_EQ(constant::Path().MMDB(), (home_ / "geoip.kelmdb").string());
  EXPECT_FALSE(mmdb::IPInstance());
  EXPECT_FALSE(mmdb::Verify((home_ / "geoip.kelmdb").string()));
  // copy_file fails on an existing target unless told to overwrite, and the invalid file is still
  // there.
  fs::copy_file(country, home_ / "geoip.kelmdb", fs::copy_options::overwrite_existing);
  // The earlier failed open must not stick: after a reload the next IPInstance call opens the file
  // now in place.
  mmdb::ReloadIP();
  auto inst = mmdb::IPInstance();
  ASSERT_TRUE(inst);
  EXPECT_EQ((*inst)->LookupCode(*IPAddr::Parse("1.2.3.4")), std::vector<std::string>{"us"});
  // Keeps an instance opened from this test's home directory from being carried into later tests.
  mmdb::ReloadIP();
}

TEST_F(GeoTest, DownloadsAreCheckedBeforeTheyReplaceAFile) {
  protoc("GeoSiteList", kSites, "good.dat");
  std::string good = readFile(home_ / "good.dat");
  // The handler answers on the server's side while the test changes the reply, so both take this
  // lock. Mutex, status and body are declared before the server and therefore outlive it.
  std::mutex mu;
  int status = 200;
  std::string body = good;
  http::testing::TestServer server([&](const http::testing::TestRequest&, http::testing::TestResponse& res) {
    std::lock_guard lk(mu);
    res.result(status);
    res.body() = body;
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/GeoSite.dat";
  // The fields are set by position, and GeoSite is the fourth.
  SetGeoXUrls({"", "", "", url});
  // Changes status and body under one lock, so a request never sees the new status with the old
  // body.
  auto set = [&](int s, std::string b) {
    std::lock_guard lk(mu);
    status = s;
    body = std::move(b);
  };

  // A missing file is downloaded, verified and stored privately.
  ASSERT_TRUE(InitGeoSite());
  EXPECT_TRUE(GeoSiteUsed());
  auto path = home_ / "GeoSite.dat";
  EXPECT_EQ(readFile(path), good);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed or invalid download leaves the file as it was and no temporary file behind.
  set(404, "missing");
  // No check is passed, so the refusal comes from the status alone.
  auto r = DownloadToPath(url, path.string(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "404 Not Found");
  set(200, "not a list");
  // The status is fine this time; the error returned by this check, which decodes the temporary
  // file, is what must stop the replacement.
  r = DownloadToPath(url, path.string(), [](const std::string& tmp) -> Result<void> {
    auto data = readFile(tmp);
    auto l = (*GetGeoDataLoader("standard"))->Impl().LoadSiteByBytes(data, "cn");
    if (!l) return Fail(l.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(readFile(path), good);
  size_t files = 0;
  // Each match adds 1, so a leftover whose name extends GeoSite.dat would raise the total to 2;
  // good.dat and in.txt do not count.
  for (auto& e : fs::directory_iterator(home_)) files += e.path().filename().string().starts_with("GeoSite.dat");
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace vantorel::geodata
