#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/asio.h"
#include "component/http/test_server.h"
#include "component/resource/fetcher.h"
#include "constant/path.h"

namespace vantorel::resource {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::TestRequest;
using http::testing::TestResponse;
using http::testing::TestServer;

// Uses a new io_context per call and returns once the task has finished; f.get() passes on its
// value or rethrows its exception. Work the fetcher spawned on its own executor carries on
// afterwards.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// The parser of these tests: content must start with "ok:"; the value is the rest.
Result<std::string> parse(std::string_view data) {
  // substr clips at the end, so content under three bytes is rejected without throwing; "ok:"
  // alone is valid and gives an empty value.
  if (data.substr(0, 3) != "ok:") return Fail(Error::New("bad content"));
  return std::string(data.substr(3));
}

struct Installed {
  std::mutex mu;
  std::vector<std::string> values;
  void add(const std::string& v) {
    std::lock_guard lk(mu);
    values.push_back(v);
  }
  size_t size() {
    std::lock_guard lk(mu);
    return values.size();
  }
  // Empty before the first install, so it can be polled from the start.
  std::string last() {
    std::lock_guard lk(mu);
    return values.empty() ? "" : values.back();
  }
};

// A file that cannot be opened reads as empty, so the comparison fails instead of throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Rewrites the file in place, so a watcher reload may catch it empty; parse rejects that and the
// earlier value stays.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return p();
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the remove_all below clears what an
    // aborted run may have left.
    dir_ = fs::temp_directory_path() / ("vantorel-resource-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_.string());
    // TearDown does not restore this setting, and one test turns it off.
    SetETag(true);
  }
  void TearDown() override {
    constant::Path().SetHomeDir(oldHome_);
    fs::remove_all(dir_);
  }

  // With the default interval of zero no pull task starts, so an HTTP test makes every download
  // itself. The hook points into the fixture and must not run after it is gone; Close guarantees
  // that.
  FetcherPtr<std::string> fetcher(VehiclePtr v, std::chrono::nanoseconds interval = 0s) {
    return Fetcher<std::string>::New("p", interval, std::move(v), parse,
                                     [this](const std::string& s) { installed_.add(s); });
  }

  fs::path dir_;
  std::string oldHome_;
  Installed installed_;
};

