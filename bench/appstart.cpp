// The account client's cost per request against its floor, in one run (bench/appstart.sh prints
// the start-up figures beside it):
//   app.account_rtt_ratio   GET /user/profile through AccountApiClient (the whole hook chain: token
//                           gate, error report, retry, request log, JSON reading) / a bare libcurl
//                           loop, one handle kept alive, to the same fake service, same TLS and CA,
//                           the same request headers
//   app.account_cpu_*_us    the main thread's processor time per request of each (steadier than
//                           the round trip on a loaded machine)
// Both talk to one fake account service in this process, signed in as the demo user; rounds of
// each alternate and the median round counts.
// Usage: bench_appstart [--requests N]

#include <curl/curl.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "account/api_client.h"
#include "account/endpoints.h"
#include "account/secure_store.h"
#include "control/shell.h"
#include "desktop/preferences_store.h"
#include "runtime/async.h"
#include "tests/fake_account/fake_account.h"

namespace app = vantorel::app;
namespace fake = vantorel::fake_account;
using Clock = std::chrono::steady_clock;

namespace {

class SilentUi final : public app::AccountUi {
 public:
  void toast(const std::string&) override {}
  void showLoading(const std::string&, int) override {}
  void hideLoading() override {}
};

// Runs a task to its end on the Qt loop.
template <class T>
T finish(app::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_appstart: %s\n", why.c_str());
  std::exit(1);
}

// n GETs of /user/profile through the client; seconds.
app::Task<double> clientRound(app::account::AccountApiClient& client, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string path = "/user/profile";
    auto task = client.get(std::move(path));
    app::account::AccountReply reply = co_await std::move(task);
    if (reply.status != 200 || !reply.object()) fail(fmt::format("profile answered {}: {}", reply.status, reply.text));
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// n GETs of the same address on one kept-alive libcurl handle; seconds.
double bareRound(CURL* e, int n) {
  std::string body;
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    body.clear();
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) fail(fmt::format("bare GET failed: {} {}", curl_easy_strerror(rc), status));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The calling thread's processor time, in seconds.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  int requests = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--requests") requests = std::max(10, std::atoi(argv[++i]));
  curl_global_init(CURL_GLOBAL_DEFAULT);

  QTemporaryDir dir;
  fake::Options opts;
  opts.certs = fake::makeCertificates();
  fake::FakeAccountService service(opts);
  service.start();
  const std::string ca = dir.filePath("ca.pem").toStdString();
  std::ofstream(ca) << opts.certs.caPem;

  auto secrets = std::make_shared<app::account::MemorySecureStore>();
  auto prefs = app::desktop::PreferencesStore::load(dir.filePath("preferences.ini"));
  app::account::AccountApiClient client(secrets, prefs, std::make_shared<SilentUi>());
  client.setExtraCaFile(ca);
  finish(client.configureBaseUrl(service.baseUrl()));
  app::account::AuthApi auth(client);
  auto signedIn = finish(auth.login(fake::FakeAccountService::kDemoEmail, fake::FakeAccountService::kDemoPassword));
  auto token = finish(secrets->read("access_token"));
  if (!signedIn || !token) fail("the demo user could not sign in");

  CURL* e = curl_easy_init();
  const std::string url = service.baseUrl() + "/user/profile";
  // The request the client sends, header for header: its two fixed headers and the token, and the
  // encodings its transport accepts. The service reads every header (its journal keeps them), so a
  // shorter request would make the floor cheaper than the same request can be.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "User-Agent: VantorelApp/1.0.0");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);

  // Warm both paths (connections, TLS sessions), then alternate rounds.
  finish(clientRound(client, 10));
  bareRound(e, 10);
  const int rounds = 5, perRound = std::max(2, requests / rounds);
  std::vector<double> viaClient, bare;
  double cpuClient = 0, cpuBare = 0;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = threadCpu();
    viaClient.push_back(finish(clientRound(client, perRound)) / perRound);
    const double t1 = threadCpu();
    bare.push_back(bareRound(e, perRound) / perRound);
    cpuClient += t1 - t0;
    cpuBare += threadCpu() - t1;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  service.stop();

  const double c = median(viaClient), b = median(bare);
  std::printf("app.account_rtt_client_us %.1f\n", c * 1e6);
  std::printf("app.account_rtt_bare_us %.1f\n", b * 1e6);
  std::printf("app.account_rtt_ratio %.2f\n", c / b);
  std::printf("app.account_cpu_client_us %.1f\n", cpuClient / (rounds * perRound) * 1e6);
  std::printf("app.account_cpu_bare_us %.1f\n", cpuBare / (rounds * perRound) * 1e6);
  return 0;
}
