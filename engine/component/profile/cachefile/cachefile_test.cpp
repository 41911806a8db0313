// The cache file on a real LMDB file in a temporary directory: buckets, the storage limits and
// eviction order, corrupted values, the store-selected switch, fake-IP values, files that cannot
// be opened or are not store files, and the MessagePack records.

#include "component/profile/cachefile/cachefile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/log/log.h"
#include "component/profile/profile.h"
#include "component/resource/vehicle.h"
#include "tests/support/log_tap.h"
#include "tests/support/peers.h"

namespace vantorel::cachefile {
namespace {

using testing::TempDir;

// Borrows the string's bytes. A temporary argument works only because it lives until the end of
// the full expression that makes the call.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using vantorel::testing::LogTap;

class CacheFileTest : public ::testing::Test {
 protected:
  // The store-selected switch is global to the process, so it is set before each test and restored
  // in TearDown, whatever the test did to it. The store is opened without durable because one test
  // writes over 16,000 entries, each in its own commit.
  void SetUp() override {
    profile::SetStoreSelected(true);
    cf_ = CacheFile::Open(dir_.Path() + "/cache.db", false);
    ASSERT_TRUE(cf_->IsOpen());
  }
  void TearDown() override { profile::SetStoreSelected(true); }
  // A storage entry written with a chosen time, as an earlier SetStorage would have left it.
  void putAt(const std::string& key, size_t size, int64_t sec) {
    StorageData d{std::vector<uint8_t>(size, 'x'), Timestamp{sec, 0}};
    ASSERT_TRUE(cf_->Put("storage", key, Encode(d)));
  }
  // Looks at the raw bytes. GetStorage would delete a value that does not decode and so change
  // what is being checked.
  bool has(const std::string& key) { return cf_->Get("storage", key).has_value(); }