TEST_F(ResourceTest, SafeWriteReplacesWholeWithPrivateMode) {
  auto path = dir_ / "a" / "b" / "copy.yaml";
  ASSERT_TRUE(SafeWrite(path.string(), "one"));
  ASSERT_TRUE(SafeWrite(path.string(), "two"));
  EXPECT_EQ(readFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ResourceTest, FileVehicleLoadsWatchesAndKeepsValueOnBadContent) {
  auto path = dir_ / "rules.txt";
  writeFile(path, "ok:first");
  auto f = fetcher(NewFileVehicle(path.string()));
  auto r = run(f->Initial());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, "first");
  EXPECT_EQ(f->VehicleType(), VehicleType::File);

  // The same bytes again: nothing new, no parse.
  auto same = run(f->Update());
  ASSERT_TRUE(same);
  // Success without a value: the matching hash ended the load before parse, and the count below
  // shows that the hook did not run.
  EXPECT_FALSE(*same);
  EXPECT_EQ(installed_.size(), 1u);

  // A change of the file reloads it through the watcher.
  writeFile(path, "ok:second");
  EXPECT_TRUE(eventually([&] { return installed_.last() == "second"; }));

  // Content that does not parse leaves the value and the file's hash as they were.
  auto before = f->Hash();
  writeFile(path, "garbage");
  // The watcher may reload the same garbage meanwhile. Loads run one at a time and a failed parse
  // stores no hash, so this call still meets new content and fails.
  auto bad = run(f->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad content");
  EXPECT_EQ(f->Hash(), before);
  EXPECT_EQ(installed_.last(), "second");

  // Side-loaded bytes are installed and written to the file.
  auto side = run(f->SideUpdate("ok:side"));
  ASSERT_TRUE(side && *side);
  EXPECT_EQ(readFile(path), "ok:side");
  f->Close();
}

TEST_F(ResourceTest, MissingFileFailsButWatcherLoadsItLater) {
  auto path = dir_ / "later.txt";
  auto f = fetcher(NewFileVehicle(path.string()));
  // The read fails, but Initial still calls startPullLoop before returning the error, which leaves
  // the watcher armed for the write below.
  EXPECT_FALSE(run(f->Initial()));
  writeFile(path, "ok:arrived");
  EXPECT_TRUE(eventually([&] { return installed_.last() == "arrived"; }));
  f->Close();

  // No directory at all: the watcher cannot be armed, and Initial says so.
  auto g = fetcher(NewFileVehicle((dir_ / "none" / "x.txt").string()));
  EXPECT_FALSE(run(g->Initial()));
}

struct Site {
  std::mutex mu;
  int status = 200;
  std::string body = "ok:v1";
  std::string etag = "\"v1\"";
  int conditional = 0;
  int requests = 0;
  // Declared after the fields its handler uses: members are built in order and destroyed in
  // reverse, so the server never outlives them.
  TestServer server{[this](const TestRequest& req, TestResponse& res) {
    std::lock_guard lk(mu);
    requests++;
    if (!req[boost::beast::http::field::if_none_match].empty()) {
      // Counts every conditional request, also one whose ETag is out of date and gets the full
      // body.
      conditional++;
      if (req[boost::beast::http::field::if_none_match] == etag) {
        res.result(304);
        return;
      }
    }
    res.result(status);
    if (!etag.empty()) res.set(boost::beast::http::field::etag, etag);
    res.body() = body;
  }};
  std::string url() { return "http://127.0.0.1:" + std::to_string(server.Port()) + "/rules"; }
  // Changes all three under one lock, so a request never sees a mixed answer.
  void set(int s, std::string b, std::string e) {
    std::lock_guard lk(mu);
    status = s;
    body = std::move(b);
    etag = std::move(e);
  }
};

TEST_F(ResourceTest, HTTPVehicleETagsStatusesAndLocalCopy) {
  Site site;
  auto copy = dir_ / "rules" / "copy.txt";
  auto f = fetcher(NewHTTPVehicle(site.url(), copy.string(), "", {}, 5s, 0));
  auto r = run(f->Initial());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, "v1");
  EXPECT_EQ(readFile(copy), "ok:v1");

  // The server knows the ETag: 304, nothing changes, and the copy's time moves to now.
  fs::last_write_time(copy, fs::file_time_type::clock::now() - 1h);
  auto same = run(f->Update());
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(*same);
  EXPECT_EQ(site.conditional, 1);
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(copy), 1min);

  // New content arrives and replaces the copy.
  site.set(200, "ok:v2", "\"v2\"");
  auto changed = run(f->Update());
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(**changed, "v2");
  EXPECT_EQ(readFile(copy), "ok:v2");

  // A 404 and an invalid body are failures that keep the copy and the value.
  site.set(404, "ok:not-this", "");
  auto missing = run(f->Update());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "404 Not Found");
  site.set(200, "garbage", "\"v3\"");
  EXPECT_FALSE(run(f->Update()));
  EXPECT_EQ(readFile(copy), "ok:v2");
  EXPECT_EQ(installed_.last(), "v2");
  // One failure was counted in Update for the 404 and one in loadBuf for the parse; the v2 load
  // before them had reset the count.
  EXPECT_EQ(f->Attempts(), 2);

  // Without ETag support no condition is sent.
  SetETag(false);
  // Serves the installed bytes again in full. The hash alone marks them unchanged, which counts as
  // success and takes Attempts from 2 to 0.
  site.set(200, "ok:v2", "\"v2\"");
  int before = site.conditional;
  EXPECT_TRUE(run(f->Update()));
  EXPECT_EQ(site.conditional, before);
  EXPECT_EQ(f->Attempts(), 0);
}

TEST_F(ResourceTest, HTTPVehicleSizeLimitAndUnaskedNotModified) {
  Site site;
  site.set(200, "ok:0123456789", "");
  // The last argument caps the body at 6 bytes: "ok:0123456789" becomes "ok:012", which still
  // parses, so the load succeeds with "012".
  auto f = fetcher(NewHTTPVehicle(site.url(), (dir_ / "c").string(), "", {}, 5s, 6));
  auto r = run(f->Update());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "012");

  site.set(304, "", "");
  auto g = fetcher(NewHTTPVehicle(site.url(), (dir_ / "d").string(), "", {}, 5s, 0));
  // g has loaded nothing, so a 304 confirms no content it holds and has to be an error.
  auto n = run(g->Update());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "304 Not Modified");
}

TEST_F(ResourceTest, LocalCopyAgeDecidesFirstPull) {
  Site site;
  auto copy = dir_ / "copy.txt";
  writeFile(copy, "ok:local");
  // A copy younger than the interval: loaded, nothing downloaded.
  auto f = fetcher(NewHTTPVehicle(site.url(), copy.string(), "", {}, 5s, 0), 1h);
  auto r = run(f->Initial());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "local");
  // Gives a wrongly started download time to reach the server.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(site.requests, 0);
  f->Close();

  // A copy older than the interval: loaded at once, then refreshed by the pull task.
  fs::last_write_time(copy, fs::file_time_type::clock::now() - 2h);
  auto g = fetcher(NewHTTPVehicle(site.url(), copy.string(), "", {}, 5s, 0), 1h);
  ASSERT_TRUE(run(g->Initial()));
  EXPECT_TRUE(eventually([&] { return installed_.last() == "v1"; }));
  // Ends the pull task and clears the hook while the server and the fixture still exist.
  g->Close();
}

}  // namespace
}  // namespace vantorel::resource
