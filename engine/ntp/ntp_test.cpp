/*
 * Tests the clock offset, the timestamp conversion, the query and the service against UDP
 * responders on loopback. The fixture collects log lines and replaces the system clock writer with
 * a recorder, so the host's clock stays untouched. Query tests run a private io_context to
 * completion, while service tests use the shared runtime and poll for the expected effect. Offset,
 * hook, log output and the current service are process-wide, so TearDown resets them after each
 * test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "ntp/clock.h"
#include "ntp/service.h"
#include "ntp/sntp.h"

namespace vantorel::ntp {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A small SNTP responder on loopback whose clock runs `skew` ahead of the system clock.
class Responder {
 public:
  // Apart from Good, each value spoils one thing that Query depends on. Silent takes the request
  // but sends nothing, so the client has to run into its timeout.
  enum class Reply { Good, Short, WrongMode, WrongOrigin, KissOfDeath, Silent };

  // Binds to port 0, so the kernel picks a free port, and reads the number back for Address(). The
  // thread starts last, when the members that run() uses are set.
  explicit Responder(std::chrono::nanoseconds skew, Reply reply = Reply::Good) : skew_(skew), reply_(reply) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 50 ms receive timeout brings run() back to its stop_ check; without it the join in the
    // destructor could block in recvfrom for good.
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { run(); });
  }
  // Joins before closing, so the thread cannot use the descriptor after it is closed.
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  // Writes v big-endian: the lowest byte goes to p[7], then v shifts right by 8 for the next one.
  static void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
  }

  void run() {
    while (!stop_) {
      uint8_t req[128];
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(fd_, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A receive timeout returns -1 and takes this branch too, which leads back to the stop_
      // check.
      if (n < 48) continue;
      // Counted before any answer is sent, so the count is already up when a client sees its
      // reply, and silent or spoiled answers count as well.
      requests_++;
      if (reply_ == Reply::Silent) continue;
      auto now = system_clock::now() + std::chrono::duration_cast<system_clock::duration>(skew_);
      uint8_t resp[48] = {};
      resp[0] = 0x24;  // version 4, server
      resp[1] = 2;
      std::memcpy(resp + 24, req + 40, 8);  // originate = the client's transmit field
      // Receive and transmit times are the same instant. The client therefore computes skew plus
      // the distance of `now` from the midpoint of its own send and receive times, which is tiny
      // on loopback.
      put64(resp + 32, ToNtpTime(now));
      put64(resp + 40, ToNtpTime(now));
      size_t len = sizeof(resp);
      switch (reply_) {
        // 40 bytes end just before the transmit timestamp, which starts at offset 40.
        case Reply::Short: len = 40; break;
        // 0x23 keeps version 4 but carries mode 3, the mode of a client request.
        case Reply::WrongMode: resp[0] = 0x23; break;
        case Reply::WrongOrigin: resp[24] ^= 0xff; break;
        // Stratum 0 marks a kiss of death, with its ASCII code in bytes 12 to 15.
        case Reply::KissOfDeath: resp[1] = 0, std::memcpy(resp + 12, "RATE", 4); break;
        default: break;
      }
      sendto(fd_, resp, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  std::chrono::nanoseconds skew_;
  Reply reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Runs the context on the calling thread until no work is left, so the future is ready when get()
// returns the value or rethrows. restart() makes the context usable for another run.
template <class T>
T runOn(asio::io_context& io, Task<T> t) {
  auto fut = asio::co_spawn(io, std::move(t), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

// Takes the address by value, so the coroutine frame owns it across suspensions. The connection is
// closed whether the query succeeded or not.
Task<Result<Response>> queryOnce(std::string address, Clock::duration timeout) {
  auto conn = co_await DialUDP(Context::Background(), "udp", address);
  if (!conn) co_return Fail(conn.error());
  auto r = co_await Query(Context::Background(), **conn, timeout);
  (void)(*conn)->Close();
  co_return r;
}

// How far Now() runs ahead of the system clock.
std::chrono::nanoseconds skewOfNow() { return Now() - system_clock::now(); }

// Waits (generously) until cond holds.
template <class F>
bool eventually(F cond) {
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  // A last look, for a condition that became true during the final sleep.
  return cond();
}

// Tests both differences because either side may be the larger. The 2 s tolerance absorbs the time
// between two clock reads and is far below the skews of hours used here.
bool near(std::chrono::nanoseconds a, std::chrono::nanoseconds b) { return a - b < 2s && b - a < 2s; }

class NtpTest : public ::testing::Test {
 protected:
  // Log lines may arrive from other threads, hence the lock around lines_. The clock hook counts a
  // write even when it then refuses it, so one refused attempt can be told from none.
  void SetUp() override {
    log::SetOutput(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        },
        false);
    SetSystemTimeHook([this](system_clock::time_point t) -> Result<void> {
      writes_++;
      lastWrite_ = t;
      if (failWrites_) return Fail(std::error_code(EPERM, std::system_category()));
      return {};
    });
  }
  void TearDown() override {
    // Comes first: an empty server stops the current service without starting another, so it can
    // no longer write an offset or call the hook, which captures this fixture.
    ReCreateNTPService("", 0, "", nullptr, false);
    SetOffset(0ns);
    SetSystemTimeHook(nullptr);
    log::SetOutput(stdout);
  }
  // Log lines that contain `text`, once at least `atLeast` of them arrived (lines reach the
  // writer shortly after the call) or the wait ran out.
  int logged(const std::string& text, int atLeast = 1) {
    // The result of the wait is ignored; the count is returned either way, so a failed expectation
    // shows the number actually found.
    eventually([&] { return count(text) >= atLeast; });
    return count(text);
  }
  int count(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Adds 1 per matching line, even if the text occurs in it twice.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> writes_{0};
  std::atomic<bool> failWrites_{false};
  // Not atomic: the service calls the hook under its write lock, so read this after Stop(), which
  // takes the same lock.
  system_clock::time_point lastWrite_;
};

TEST_F(NtpTest, NowFollowsOffset) {
  EXPECT_TRUE(near(skewOfNow(), 0ns));
  SetOffset(2s);
  EXPECT_GE(skewOfNow(), 1900ms);
  EXPECT_LE(skewOfNow(), 2100ms);
  SetOffset(-1500ms);
  EXPECT_LE(skewOfNow(), -1400ms);
}

TEST_F(NtpTest, TimestampsRoundTripAcrossEras) {
  // 2085978495 + 2208988800 = 4294967295 is the last second that fits the 32-bit field. One second
  // later the field wraps to 0, and FromNtpTime has to add the era back.
  for (auto t : {system_clock::from_time_t(0), system_clock::from_time_t(2085978495),  // 2036-02-07
                 system_clock::from_time_t(2085978496), system_clock::from_time_t(4000000000)}) {
    // Makes the fraction field count as well: 250 ms becomes 0x40000000.
    t += 250ms;
    auto back = FromNtpTime(ToNtpTime(t));
    EXPECT_LT(std::chrono::abs(back - t), 1us) << system_clock::to_time_t(t);
  }
}

TEST_F(NtpTest, QueryMeasuresSkewedServer) {
  Responder server(3600s);
  asio::io_context io;
  auto r = runOn(io, queryOnce(server.Address(), 5s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(near(r->ClockOffset, 3600s));
  EXPECT_TRUE(near(r->Time - system_clock::now(), 3600s));
}

TEST_F(NtpTest, BadRepliesAreErrors) {
  struct Case {
    Responder::Reply reply;
    const char* want;
  } cases[] = {
      {Responder::Reply::Short, "invalid NTP reply: 40 bytes"},
      {Responder::Reply::WrongMode, "invalid NTP reply: mode 3"},
      {Responder::Reply::WrongOrigin, "NTP reply does not answer the request"},
      {Responder::Reply::KissOfDeath, "NTP server sent kiss of death RATE"},
      {Responder::Reply::Silent, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    Responder server(3600s, c.reply);
    asio::io_context io;
    // The 300 ms limit matters for Silent, which ends only by timeout; the other cases are refused
    // as soon as their reply is read.
    auto r = runOn(io, queryOnce(server.Address(), 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(NtpTest, ServiceCorrectsNowAndRecreationReplacesIt) {
  // Skews of opposite sign show which server the current offset came from.
  Responder first(3600s), second(-7200s);
  ReCreateNTPService(first.Address(), 30, "", nullptr, false);
  ASSERT_TRUE(eventually([] { return near(skewOfNow(), 3600s); })) << Offset().count();
  EXPECT_EQ(first.Requests(), 1);  // one query at start; the next one is 30 minutes away
  EXPECT_EQ(logged("NTP service start, sync system time is false"), 1);
  // The measured offset is within milliseconds of the skew, on either side of it.
  EXPECT_EQ(logged("System clock is behind NTP time by "), 1);
  // An offset just above 3600 s prints as 1h0m0 and more digits, one just below as 59m59.9 and
  // more, so exactly one of the two texts must match.
  EXPECT_EQ(count("behind NTP time by 1h0m0") + count("behind NTP time by 59m59.9"), 1);

  // The old service is stopped (offset back to 0) before the new one starts.
  ReCreateNTPService(second.Address(), 30, "", nullptr, false);
  ASSERT_TRUE(eventually([] { return near(skewOfNow(), -7200s); })) << Offset().count();
  // Leaves time for a late write of the stopped service to show, if it made one.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(near(skewOfNow(), -7200s));
  EXPECT_EQ(first.Requests(), 1);
  EXPECT_EQ(logged("NTP service stop"), 1);
  EXPECT_EQ(logged("System clock is ahead of NTP time by "), 1);
  EXPECT_EQ(count("ahead of NTP time by 1h59m59.9") + count("ahead of NTP time by 2h0m0"), 1);
  EXPECT_EQ(writes_, 0);

  // No server (or interval 0): nothing runs and the engine is back on the system clock at once.
  ReCreateNTPService(second.Address(), 0, "", nullptr, false);
  // Needs no wait, because Stop clears the offset before ReCreateNTPService returns.
  EXPECT_EQ(Offset(), 0ns);
  EXPECT_TRUE(near(skewOfNow(), 0ns));
}

TEST_F(NtpTest, ThreeFailedAttemptsThenWaitForTick) {
  Responder broken(3600s, Responder::Reply::Short);
  SetOffset(5s);  // a previous measurement is kept when updates fail
  // Held by a shared_ptr because Start calls shared_from_this().
  auto svc = std::make_shared<Service>(broken.Address(), DialUDP, 1h, false);
  svc->Start(Runtime::Default().Next());
  ASSERT_TRUE(eventually([&] { return broken.Requests() >= 3; }));
  std::this_thread::sleep_for(300ms);
  // One update makes three attempts, and with an interval of 1 h no fourth request can come yet.
  // The three failures give a single warning, since update returns only the last error.
  EXPECT_EQ(broken.Requests(), 3);
  EXPECT_EQ(logged("Sync time failed: invalid NTP reply: 40 bytes"), 1);
  EXPECT_EQ(Offset(), 5s);
  svc->Stop();
  EXPECT_EQ(Offset(), 0ns);
}

TEST_F(NtpTest, SystemClockWriteGoesThroughHook) {
  Responder server(3600s);
  // Successful write: the system clock carries the correction, so the offset is not added again.
  auto ok = std::make_shared<Service>(server.Address(), DialUDP, 50ms, true);
  ok->Start(Runtime::Default().Next());
  ASSERT_TRUE(eventually([&] { return writes_ >= 2; }));
  ok->Stop();
  // The hook received the server's transmit time, which runs 3600 s ahead of the untouched host
  // clock.
  EXPECT_TRUE(near(lastWrite_ - system_clock::now(), 3600s));
  EXPECT_EQ(Offset(), 0ns);
  EXPECT_GE(logged("Sync system time success: ", 2), 2);
  {
    std::lock_guard lk(mu_);
    std::regex when(R"(Sync system time success: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4})");
    EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [&](auto& l) { return std::regex_search(l, when); }));
  }

  // Failing write: tried once, then the service only corrects its own clock.
  writes_ = 0;
  failWrites_ = true;
  // The responder is shared with the first half of the test, so its requests are counted from
  // here.
  int before = server.Requests();
  auto denied = std::make_shared<Service>(server.Address(), DialUDP, 50ms, true);
  denied->Start(Runtime::Default().Next());
  // The third request can only follow a finished update, so the offset is stored by now. It also
  // shows that the loop goes on after the refused write.
  ASSERT_TRUE(eventually([&] { return server.Requests() >= before + 3; }));
  EXPECT_TRUE(near(skewOfNow(), 3600s));
  denied->Stop();
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(logged("Write time to system: Operation not permitted"), 1);
}

TEST_F(NtpTest, DialerProxyIsNotBypassed) {
  Responder server(3600s);
  ReCreateNTPService(server.Address(), 30, "some-proxy", nullptr, false);
  std::this_thread::sleep_for(300ms);
  // The responder is reachable directly, so any request counted here would mean that the service
  // had gone around the named proxy.
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_EQ(Offset(), 0ns);
}

}  // namespace
}  // namespace vantorel::ntp