  // Declared before cf_ so that it is destroyed after it, and the store is closed while its
  // directory object still exists.
  TempDir dir_;
  std::unique_ptr<CacheFile> cf_;
};

TEST_F(CacheFileTest, BucketsRoundTripAndSurviveReopen) {
  cf_->SetSelected("Proxy", "node-b");
  cf_->SetSelected("Auto", "");
  EtagWithHash e{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "\"abc\"", Timestamp{1700000000, 5}};
  cf_->SetETagWithHash("https://example.test/sub", e);
  cf_->SetSubscriptionInfo("prov", "upload=1; download=2");
  cf_->SetStorage("k", bytes("{\"a\":1}"));

  cf_.reset();
  cf_ = CacheFile::Open(dir_.Path() + "/cache.db", false);
  auto m = cf_->SelectedMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-b"}}));
  EXPECT_EQ(cf_->GetETagWithHash("https://example.test/sub"), e);
  EXPECT_EQ(cf_->GetSubscriptionInfo("prov"), "upload=1; download=2");
  auto s = cf_->GetStorage("k");
  EXPECT_EQ(std::string(s.begin(), s.end()), "{\"a\":1}");
  cf_->DeleteStorage("k");
  EXPECT_TRUE(cf_->GetStorage("k").empty());

  // Absent entries read as empty values.
  EXPECT_EQ(cf_->GetETagWithHash("https://never.test/"), EtagWithHash{});
  EXPECT_EQ(cf_->GetSubscriptionInfo("none"), "");

  struct stat st {};
  ASSERT_EQ(::stat((dir_.Path() + "/cache.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The write of "b" is dropped while the switch is off, so turning it on again shows the earlier
// "a".
TEST_F(CacheFileTest, StoreSelectedOffStoresNothingAndReadsNone) {
  cf_->SetSelected("G", "a");
  profile::SetStoreSelected(false);
  cf_->SetSelected("G", "b");
  EXPECT_FALSE(cf_->SelectedMap().has_value());
  profile::SetStoreSelected(true);
  EXPECT_EQ(cf_->SelectedMap()->at("G"), "a");
}

TEST_F(CacheFileTest, StorageSizeLimits) {
  // Each pair sits on a limit or one past it. The third case needs the whole budget: the single
  // byte from the first case plus 1048576 is too much, so that entry is evicted.
  struct Case {
    size_t keyLen, dataLen;
    bool stored;
    const char* warning;
  } cases[] = {
      {64, 1, true, nullptr},
      {65, 1, false, "key exceeds 64 bytes"},
      {1, kMaxStorageTotal, true, nullptr},
      {2, kMaxStorageTotal + 1, false, "payload exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    LogTap tap;
    // The lengths 64, 65, 1 and 2 already make the keys distinct, so has cannot find an entry left
    // by an earlier case.
    std::string key(c.keyLen, c.dataLen > 1 ? 'd' : 'k');
    cf_->SetStorage(key, std::vector<uint8_t>(c.dataLen, 'x'));
    EXPECT_EQ(has(key), c.stored) << c.keyLen << "/" << c.dataLen;
    if (c.warning) {
      EXPECT_TRUE(tap.Has(c.warning)) << c.warning;
    }
  }
}

TEST_F(CacheFileTest, EvictsOldestUntilWithinLimits) {
  // Entry count: a new key evicts exactly the oldest; rewriting a present key evicts nothing.
  for (size_t i = 0; i < kMaxStorageEntries; ++i) putAt("e" + std::to_string(i), 1, 1000 + int64_t(i));
  // Only the 16383 other entries are counted, which is below the limit, so nothing is evicted. The
  // rewrite also gives e5 the current time.
  cf_->SetStorage("e5", bytes("y"));
  EXPECT_TRUE(has("e0"));
  {
    LogTap tap;
    // Now 16384 others exist, so one must go. e0 carries the lowest time, 1000, and removing it
    // brings the count to 16383.
    cf_->SetStorage("new", bytes("z"));
    EXPECT_TRUE(tap.Has("[CacheFile] evict storage entry e0 to make room for new"));
  }
  EXPECT_FALSE(has("e0"));
  EXPECT_TRUE(has("e1"));
  EXPECT_TRUE(has("new"));
}

TEST_F(CacheFileTest, EvictsBySizeOldestFirstThenByKey) {
  putAt("older", 600000, 100);
  putAt("newer", 400000, 200);
  // 600000 + 400000 + 100000 is over 1048576. Dropping "older" leaves 500000, so "newer" stays.
  cf_->SetStorage("third", std::vector<uint8_t>(100000, 'x'));
  EXPECT_FALSE(has("older"));
  EXPECT_TRUE(has("newer"));
  EXPECT_TRUE(has("third"));

  // Equal times: the smaller key goes first.
  TempDir d2;
  auto cf = CacheFile::Open(d2.Path() + "/cache.db", false);
  StorageData big{std::vector<uint8_t>(600000, 'x'), Timestamp{50, 0}};
  ASSERT_TRUE(cf->Put("storage", "b", Encode(big)));
  ASSERT_TRUE(cf->Put("storage", "a", Encode(big)));
  // The two entries hold 1200000 bytes, which Put permits. Removing "a" gives 600000 + 1000 and
  // ends the eviction, although "b" is just as old.
  cf->SetStorage("c", std::vector<uint8_t>(1000, 'x'));
  EXPECT_FALSE(cf->Get("storage", "a"));
  EXPECT_TRUE(cf->Get("storage", "b"));
}

TEST_F(CacheFileTest, CorruptedStorageValuesAreDropped) {
  // The first byte is not a MessagePack map header, so decoding fails at once.
  ASSERT_TRUE(cf_->Put("storage", "bad", "\xc1garbage"));
  ASSERT_TRUE(cf_->Put("storage", "bad2", ""));
  {
    LogTap tap;
    EXPECT_TRUE(cf_->GetStorage("bad").empty());
    EXPECT_TRUE(tap.Has("[CacheFile] read cache for key bad failed"));
  }
  EXPECT_FALSE(has("bad"));
  {
    LogTap tap;
    // Writing an unrelated key scans the whole bucket, and that scan removes bad2 without it ever
    // being read.
    cf_->SetStorage("ok", bytes("1"));
    EXPECT_TRUE(tap.Has("[CacheFile] drop corrupted storage entry bad2"));
  }
  EXPECT_FALSE(has("bad2"));
  EXPECT_TRUE(has("ok"));
}

TEST_F(CacheFileTest, BatchWriteForEachAndDrop) {
  ASSERT_TRUE(cf_->Write("fakeip", {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // Covers a deletion, a deletion of an absent key that must not fail the batch, and an overwrite.
  ASSERT_TRUE(cf_->Write("fakeip", {{"b", std::nullopt}, {"missing", std::nullopt}, {"a", "9"}}));
  std::vector<std::pair<std::string, std::string>> seen;
  cf_->ForEach("fakeip", [&](std::string_view k, std::string_view v) { seen.emplace_back(k, v); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "9"}, {"c", "3"}}));
  EXPECT_FALSE(cf_->Get("fakeip6", "a"));  // the buckets are apart
  ASSERT_TRUE(cf_->Drop("fakeip"));
  EXPECT_FALSE(cf_->Get("fakeip", "c"));
}

TEST(CacheFileOpen, UnopenableFileMakesEveryOperationANoOp) {
  TempDir dir;
  LogTap tap;
  // LMDB does not create parent directories. The resulting error is not one that marks a file as
  // invalid, so no removal is tried.
  auto cf = CacheFile::Open(dir.Path() + "/missing/dir/cache.db", false);
  EXPECT_FALSE(cf->IsOpen());
  EXPECT_TRUE(tap.Has("[CacheFile] can't open cache file"));
  cf->SetSelected("G", "a");
  cf->SetStorage("k", bytes("v"));
  EXPECT_FALSE(cf->SelectedMap());
  EXPECT_TRUE(cf->GetStorage("k").empty());
  // Drop and Write report success on a closed store, so callers need no special case.
  EXPECT_TRUE(cf->Drop("fakeip"));
  EXPECT_TRUE(cf->Write("fakeip", {{"k", "v"}}));
}

TEST(CacheFileOpen, InvalidFileIsReplaced) {
  TempDir dir;
  // The filler is no LMDB header, so the first open reports an invalid file and Open takes its
  // replace path.
  std::string path = dir.Write("cache.db", std::string(8192, '\x5a'));
  LogTap tap;
  auto cf = CacheFile::Open(path, false);
  ASSERT_TRUE(cf->IsOpen());
  EXPECT_TRUE(tap.Has("[CacheFile] remove invalid cache file and create new one"));
  cf->SetSubscriptionInfo("p", "x");
  EXPECT_EQ(cf->GetSubscriptionInfo("p"), "x");
}

// One process holds the file: a second opener (another core on the same home) gives up after a
// second and makes every operation a no-op, so neither overwrites the other's bindings.
TEST(CacheFileOpen, FileHeldElsewhereIsNotShared) {
  TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  auto first = CacheFile::Open(path, false);
  ASSERT_TRUE(first->IsOpen());
  first->SetSubscriptionInfo("p", "first");
  {
    LogTap tap;
    auto second = CacheFile::Open(path, false);
    EXPECT_FALSE(second->IsOpen());
    EXPECT_TRUE(tap.Has("[CacheFile] can't open cache file: held by another process"));
    second->SetSubscriptionInfo("p", "second");
  }
  EXPECT_EQ(first->GetSubscriptionInfo("p"), "first");
  first.reset();
  auto again = CacheFile::Open(path, false);
  ASSERT_TRUE(again->IsOpen());
  EXPECT_EQ(again->GetSubscriptionInfo("p"), "first");
}

// A file whose meta pages are sound but whose other pages are not (cut short by a full disk or a
// copy that stopped, zeroed or overwritten by a crash) would end the process at the first read of
// a bad page; the open replaces it instead.
TEST(CacheFileOpen, DamagedPagesAreReplaced) {
  TempDir dir;
  const std::string path = dir.Path() + "/cache.db";
  {
    auto cf = CacheFile::Open(path, false);
    for (int i = 0; i < 2000; i++) cf->SetSubscriptionInfo("provider-" + std::to_string(i), std::string(100, 'x'));
  }
  const std::string whole = *resource::ReadWholeFile(path);
  const size_t metas = 8192;  // two meta pages of 4 KiB
  ASSERT_GT(whole.size(), 4 * metas);
  std::string random(whole.size() - metas, '\0');
  std::mt19937 rng(7);
  for (auto& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut after the meta pages", whole.substr(0, metas)},
      {"cut in the middle", whole.substr(0, whole.size() / 2)},
      {"one byte short", whole.substr(0, whole.size() - 1)},
      {"pages zeroed", whole.substr(0, metas) + std::string(whole.size() - metas, '\0')},
      {"pages overwritten", whole.substr(0, metas) + random},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((path + "-lock").c_str());
    dir.Write("cache.db", c.content);
    LogTap tap;
    auto cf = CacheFile::Open(path, false);
    ASSERT_TRUE(cf->IsOpen());
    EXPECT_TRUE(tap.Has("[CacheFile] remove invalid cache file and create new one"));
    EXPECT_EQ(cf->GetSubscriptionInfo("provider-1999"), "");
    cf->SetSubscriptionInfo("p", "x");
    EXPECT_EQ(cf->GetSubscriptionInfo("p"), "x");
  }
  // A sound file is kept whole.
  ::unlink((path + "-lock").c_str());
  dir.Write("cache.db", whole);
  auto cf = CacheFile::Open(path, false);
  EXPECT_EQ(cf->GetSubscriptionInfo("provider-1999"), std::string(100, 'x'));
}

TEST(CacheFileRecords, RoundTripEveryTimestampForm) {
  for (Timestamp t : {Timestamp{1700000000, 0}, Timestamp{1700000000, 123456789}, Timestamp{(int64_t{1} << 34) + 5, 7},
                      Timestamp{-62135596800, 0}}) {
    EtagWithHash e{{}, "tag", t};
    auto enc = Encode(e);
    auto dec = DecodeEtagWithHash(bytes(enc));
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(*dec, e);
    StorageData s{std::nullopt, t};
    auto enc2 = Encode(s);
    auto dec2 = DecodeStorageData(bytes(enc2));
    ASSERT_TRUE(dec2);
    EXPECT_EQ(*dec2, s);
  }
  // Keys in another order and an unknown key decode by name.
  using namespace std::string_literals;
  std::string m =
      "\x83\xa4Time\xd6\xff\x00\x00\x00\x10\xa5"
      "Extra\x92\x01\xa1x\xa4"
      "Data\xc4\x02hi"s;
  auto d = DecodeStorageData(bytes(m));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Time, (Timestamp{16, 0}));
  EXPECT_EQ(std::string(d->Data->begin(), d->Data->end()), "hi");
  // Truncated input fails instead of reading past the end.
  for (size_t n = 0; n < m.size(); ++n) EXPECT_FALSE(DecodeStorageData(bytes(m.substr(0, n)))) << n;
}

}  // namespace
}  // namespace vantorel::cachefile
