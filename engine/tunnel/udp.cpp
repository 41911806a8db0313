// The packet path: worker queues, flows, the reply task.

#include <algorithm>
#include <array>

#include "common/asio.h"
#include "common/cores.h"
#include "common/log/log.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "common/utils/maphash.h"
#include "component/loopback/detector.h"
#include "component/sniffer/dispatcher.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_nat.h"
#include "tunnel/udp_queue.h"
#include "tunnel/udp_sender.h"

namespace vantorel::tunnel {

namespace {

// When a worker's queue is full, HandleUDPPacket drops the packet instead of waiting, so a slow
// worker cannot hold up a listener.
constexpr size_t kWorkerQueueSize = 64;
// Also covers hardware_concurrency() returning 0, which the standard allows when the count is not
// known.
constexpr size_t kMinWorkers = 4;
constexpr auto kUDPDialTimeout = std::chrono::seconds(5);

using Queue = PacketQueue;

// Flow keys of recent clients, kept per calling (listener) thread: a client's packets share one
// key text, so that a key longer than a string's inline storage is not built for every packet.
std::shared_ptr<const std::string> flowKey(const NetAddr& client) {
  struct slot {
    NetAddr addr;
    std::shared_ptr<const std::string> key;
  };
  // One cache per thread needs no lock. Each client maps to one slot, and a client that lands on a
  // taken slot replaces its holder; packets still using the old key keep it alive through their
  // own shared_ptr.
  thread_local std::array<slot, 64> slots;
  size_t h = std::hash<IPAddr>{}(client.ap.addr) * 31 + client.ap.port;
  auto& s = slots[h % slots.size()];
  // The hash only picks the slot. The full address comparison decides, as two clients can share a
  // slot.
  if (s.key && s.addr == client) return s.key;
  auto key = std::make_shared<const std::string>(client.String());
  s.addr = client;
  s.key = key;
  return key;
}

// The packet with its metadata and flow key, as constant::NewPacketAdapter makes it, but in
// pooled storage and with a shared key: one is made for every packet a listener hands over.
class packetAdapter final : public constant::PacketAdapter {
 public:
  // packet_ must stay declared before key_: members are initialised in that order, and the key is
  // read through packet_ because the parameter has been moved from by then.
  packetAdapter(constant::UDPPacketPtr packet, constant::MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(flowKey(packet_->LocalAddr())) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  NetAddr LocalAddr() const override { return packet_->LocalAddr(); }
  Clock::duration IdleTimeout() const override { return packet_->IdleTimeout(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    auto packet = packet_;  // the reply may outlive this adapter's last other holder
    auto writing = packet->WriteBack(b, from);
    co_return co_await std::move(writing);
  }
  const std::string& Key() const override { return *key_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  constant::UDPPacketPtr packet_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<const std::string> key_;
};

// Empties the queue without waiting: try_receive returns false as soon as nothing is ready.
void drainQueue(Queue& q) {
  for (;;) {
    constant::PacketAdapterPtr p;
    if (!q.try_receive([&](error_code ec, constant::PacketAdapterPtr v) {
          if (!ec) p = std::move(v);
        })) {
      return;
    }
    if (p) p->Drop();
  }
}

// An empty network name counts as UDP, while a host name disqualifies the address even if its IP
// is valid.
bool isUDPEndpoint(const NetAddr& a) {
  return a.ap.IsValid() && a.host.empty() && (a.network.empty() || a.network.starts_with("udp"));
}

}  // namespace

// Index i in both vectors belongs to the same worker. They are filled before udp_ is set and not
// resized afterwards, so HandleUDPPacket reads them without a lock.
struct Tunnel::udpState {
  std::vector<std::shared_ptr<Queue>> queues;
  std::vector<asio::any_io_executor> executors;
};

Tunnel::~Tunnel() {
  // Null when no packet ever started the workers.
  if (!udp_) return;
  for (auto& q : udp_->queues) {
    drainQueue(*q);
    // Ends the worker: its pending receive completes with an error and the coroutine returns.
    q->close();
  }
}

constant::NatTablePtr Tunnel::NatTable() { return nat_; }

void Tunnel::initUDP() {
  auto st = std::make_shared<udpState>();
  size_t n = std::max<size_t>(kMinWorkers, UsableCores());
  auto& rt = Runtime::Default();
  std::weak_ptr<Tunnel> self = weak_from_this();
  for (size_t i = 0; i < n; ++i) {
    auto ex = rt.Context(i % rt.Size()).get_executor();
    auto q = std::make_shared<Queue>(ex, kWorkerQueueSize);
    st->queues.push_back(q);
    st->executors.push_back(ex);
    asio::co_spawn(
        ex,
        [self, q, ex]() -> Task<void> {
          for (;;) {
            auto [ec, p] = co_await q->async_receive(kUseTuple);
            if (ec) co_return;
            auto t = self.lock();
            if (!t) {
              p->Drop();
              drainQueue(*q);
              co_return;
            }
            t->handleUDPConn(p, ex);
          }
        },
        asio::detached);
  }
  udp_ = std::move(st);
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  if (!packet) return;
  if (!metadata || weak_from_this().expired()) {
    packet->Drop();
    return;
  }
  std::call_once(udpOnce_, [this] { initUDP(); });
  constant::PacketAdapterPtr pa =
      std::allocate_shared<packetAdapter>(pool::Allocator<packetAdapter>(), std::move(packet), std::move(metadata));
  auto& q = *udp_->queues[utils::MapHash(pa->Key()) % udp_->queues.size()];
  auto v = pa;
  if (!q.try_send(error_code{}, std::move(v))) pa->Drop();
}

void Tunnel::handleUDPConn(const constant::PacketAdapterPtr& packet, const asio::any_io_executor& ex) {
  auto& m = *packet->Metadata();
  const auto status = Status();
  if (status != TunnelStatus::Running && !(status == TunnelStatus::Inner && m.Type == constant::Type::INNER)) {
    packet->Drop();
    return;
  }
  if (!m.Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: %#v", GoSyntax(m));
    return;
  }
  FixMetadata(m);
  if (NeedLookupIP(m)) {
    // Every packet is tested, also of existing flows; only a mapped address can fail the test.
    constant::Metadata probe = m;
    if (auto r = PreHandleMetadata(probe); !r) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", r.error());
      return;
    }
  }
  const auto& key = packet->Key();
  // The maker captures one pointer, so that the std::function holding it needs no heap block
  // on this per-packet path.
  struct makerArgs {
    Tunnel* t;
    const constant::PacketAdapterPtr& packet;
    const asio::any_io_executor& ex;
  } args{this, packet, ex};
  auto [sender, loaded] = nat_->GetOrCreate(key, [a = &args]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = std::make_shared<PacketSender>(a->ex);
    auto sn = a->t->sniffer_.load();
    if (sn->sniffing && sn->dispatcher && sn->dispatcher->Enable()) return sn->dispatcher->UDPSniff(a->packet, s);
    return s;
  });
  if (!loaded) {
    asio::co_spawn(ex, processFlow(packet, sender, key), asio::detached);
  }
  sender->Send(packet);
}

Task<void> Tunnel::processFlow(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender, std::string key) {
  auto self = shared_from_this();  // the flow keeps its tunnel
  auto fm = std::make_shared<constant::Metadata>(*first->Metadata());
  auto fail = [&] {
    sender->Close();
    nat_->Delete(key);
  };
  // A flow from a packet socket one of the engine's outbounds opened to its server: a node whose
  // server is this listener. It goes on, knowing the listeners its flow came through; one that
  // comes through the same listener again is in a loop, where each pass would open another
  // association and socket until no descriptor is left: refused.
  auto passed = loopback::ServerConns().CheckServerPacketConn(*fm);
  if (!passed) {
    log::Warnln("[UDP] %s --> %s refused: it came back to listener %s through a node whose server is this engine: %s",
                fm->SourceDetail(), fm->RemoteAddress(), AddrPort{fm->InIP.Unmap(), fm->InPort}.String(),
                passed.error());
    fail();
    co_return;
  }

  auto sniffing = sender->DoSniff(*fm);
  if (auto r = co_await std::move(sniffing); !r) {
    log::Warnln("[UDP] DoSniff error: %s", r.error());
    fail();
    co_return;
  }
  (void)PreHandleMetadata(*fm);
  const auto mode = Mode();
  auto resolving = ResolveMetadata(*fm, mode, FindProcessMode());
  auto route = co_await std::move(resolving);
  if (!route) {
    log::Warnln("[UDP] Parse metadata failed: %s", route.error());
    fail();
    co_return;
  }
  auto dialMetadata = fm->Pure();
  const auto& proxy = route->proxy;

  auto timeout = WithTimeout(*passed ? loopback::WithPassed(Context::Background(), *passed) : Context::Background(),
                             kUDPDialTimeout);
  auto dial = [&](const Context& ctx) { return proxy->ListenPacketContext(ctx, *dialMetadata); };
  auto onErr = [&](const Error& err) { LogMetadataErr(*fm, route->rule.get(), *proxy, err); };
  auto retrying = Retry<constant::PacketConnPtr>(timeout.first, dial, onErr);
  auto pc = co_await std::move(retrying);
  timeout.second();
  if (!pc) {
    fail();
    co_return;
  }

  LogMetadata(*fm, route->rule.get(), **pc, mode);
  constant::PacketConnPtr tracker =
      statistic::NewUDPTracker(*pc, statistic::SharedManager(), fm, route->rule.get(), 0, 0, true);
  sender->AddMapping(*first->Metadata(), *dialMetadata);
  auto wb = std::make_shared<WriteBackProxy>(first);
  AddrPort fallback{dialMetadata->DstIP.Unmap(), dialMetadata->DstPort};
  // The reply task runs where the connection lives, which reads there without a hop: a stack
  // socket lives with its tunnel's pump, which hands it each datagram from the far side.
  auto ex = tracker->Executor();
  if (!ex) ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, handleUDPToLocal(wb, tracker, sender, key, fallback, FlowIdleTimeout(*first)), asio::detached);

