/*
 * Runs trackers and a manager together and compares the two sets of figures they keep: a tracker's
 * own counts and the manager's totals and rate. The tests wrap a fake or real connection with
 * NewTCPTracker or NewUDPTracker on a local Manager, move a known number of bytes and then check
 * counts, table entry and lifetime. A local Manager has no ticker, so its rate changes only where
 * a test calls Tick or ResetStatistic. Trackers point back to their manager, so the manager is
 * declared first and outlives them. JoinHook is shared by the whole process, so the test that sets
 * it also clears it.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/asio.h"
#include "common/net/relay.h"
#include "common/net/udp_conn.h"
#include "common/pool/alloc.h"
#include "tests/support/net_util.h"
#include "tests/support/statistic_stress.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace vantorel::statistic {
namespace {

using net::nettest::Bytes;
using net::nettest::ReadAll;
using net::nettest::ReadN;
using net::nettest::RunTask;
using net::nettest::Str;
using net::nettest::TcpPair;
using stress::NullConn;

// An outbound stream over a real connection: passes reads and writes through (so a copy loop may
// reach the socket beneath) and counts closes; its close can be made to fail.
class ChainConn final : public constant::Conn {
 public:
  explicit ChainConn(net::ConnPtr inner, constant::Chain chain = {"DIRECT"})
      : inner_(std::move(inner)), chain_(std::move(chain)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  // The inner connection is really closed even when failClose turns the result into an error, so a
  // test of the failure path leaks no socket.
  Result<void> Close() override {
    closes.fetch_add(1);
    auto r = inner_->Close();
    if (failClose) return Fail(Error::New("close failed"));
    return r;
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Together with the two answers below, this lets the relay look past the wrapper; the rise in
  // SpliceCopies expected by the first test depends on it.
  net::Conn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "example.com:443"; }

  // Atomic because the close may come from the test's thread or from the thread that runs the
  // io_context.
  std::atomic<int> closes{0};
  // A plain flag: set it before another thread can reach the connection.
  bool failClose = false;

 private:
  net::ConnPtr inner_;
  constant::Chain chain_;
};

// A rule with fixed answers. Making a tracker reads only RuleType and Payload, which end up as
// "rule" and "rulePayload" in the JSON; the other methods just satisfy the interface.
class FakeRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "PROXY"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
};

// "2006-01-02T15:04:05[.fraction](Z|+07:00)": RFC 3339 with at most nine fractional digits.
bool isRFC3339Nano(std::string_view s) {
  // The bounds test comes first, so asking for digits past the end gives false. The loop over the
  // fraction below relies on that to stop at the end of the text.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // Twenty is the shortest valid form, 19 characters of date and time plus "Z". The check also
  // keeps the fixed indexes below within the text.
  if (s.size() < 20) return false;
  // Checks digits and separators by position only; the values of month, hour and so on are not
  // looked at.
  if (!digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) || s[10] != 'T' || !digits(11, 2) ||
      s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2))
    return false;
  // Index 19 is the first character after the seconds: a point, or the start of the zone.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    while (digits(i + 1 + n, 1)) n++;
    // With n digits after the point at i, s[i + n] is the last of them. ".12" has n = 2 and ends
    // in '2', so it passes; ".120" has n = 3 and ends in '0', so it is refused, as is a point
    // without digits.
    if (n == 0 || n > 9 || s[i + n] == '0') return false;  // trailing zeros are dropped
    i += 1 + n;
  }
  std::string_view zone = s.substr(i);
  // digits() indexes the whole text, hence i + 1 and i + 4, while zone[3] counts from the zone's
  // start. For "+07:00" these are "07", "00" and the colon between them.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) && zone[3] == ':' &&
                         digits(i + 4, 2));
}

// Gives a new object on each call, because making a tracker writes the remote destination into the
// metadata it receives; trackers sharing one object would overwrite each other's.
constant::MetadataPtr newMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  return m;
}

// 1000 bytes relayed to the outbound through a tracker: the relay splices beneath the tracker
// and still counts, the rate shows them for exactly one tick, and the tracker leaves the table
// when the relay closes it.
TEST(TrackerTest, RelayedBytesShowInTheRateForOneTick) {
  Manager m;
  asio::io_context io;
  // The counter is not reset for the test, so only its rise from here on says anything.
  uint64_t splicesBefore = net::detail::SpliceCopies();
  std::string id;
  // Watches the tracker without keeping it alive; a shared pointer out here would defeat the check
  // after the task.
  std::weak_ptr<Tracker> weak;
  RunTask(io, [&]() -> Task<> {
    auto [client, inbound] = co_await TcpPair();
    auto [outbound, server] = co_await TcpPair();
    auto t = NewTCPTracker(std::make_shared<ChainConn>(outbound), m, newMetadata(), nullptr, 0, 0, true);
    id = t->ID();
    weak = t;
    EXPECT_EQ(m.Get(id), TrackerPtr(t));
    // Plays both far ends in turn. The client's half-close is what lets ReadAll on the server
    // finish, and only then does the server answer and half-close its own side.
    auto peers = [&]() -> Task<> {
      CO_ASSERT_TRUE(co_await client->Write(Bytes(std::string(1000, 'u'))));
      (void)client->CloseWrite();
      auto up = co_await ReadAll(*server);
      EXPECT_EQ(up.size(), 1000u);
      CO_ASSERT_TRUE(co_await server->Write(Bytes(std::string(300, 'd'))));
      (void)server->CloseWrite();
      auto down = co_await ReadAll(*client);
      EXPECT_EQ(down.size(), 300u);
    };
    using namespace asio::experimental::awaitable_operators;
    // Both must run at once: the relay has nothing to carry until the peers write, and the peers
    // wait for what the relay delivers.
    co_await (net::Relay(inbound, t) && peers());
    // The relay has closed the tracker by now, but its info stays readable as long as t is held.
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 1000);
    EXPECT_EQ(t->Info()->DownloadTotal.Load(), 300);
    (void)client->Close();
    (void)server->Close();
  });
  EXPECT_GT(net::detail::SpliceCopies(), splicesBefore);
  EXPECT_EQ(m.Get(id), nullptr);
  // Released with its last user, not kept by the table after leaving it (its sockets' timers
  // must not outlive their io_context).
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(m.Total(), std::make_pair(int64_t(1000), int64_t(300)));
  // Totals grow with the traffic itself, while the rate stays at 0 until a tick moves the pending
  // bytes into it.
  EXPECT_EQ(m.Now(), std::make_pair(int64_t(0), int64_t(0)));
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t(1000), int64_t(300)));
  // Nothing was counted since the last tick, so this one moves 0 into the rate and leaves the
  // totals alone.
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(m.Total(), std::make_pair(int64_t(1000), int64_t(300)));
}

// Checks where the starting amounts go. The tracker stores them as given, while the manager
// receives only positive ones, and only when pushing is on: -5 is kept in the info but adds 0 to
// the manager.
TEST(TrackerTest, InitialCountsAndPushToManager) {
  struct Case {
    const char* name;
    bool push;
    int64_t initialUp, initialDown;
    int64_t managerUp;  // the manager's upload total right after creation
  };
  std::vector<Case> cases = {
      {"client traffic", true, 120, 0, 120},
      {"negative and zero are stored, not pushed", true, -5, 0, 0},
      {"engine's own connection", false, 120, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    auto t = NewTCPTracker(std::make_shared<NullConn>(), m, newMetadata(), nullptr, c.initialUp, c.initialDown, c.push);
    EXPECT_EQ(t->Info()->UploadTotal.Load(), c.initialUp);
    EXPECT_EQ(t->Info()->DownloadTotal.Load(), c.initialDown);
    EXPECT_EQ(m.Total(), std::make_pair(c.managerUp, int64_t(0)));

    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      // The calls below upload 10 + 5 = 15 bytes and download 10 + 60 = 70, one call for each of
      // the tracker's four counting methods.
      std::byte b[10] = {};
      (void)co_await t->Write(b);
      (void)co_await t->Read(b);
      auto wb = buf::Buffer::New(64);
      wb.Write(Bytes("12345"));
      (void)co_await t->WriteBuffer(std::move(wb));
      // ReadBuffer counts what the read added, not what the buffer already held.
      auto rb = buf::Buffer::New(64);
      // Four of the 64 bytes are taken already, so the read can add 60; counting the buffer's full
      // length would give 64.
      rb.Write(Bytes("held"));
      (void)co_await t->ReadBuffer(rb);
    });
    // In the first case this is 120 + 15 = 135, in the second -5 + 15 = 10.
    EXPECT_EQ(t->Info()->UploadTotal.Load(), c.initialUp + 15);
    EXPECT_EQ(t->Info()->DownloadTotal.Load(), c.initialDown + 10 + 60);
    m.Tick();
    if (c.push) {
      EXPECT_EQ(m.Total(), std::make_pair(c.managerUp + 15, int64_t(70)));
      // The starting amount passes through the same counters as traffic, so the first tick's rate
      // contains it too: 120 + 15 = 135 in the first case.
      EXPECT_EQ(m.Now(), std::make_pair(c.managerUp + 15, int64_t(70)));
    } else {
      EXPECT_EQ(m.Total(), std::make_pair(int64_t(0), int64_t(0)));
      EXPECT_EQ(m.Now(), std::make_pair(int64_t(0), int64_t(0)));
    }
    EXPECT_EQ(m.Snapshot().Connections.size(), 1u);  // listed either way

    // Reset clears the manager's figures, not the tracker's own.
    m.ResetStatistic();
    EXPECT_EQ(m.Total(), std::make_pair(int64_t(0), int64_t(0)));
    // Zero at once, without another tick, since the reset clears the finished rate as well as the
    // pending bytes.
    EXPECT_EQ(m.Now(), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(t->Info()->UploadTotal.Load(), c.initialUp + 15);
    (void)t->Close();
  }
}

TEST(SnapshotTest, JsonForms) {
  Manager m;
  // Compares the exact text, so key order matters too. Memory is 0 because nothing has called
  // Memory() on this manager yet, and a snapshot only copies the last value read.
  EXPECT_EQ(boost::json::serialize(m.Snapshot().MarshalJSON()),
            R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");

  std::vector<boost::json::object> pushed;
  // The hook holds a reference to the local vector, so it has to be removed before this test ends.
  JoinHook = [&](const TrackerPtr& t) { pushed.push_back(t->MarshalJSON()); };
  FakeRule rule;
  auto inner = std::make_shared<NullConn>();
  auto withRule = NewTCPTracker(inner, m, newMetadata(), &rule, 0, 0, true);
  auto plain = NewTCPTracker(std::make_shared<NullConn>(), m, newMetadata(), nullptr, 7, 0, true);
  // An empty function removes the hook, so trackers made later, here or in another test, no longer
  // reach the vector.
  JoinHook = nullptr;
  ASSERT_EQ(pushed.size(), 2u);  // the hook ran before each maker returned

  // Refreshes the stored size; the snapshot below does not read it anew, which is why the two can
  // be compared for equality.
  uint64_t mem = m.Memory();
  EXPECT_GT(mem, 0u);
  auto snap = m.Snapshot().MarshalJSON();
  EXPECT_EQ(snap.at("memory").as_uint64(), mem);
  // Only the second tracker started with an upload, so the total is 0 + 7.
  EXPECT_EQ(snap.at("uploadTotal").as_int64(), 7);
  auto& conns = snap.at("connections").as_array();
  ASSERT_EQ(conns.size(), 2u);

  // In insertion order, which boost::json::object keeps; the comparison below fails on a reordered
  // key as well as on a missing one.
  const std::vector<std::string> keys = {"id",     "metadata",       "upload", "download",   "start",
                                         "chains", "providerChains", "rule",   "rulePayload"};
  for (const auto& v : conns) {
    const auto& o = v.as_object();
    std::vector<std::string> got;
    for (const auto& kv : o) got.emplace_back(kv.key());
    EXPECT_EQ(got, keys);
    EXPECT_TRUE(isRFC3339Nano(o.at("start").as_string())) << o.at("start");
    EXPECT_EQ(o.at("chains"), boost::json::array{"DIRECT"});
    EXPECT_TRUE(o.at("providerChains").is_null());
    EXPECT_EQ(o.at("metadata").at("remoteDestination"), "127.0.0.1:80");
    EXPECT_EQ(o.at("metadata").at("host"), "example.com");
    // The pushed "request" object is the snapshot's entry.
    const boost::json::object* same = nullptr;
    // Matched by id, so the test does not depend on the order in which the table lists its
    // entries.
    for (const auto& p : pushed)
      if (p.at("id") == o.at("id")) same = &p;
    ASSERT_NE(same, nullptr);
    // The hook took its copy at join time. The two are equal because no bytes have moved through
    // the trackers since.
    EXPECT_EQ(*same, o);
    if (o.at("id").as_string() == withRule->ID()) {
      EXPECT_EQ(o.at("rule"), "DomainSuffix");
      EXPECT_EQ(o.at("rulePayload"), "example.com");
    } else {
      EXPECT_EQ(o.at("id").as_string(), plain->ID());
      // Without a rule both fields are empty strings, not null, unlike the empty provider chain
      // above.
      EXPECT_EQ(o.at("rule"), "");
      EXPECT_EQ(o.at("rulePayload"), "");
      EXPECT_EQ(o.at("upload"), 7);
    }
  }
  // Version 4, canonical lower-case text.
  const std::string& id = withRule->ID();
  // 32 hexadecimal digits and 4 hyphens. The version is the first digit of the third group, at
  // index 8 + 1 + 4 + 1 = 14.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  EXPECT_NE(withRule->ID(), plain->ID());
  (void)withRule->Close();
  (void)plain->Close();
}

TEST(TrackerTest, CloseLeavesOnceEvenWhenTheInnerCloseFails) {
  Manager m;
  asio::io_context io;
  std::weak_ptr<Tracker> weak;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await TcpPair();
    auto inner = std::make_shared<ChainConn>(a, constant::Chain{"A"});
    // The inner connection will report an error, yet the tracker must still leave the table and
    // let go of its references.
    inner->failClose = true;
    auto t = NewTCPTracker(inner, m, newMetadata(), nullptr, 0, 0, true);
    weak = t;
    EXPECT_EQ(t->Upstream(), inner.get());
    // Chains follows the inner connection; the info keeps the chain of creation.
    EXPECT_EQ(t->Chains(), constant::Chain{"A"});
    auto r = t->Close();
    // The inner connection's error reaches the caller of the first close.
    EXPECT_FALSE(r);
    EXPECT_EQ(m.Get(t->ID()), nullptr);
    EXPECT_TRUE(t->Close());  // later closes do nothing
    // The second close stopped at the tracker's flag and did not reach the inner connection.
    EXPECT_EQ(inner->closes.load(), 1);
    (void)b->Close();
  });
  // The task's locals are gone and Leave emptied the table's slot, so no reference should remain.
  EXPECT_TRUE(weak.expired());
}

// After a burst of connections has left, the tick gives the pool's idle storage back (seen here
// through this thread's idle list, which the tick releases as it runs on this thread); while
// connections stay, or after fewer than a burst, it keeps it.
TEST(ManagerTest, TickGivesIdleMemoryBackOnceABurstHasLeft) {
  // Each case files `joined` trackers, closes `left` of them and then ticks. The second case sits
  // right on the limit: three quarters have gone, and the quarter that stays still counts as a
  // burst that has left.
  struct Case {
    const char* name;
    int joined, left;
    bool released;
  };
  std::vector<Case> cases = {
      {"a burst, all gone", int(Manager::kBurst), int(Manager::kBurst), true},
      {"a burst, a quarter left", int(Manager::kBurst), int(Manager::kBurst) * 3 / 4, true},
      {"a burst, half of it still here", int(Manager::kBurst), int(Manager::kBurst) / 2, false},
      {"fewer than a burst", int(Manager::kBurst) - 1, int(Manager::kBurst) - 1, false},
  };
  // Idle lists are kept by size class; the same size is used for the query and for the blocks put
  // back below.
  const int cls = pool::ClassIndex(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    std::vector<TrackerPtr> ts;
    for (int i = 0; i < c.joined; ++i) {
      ts.push_back(NewTCPTracker(std::make_shared<NullConn>(), m, newMetadata(), nullptr, 0, 0, true));
    }
    for (int i = 0; i < c.left; ++i) (void)ts[size_t(i)]->Close();
    (void)pool::Put(pool::Get(4096));
    // Makes sure a block is idle before the tick; otherwise an empty list afterwards would prove
    // nothing.
    ASSERT_GT(pool::LocalIdle(cls), 0u);
    m.Tick();
    // The tick also asks the process-wide gauge of accepted connections, so the cases that expect
    // no release rely on that gauge reporting no burst during this test.
    EXPECT_EQ(pool::LocalIdle(cls) == 0, c.released);
    // A second tick after a release waits for the next burst.
    (void)pool::Put(pool::Get(4096));
    m.Tick();
    // Holds for the released cases too: the first tick used up the burst, so the block put back
    // since then stays.
    EXPECT_GT(pool::LocalIdle(cls), 0u);
    // Takes the remaining trackers out of the table; for those closed above this does nothing.
    for (auto& t : ts) (void)t->Close();
  }
}

// A close from the control interface while the relay runs: the relay ends, and between the two
// closers the inner connection is closed exactly once.
TEST(TrackerTest, CloseFromAnotherThreadWhileRelaying) {
  Manager m;
  asio::io_context io;
  // Keeps io.run() from returning whenever no coroutine is pending, such as between the set-up and
  // the relay.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // The sockets are made on the running io_context, and the test's thread waits for them through
  // the future.
  auto setup = asio::co_spawn(
      io,
      []() -> Task<std::array<std::shared_ptr<net::TcpConn>, 4>> {
        auto [client, inbound] = co_await TcpPair();
        auto [outbound, server] = co_await TcpPair();
        co_return std::array{client, inbound, outbound, server};
      },
      asio::use_future);
  auto [client, inbound, outbound, server] = setup.get();
  auto inner = std::make_shared<ChainConn>(outbound);
  auto t = NewTCPTracker(inner, m, newMetadata(), nullptr, 0, 0, true);
  auto relay = asio::co_spawn(io, net::Relay(inbound, t), asio::use_future);
  // The relay is moving bytes before the close comes.
  auto echo = asio::co_spawn(
      io,
      [&]() -> Task<std::string> {
        (void)co_await client->Write(Bytes("ping"));
        // Four bytes arriving at the server prove that the relay has carried data from client to
        // outbound, so the close below hits it in mid-run.
        co_return co_await ReadN(*server, 4);
      },
      asio::use_future);
  EXPECT_EQ(echo.get(), "ping");

  // Called on the test's thread while the relay runs on the other one; this crossing is the point
  // of the test.
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  // The wait is bounded, so a relay that misses the close shows up as a failed check here.
  EXPECT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The relay closes the tracker as well when it ends; the tracker's flag lets only one of the two
  // through.
  EXPECT_EQ(inner->closes.load(), 1);
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 4);
  // From here on only the weak pointer watches the tracker, so a reference kept by the table or
  // the finished relay would show.
  std::weak_ptr<Tracker> weak = t;
  t.reset();
  inner.reset();
  EXPECT_TRUE(weak.expired());

  // The far ends are closed on the thread that runs their io_context, and get() waits until that
  // is done.
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        (void)client->Close();
        (void)server->Close();
        co_return;
      },
      asio::use_future)
      .get();
  // Without dropping the guard first, run() would not return and the join would wait for ever.
  work.reset();
  runner.join();
}

// A packet connection through an outbound over a real UDP socket.
class ChainPacketConn final : public constant::PacketConn {
 public:
  // Passes packets straight through, so the counts in the test come from the tracker alone.
  explicit ChainPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return inner_->WriteTo(b, to);
  }
  Task<Result<net::Packet>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    return inner_->WritePacket(std::move(b), to);
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata&) override { co_return Result<void>{}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {}; }
  // A fixed text, deliberately independent of the peer's real port; the tracker must copy it into
  // the metadata's RemoteDst.
  std::string RemoteDestination() const override { return "127.0.0.1:53"; }

 private:
  net::PacketConnPtr inner_;
};

TEST(TrackerTest, UDPTrackerCountsEveryReadAndWrite) {
  Manager m;
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free one; the real addresses are read back from the sockets.
    auto sock = net::UdpConn::New(asio::ip::udp::socket(ex, {asio::ip::address_v4::loopback(), 0}));
    asio::ip::udp::socket peer(ex, {asio::ip::address_v4::loopback(), 0});
    auto peerAddr = NetAddr::Udp(AddrPort::FromAsio(peer.local_endpoint()));
    auto t = NewUDPTracker(std::make_shared<ChainPacketConn>(sock), m, newMetadata(), nullptr, 0, 0, true);
    EXPECT_EQ(t->Info()->Metadata->RemoteDst, "127.0.0.1:53");

    CO_ASSERT_TRUE(co_await t->WriteTo(Bytes("abc"), peerAddr));
    auto b = buf::Buffer::New(64);
    b.Write(Bytes("defgh"));
    CO_ASSERT_TRUE(co_await t->WritePacket(std::move(b), peerAddr));
    char rb[16];
    // UDP keeps message boundaries, so the two writes arrive as 3 and 5 bytes rather than as one
    // run of 8.
    EXPECT_EQ(co_await peer.async_receive(asio::buffer(rb), asio::use_awaitable), 3u);
    EXPECT_EQ(co_await peer.async_receive(asio::buffer(rb), asio::use_awaitable), 5u);

    auto to = sock->LocalAddr().ap.Udp();
    // The length is given explicitly, which leaves out the literal's terminating zero.
    co_await peer.async_send_to(asio::buffer("0123456", 7), to, asio::use_awaitable);
    co_await peer.async_send_to(asio::buffer("xy", 2), to, asio::use_awaitable);
    std::byte buf[64];
    auto r = co_await t->ReadFrom(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 7u);
    // The second datagram goes through the other read method, so both are seen to count.
    auto p = co_await t->WaitReadFrom();
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(Str(p->data.Bytes()), "xy");

    // Upload is 3 + 5 = 8 and download 7 + 2 = 9, payload bytes only.
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 8);
    EXPECT_EQ(t->Info()->DownloadTotal.Load(), 9);
    EXPECT_EQ(m.Total(), std::make_pair(int64_t(8), int64_t(9)));
    EXPECT_EQ(m.Snapshot().Connections.size(), 1u);
    (void)t->Close();
    (void)t->Close();
    EXPECT_EQ(m.Get(t->ID()), nullptr);
  });
}

TEST(StatisticStress, TrackersAndCountersAcrossThreads) { stress::RunTrackerStress({4, 50, 20}); }

}  // namespace
}  // namespace vantorel::statistic