  auto processing = sender->Process(tracker, wb);
  co_await std::move(processing);
  // The sender was closed: nothing more goes out, so the outbound need not wait for its idle
  // time-out (closing it ends the reply task, which removes the flow).
  (void)tracker->Close();
}

Task<void> Tunnel::handleUDPToLocal(constant::WriteBackProxyPtr wb, constant::PacketConnPtr pc,
                                    constant::PacketSenderPtr sender, std::string key, AddrPort fallback,
                                    Clock::duration idle) {
  auto self = shared_from_this();
  for (;;) {
    (void)pc->SetReadDeadline(Clock::now() + idle);
    auto reading = pc->WaitReadFrom();
    auto pk = co_await std::move(reading);
    if (!pk) break;
    AddrPort src;
    if (isUDPEndpoint(pk->from)) {
      src = pk->from.ap;
    } else {
      src = fallback;
      if (!pk->from.IsValid() && (pk->from.network.empty() || pk->from.network.starts_with("udp"))) {
        log::Warnln(
            "[UDP] server returned an empty UDP address, using %s instead (the server may be implemented "
            "wrongly)",
            fallback.String());
      } else {
        log::Warnln(
            "[UDP] server returned a reply address of kind %s (%s) instead of a UDP endpoint, using %s "
            "instead (the server may be implemented wrongly)",
            pk->from.network.empty() ? std::string("unknown") : pk->from.network, pk->from.String(), fallback.String());
      }
    }
    IPAddr restored = sender->RestoreReadFrom(src.addr.Unmap()).Unmap();
    NetAddr from = NetAddr::Udp(AddrPort{restored, src.port});
    std::span<const std::byte> data;
    if (!pk->data.IsNull()) data = pk->data.Bytes();
    auto writing = wb->WriteBack(data, from);
    auto w = co_await std::move(writing);
    pk->data = buf::Buffer();  // released right after the write
    if (!w) break;
  }
  sender->Close();
  (void)pc->Close();
  nat_->RangeForLocalConn(key, [&](const std::string& lAddr, const net::PacketConnPtr& c) {
    if (c) (void)c->Close();
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, lAddr);
    return true;
  });
  nat_->Delete(key);
}

}  // namespace vantorel::tunnel
