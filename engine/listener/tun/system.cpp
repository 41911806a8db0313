#include "listener/tun/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "inbound/accept.h"
#include "listener/tun/device.h"
#include "netstack/offload.h"
#include "netstack/packet.h"
#include "netstack/segment.h"
#include "netstack/tcp.h"

namespace vantorel::listener::tun {

namespace detail {

IPAddr NextAddress(const IPAddr& own, int bits) {
  if (!own.IsValid() || bits >= own.BitLen() - 1) return {};
  auto b = own.Bytes();
  // Add one, carrying; the result must stay inside the prefix and differ from its network and
  // (IPv4) broadcast addresses.
  int n = own.Is4() ? 4 : 16;
  for (int i = n - 1; i >= 0; --i)
    if (++b[static_cast<size_t>(i)] != 0) break;
  IPAddr next = own.Is4() ? IPAddr::V4({b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
  iface::Prefix p{own, bits};
  if (!p.Contains(next) || next == p.Masked()) return {};
  if (own.Is4()) {
    uint32_t host = next.V4Uint() & (bits == 0 ? 0xffffffffu : (0xffffffffu >> bits));
    if (host == (bits == 0 ? 0xffffffffu : (0xffffffffu >> bits))) return {};
  }
  return next;
}

}  // namespace detail

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(10);
constexpr auto kPendingTCPIdle = std::chrono::seconds(60);
constexpr auto kClosedTCPIdle = std::chrono::seconds(30);
constexpr auto kPingIdle = std::chrono::seconds(60);
constexpr uint16_t kFirstNatPort = 10000;
constexpr size_t kDrainAfterStop = 1024;  // packets; twice a device's transmit queue of 500

struct PingKey {
  IPAddr src, dst;
  uint16_t id;
  bool operator==(const PingKey&) const = default;
};
struct PingKeyHash {
  size_t operator()(const PingKey& k) const noexcept { return (k.src.Hash() * 31 + k.dst.Hash()) * 65537 + k.id; }
};

class SystemStack;

// Writes datagrams back to one client as UDP packets on the device.
class udpWriter final : public PacketWriter {
 public:
  udpWriter(std::weak_ptr<SystemStack> s, AddrPort client) : stack_(std::move(s)), client_(std::move(client)) {}
  Task<Result<void>> WritePacket(std::span<const std::byte> payload, const AddrPort& from) override;

 private:
  std::weak_ptr<SystemStack> stack_;
  AddrPort client_;
};

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  SystemStack(StackOptions o, TCPMode tcp)
      : opt_(std::move(o)), tcpMode_(tcp), ex_(Runtime::Default().Next()), ctx_(Context::Background()), sweep_(ex_) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    fam_[0].own = opt_.Inet4.addr;
    fam_[0].next = detail::NextAddress(opt_.Inet4.addr, opt_.Inet4.bits);
    fam_[1].own = opt_.Inet6.addr;
    fam_[1].next = detail::NextAddress(opt_.Inet6.addr, opt_.Inet6.bits);
  }

  Result<void> Start() override {
    if (opt_.Tun) {
      mtu_ = opt_.Tun->Options().MTU;
      vnetLen_ = opt_.Tun->VnetHeaderLen();
    }
    if (tcpMode_ == TCPMode::UserSpace) {
      startUserTCP();
    } else if (!fam_[0].next.IsValid() && !fam_[1].next.IsValid()) {
      return Fail(Error::New("system stack: the tun address prefix has no room for a second address"));
    }
    for (auto& f : fam_) {
      if (!f.next.IsValid() || tcpMode_ == TCPMode::UserSpace) continue;
      auto acc = inbound::PlainListen(AddrPort{f.own, 0}.String());
      if (!acc) {
        // A family the system has disabled: its flows are dropped, the other one still works.
        log::Warnln("[TUN] system stack: listen on %s: %s", f.own.String(), acc.error());
        f.next = {};
        continue;
      }
      f.port = acc->local_endpoint().port();
      std::weak_ptr<SystemStack> weak = shared_from_this();
      f.acceptor = inbound::TCPAcceptor::Start(
          std::move(*acc),
          [weak](net::ConnPtr c) -> Task<> {
            if (auto s = weak.lock()) co_await s->serve(std::move(c));
          },
          inbound::TCPAcceptor::Options{.listenKeepAlive = false});
    }
    if (opt_.Tun) {
      for (int q : opt_.Tun->QueueFds()) {
        int fd = ::dup(q);
        if (fd < 0) return Fail(Error::New("dup tun descriptor"));
        queueFds_.push_back(fd);
      }
      stopFd_ = ::eventfd(0, EFD_CLOEXEC);
      if (stopFd_ < 0) return Fail(Error::New("eventfd"));
      // Each queue is read on a thread of its own: packets are handled there without waiting
      // behind the connections that share an I/O context, and flows on different queues do not
      // wait for each other.
      for (size_t q = 0; q < queueFds_.size(); ++q)
        readers_.emplace_back([self = shared_from_this(), q] { self->readLoop(q); });
    }
    Spawn(ex_, [self = shared_from_this()]() { return self->sweepLoop(); });
    return {};
  }

  ~SystemStack() override {
    // A reader holds the last reference only while it ends: it is finishing on its own.
    for (auto& r : readers_)
      if (r.joinable()) r.detach();
    for (int fd : queueFds_) ::close(fd);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    cancel_();
    for (auto& f : fam_)
      if (f.acceptor) f.acceptor->Close();
    asio::post(ex_, [self = shared_from_this()] { self->sweep_.cancel(); });
    if (tcpMode_ == TCPMode::Kernel) resetKernelFlows();
    stopped_ = true;
    if (stopFd_ >= 0) {
      // The counter stays set: every reader's poll sees it.
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
    }
    for (auto& r : readers_) {
      if (!r.joinable()) continue;
      if (r.get_id() == std::this_thread::get_id()) {
        r.detach();
      } else {
        r.join();
      }
    }
    // The reader has stopped: the flows are the stack's alone now. Their resets still reach the
    // clients, through the device that closes after the stack, so that a client's connection ends
    // with the TUN instead of waiting for answers that never come.
    if (userTCP_) userTCP_->Close();
    writesOff_ = true;
    // The device goes once its last descriptor does, and the stack object may live on a while
    // (its tasks hold it): the duplicates are pointed at /dev/null now. They are not closed, since
    // a write may still be on its way to those numbers.
    for (int fd : queueFds_) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        (void)::dup3(null, fd, O_CLOEXEC);
        ::close(null);
      }
    }
    std::lock_guard lk(mu_);
    for (auto& [k, p] : pings_)
      if (p.dest) p.dest->Close();
    pings_.clear();
    return {};
  }

  // The input path: one frame from the device (a packet, after a virtio-net header with
  // offloads). It may be changed in place. batch: the reading thread's held-back work for the
  // user-space TCP (null: the stack's shared one, for a single feeder).
  void InputFrame(std::span<uint8_t> frame, netstack::tcpip::InputBatch* batch = nullptr) {
    if (vnetLen_ == 0) return Input(frame, nullptr, batch);
    auto h = netstack::DecodeVnetHeader(frame);
    if (!h || frame.size() < vnetLen_) return;
    Input(frame.subspan(vnetLen_), &*h, batch);
  }

  // One packet; h: its virtio-net header, unchecked yet.
  void Input(std::span<uint8_t> b, const netstack::VnetHeader* h, netstack::tcpip::InputBatch* batch) {
    if (netstack::IsIPv4Fragment(b)) {
      // A datagram larger than the device's MTU comes in pieces; the joined packet is no fragment.
      auto whole = reassembler_.Add(b, netstack::Reassembler::Clock::now());
      if (whole) Input(*whole, nullptr, batch);
      return;
    }
    auto p = netstack::Parse(b);
    if (!p) return;
    if (h && !netstack::CheckVnetHeader(*h, *p)) return;
    b = b.first(p->Length);
    switch (p->Proto) {
      case netstack::kProtoTCP: onTCP(b, *p, h, batch); break;
      case netstack::kProtoUDP: onUDP(b, *p); break;
      default:
        if (p->IsEchoRequest()) onEcho(b, *p);
        break;
    }
  }

  // Writes one packet; h: the offloads it asks for (none: its checksums are complete).
  void WriteDevice(std::span<const uint8_t> b, const netstack::VnetHeader& h = {}) {
    // The stack's own descriptors: they stay open as long as the stack, whoever closes the device.
    if (queueFds_.empty() || writesOff_.load(std::memory_order_relaxed)) return;
    int fd = queueFds_[queueFds_.size() == 1 ? 0 : netstack::FlowHash(b) % queueFds_.size()];
    if (vnetLen_ > 0) return netstack::WriteFrame(fd, vnetLen_, h, b);
    // One write is one packet; a full queue drops it like any congested link would.
    (void)!::write(fd, b.data(), b.size());
  }

 private:
  struct TCPSession {
    AddrPort src, dst;
    Clock::time_point last;
    enum State { Pending, Active, Done } state = Pending;
    std::weak_ptr<net::Conn> conn;  // the kernel's side, while it is served
  };
  struct Family {
    IPAddr own, next;
    uint16_t port = 0;
    inbound::TCPAcceptorPtr acceptor;
    std::unordered_map<netstack::FlowKey, uint16_t, netstack::FlowKeyHash> byFlow;
    std::unordered_map<uint16_t, TCPSession> byPort;
    uint16_t nextPort = kFirstNatPort;
  };
  struct PingSession {
    PingDestinationPtr dest;  // null: answered here
    Clock::time_point last;
  };

  Family& familyOf(const netstack::Packet& p) { return fam_[p.Version == 4 ? 0 : 1]; }

  // Resets the kernel's side of every flow, each on its connection's executor, and waits (a
  // while at most) until all are: the kernel's resets, read back from the device before the
  // readers stop, reach the clients with the sequence numbers they expect, and the relays end.
  void resetKernelFlows() {
    std::vector<net::ConnPtr> live;
    {
      std::lock_guard lk(mu_);
      for (auto& f : fam_)
        for (auto& [port, s] : f.byPort)
          if (auto c = s.conn.lock()) live.push_back(std::move(c));
    }
    if (live.empty()) return;
    struct Left {
      std::mutex mu;
      std::condition_variable cv;
      size_t n;
    };
    auto left = std::make_shared<Left>();
    left->n = live.size();
    for (auto& c : live) {
      asio::post(c->Executor(), [c, left] {
        (void)c->Abort();
        std::lock_guard lk(left->mu);
        if (--left->n == 0) left->cv.notify_all();
      });
    }
    std::unique_lock lk(left->mu);
    left->cv.wait_for(lk, std::chrono::seconds(1), [&] { return left->n == 0; });
  }

  void startUserTCP() {
    std::weak_ptr<SystemStack> weak = shared_from_this();
    netstack::tcpip::Options o;
    o.MTU = mtu_;
    o.Output = [weak](std::span<const uint8_t> b) {
      if (auto s = weak.lock()) s->WriteDevice(b);
    };
    if (vnetLen_ > 0) {
      // Our own segments of many MSS, cut by the kernel.
      o.OutputSegmented = [weak](std::span<const uint8_t> b, uint16_t segSize) {
        auto s = weak.lock();
        if (!s) return;
        bool v4 = (b[0] >> 4) == 4;
        size_t ip = v4 ? 20 : 40;
        s->WriteDevice(b, netstack::SegmentationHeader(v4, ip, size_t(b[ip + 12] >> 4) * 4, segSize, true));
      };
      o.SegmentedMax = opt_.Tun ? GSOMaxSizeOf(opt_.Tun->Options()) : netstack::kMaxOffloadPacket - 40;
    }
    o.Accept = [h = opt_.Handler, ctx = ctx_](net::ConnPtr conn, AddrPort src, AddrPort dst) {
      auto ex = conn->Executor();
      Spawn(ex, [h, ctx, conn = std::move(conn), src, dst]() { return serveFlow(h, ctx, conn, src, dst); });
    };
    userTCP_ = std::make_unique<netstack::tcpip::TCPStack>(std::move(o));
  }

  static Task<> serveFlow(HandlerPtr h, Context ctx, net::ConnPtr conn, AddrPort src, AddrPort dst) {
    auto r = co_await h->NewConnection(ctx, conn, src, dst);
    if (!r) h->NewError(ctx, r.error());
    (void)conn->Close();
  }

  void onTCP(std::span<uint8_t> b, netstack::Packet& p, const netstack::VnetHeader* h,
             netstack::tcpip::InputBatch* batch) {
    if (userTCP_) {
      if (batch) {
        userTCP_->Input(b, p, *batch);
      } else {
        userTCP_->Input(b, p);
      }
      return;
    }
    auto& f = familyOf(p);
    if (!f.next.IsValid() || f.port == 0) return;
    if (p.Src == f.own && p.SrcPort == f.port && p.Dst == f.next) {
      // The listener answering: back to the client, from the original destination.
      AddrPort src, dst;
      {
        std::lock_guard lk(mu_);
        auto it = f.byPort.find(p.DstPort);
        if (it == f.byPort.end()) return;
        it->second.last = Clock::now();
        src = it->second.dst;
        dst = it->second.src;
      }
      netstack::RewriteFlow(b, p, src, dst);
      WriteDevice(b, h ? netstack::WriteBackHeader(*h, p) : netstack::VnetHeader{});
      return;
    }
    netstack::FlowKey key{p.SrcAP(), p.DstAP()};
    uint16_t port = 0;
    {
      std::lock_guard lk(mu_);
      auto it = f.byFlow.find(key);
      if (it != f.byFlow.end()) {
        port = it->second;
        f.byPort[port].last = Clock::now();
      } else {
        // Only an opening segment starts a flow. Any other is of a connection this stack does
        // not know (one made while the TUN was off, or before it started again): it is refused,
        // as a host refuses a segment of no connection, so the client does not wait for it.
        if ((p.TCPFlags & (netstack::kTCPSyn | netstack::kTCPAck | netstack::kTCPRst)) != netstack::kTCPSyn) {
          refuse(b, p);
          return;
        }
        port = allocPort(f);
        if (port == 0) return;
        f.byFlow.emplace(key, port);
        f.byPort[port] = TCPSession{key.src, key.dst, Clock::now(), TCPSession::Pending};
      }
    }
    netstack::RewriteFlow(b, p, {f.next, port}, {f.own, f.port});
    WriteDevice(b, h ? netstack::WriteBackHeader(*h, p) : netstack::VnetHeader{});
  }

  // Answers a segment of no flow with a reset (none to a reset).
  void refuse(std::span<const uint8_t> b, const netstack::Packet& p) {
    auto s = netstack::tcpip::ParseSegment(b, p);
    if (!s || s->Has(netstack::kTCPRst)) return;
    netstack::tcpip::SegmentHeader h{.src = p.DstAP(), .dst = p.SrcAP()};
    if (s->Has(netstack::kTCPAck)) {
      h.seq = s->ack;
      h.flags = netstack::kTCPRst;
    } else {
      h.ack = s->seq + s->Len();
      h.flags = netstack::kTCPRst | netstack::kTCPAck;
    }
    std::array<uint8_t, 128> out{};
    if (size_t n = netstack::tcpip::BuildSegment(out, h, {})) WriteDevice(std::span(out).first(n));
  }

  // A port of no live flow, cycling so that a port is reused as late as possible; 0 when full.
  static uint16_t allocPort(Family& f) {
    for (int tries = 0; tries < 65536 - kFirstNatPort; ++tries) {
      uint16_t port = f.nextPort;
      f.nextPort = f.nextPort == 65535 ? kFirstNatPort : static_cast<uint16_t>(f.nextPort + 1);
      if (!f.byPort.contains(port)) return port;
    }
    return 0;
  }

  Task<> serve(net::ConnPtr conn) {
    auto peer = conn->RemoteAddr().ap;
    peer.addr = peer.addr.Unmap();
    Family* f = nullptr;
    for (auto& x : fam_)
      if (x.next.IsValid() && x.next == peer.addr) f = &x;
    TCPSession s;
    {
      std::lock_guard lk(mu_);
      auto it = f ? f->byPort.find(peer.port) : decltype(fam_[0].byPort.end()){};
      if (!f || it == f->byPort.end()) {
        (void)conn->Close();
        co_return;
      }
      it->second.state = TCPSession::Active;
      it->second.conn = conn;
      s = it->second;
    }
    auto r = co_await opt_.Handler->NewConnection(ctx_, conn, s.src, s.dst);
    if (!r) opt_.Handler->NewError(ctx_, r.error());
    (void)conn->Close();
    std::lock_guard lk(mu_);
    if (auto it = f->byPort.find(peer.port); it != f->byPort.end()) {
      it->second.state = TCPSession::Done;
      it->second.last = Clock::now();
    }
  }

  void onUDP(std::span<uint8_t> b, netstack::Packet& p) {
    auto payload = b.subspan(p.DataOffset, p.Length - p.DataOffset);
    auto buf = buf::Buffer::New(std::max<size_t>(payload.size(), 1));
    buf.Write(std::as_bytes(payload));
    auto src = p.SrcAP();
    std::weak_ptr<SystemStack> weak = shared_from_this();
    opt_.Handler->NewPacket(ctx_, src.String(), std::move(buf), src, p.DstAP(),
                            [weak, src] { return std::make_shared<udpWriter>(weak, src); });
  }

  void onEcho(std::span<uint8_t> b, netstack::Packet& p) {
    PingKey key{p.Src, p.Dst, p.ICMPId};
    PingDestinationPtr dest;
    bool found = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = pings_.find(key); it != pings_.end()) {
        it->second.last = Clock::now();
        dest = it->second.dest;
        found = true;
      }
    }
    if (!found) {
      auto r = opt_.Handler->PrepareConnection("icmp", {p.Src, 0}, {p.Dst, 0}, std::chrono::seconds(5));
      if (!r) return;  // logged by the handler
      dest = *r;
      if (dest) {
        std::weak_ptr<SystemStack> weak = shared_from_this();
        dest->Start([weak, key](uint16_t seq, std::span<const uint8_t> data) {
          auto s = weak.lock();
          if (!s) return;
          auto reply = netstack::BuildEchoReply(key.dst, key.src, key.id, seq, data);
          if (!reply.empty()) s->WriteDevice(reply);
        });
      }
      std::lock_guard lk(mu_);
      if (closed_.load()) {
        if (dest) dest->Close();
        return;
      }
      pings_[key] = PingSession{dest, Clock::now()};
    }
    if (!dest) {
      netstack::MakeEchoReply(b, p);
      WriteDevice(b);
      return;
    }
    (void)dest->Send(p.ICMPSeq, b.subspan(p.DataOffset, p.Length - p.DataOffset));
  }

  void readLoop(size_t queue) {
    int fd = queueFds_[queue];
    // With offloads a packet is a super-segment of up to 64 KiB.
    size_t size = (vnetLen_ > 0 ? netstack::kMaxOffloadPacket + vnetLen_ : std::max<size_t>(mtu_, 1500)) + 64;
    std::vector<uint8_t> b(size);
    // The user-space TCP's flows leave their window updates to this reader and wake it through
    // this counter (see netstack::tcpip::InputBatch). It is closed after the batch, which stops the wakes.
    struct Counter {
      int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      ~Counter() {
        if (fd >= 0) ::close(fd);
      }
    } kick;
    std::function<void()> wake;
    if (userTCP_ && kick.fd >= 0) {
      wake = [fd = kick.fd] {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      };
    }
    netstack::tcpip::InputBatch batch(std::move(wake));
    size_t sinceStop = 0;
    for (;;) {
      ssize_t n = ::read(fd, b.data(), b.size());
      if (n > 0) {
        InputFrame(std::span(b.data(), static_cast<size_t>(n)), &batch);
        // A device that a client keeps full never runs dry: a stop reads one queue's worth more.
        if (stopped_.load(std::memory_order_relaxed) && ++sinceStop > kDrainAfterStop) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      // Stopped: what the device held until now has been read (the resets of Close among it).
      if (stopped_.load()) break;
      // The burst is over: the acknowledgements and wake-ups it held back go out now.
      if (userTCP_) userTCP_->Flush(batch);
      if (!batch.BeginWait()) continue;
      pollfd p[3] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}, {kick.fd, POLLIN, 0}};
      int r = ::poll(p, kick.fd >= 0 ? 3 : 2, -1);
      batch.EndWait();
      if (r < 0 && errno != EINTR) break;
      if (kick.fd >= 0 && p[2].revents) {
        uint64_t count;
        (void)!::read(kick.fd, &count, sizeof count);
      }
    }
  }

  Task<> sweepLoop() {
    while (!closed_.load()) {
      sweep_.expires_after(kSweepEvery);
      (void)co_await sweep_.async_wait(kUseTuple);
      if (closed_.load()) break;
      auto now = Clock::now();
      std::vector<PingDestinationPtr> idle;
      std::lock_guard lk(mu_);
      for (auto& f : fam_) {
        std::erase_if(f.byFlow, [&](const auto& e) {
          auto it = f.byPort.find(e.second);
          if (it == f.byPort.end()) return true;
          auto& s = it->second;
          bool drop = (s.state == TCPSession::Pending && now - s.last > kPendingTCPIdle) ||
                      (s.state == TCPSession::Done && now - s.last > kClosedTCPIdle);
          if (drop) f.byPort.erase(it);
          return drop;
        });
      }
      std::erase_if(pings_, [&](const auto& e) {
        if (now - e.second.last <= kPingIdle) return false;
        if (e.second.dest) e.second.dest->Close();
        return true;
      });
    }
  }

  StackOptions opt_;
  TCPMode tcpMode_;
  std::unique_ptr<netstack::tcpip::TCPStack> userTCP_;  // the user-space TCP, when it is the stack's
  asio::any_io_executor ex_;
  Context ctx_;
  CancelFunc cancel_;
  std::vector<int> queueFds_;  // our duplicates of the device's queues
  int stopFd_ = -1;
  std::vector<std::thread> readers_;  // one per queue
  asio::steady_timer sweep_;
  uint32_t mtu_ = 1500;
  netstack::Reassembler reassembler_;
  size_t vnetLen_ = 0;  // the device's virtio-net header, when it has offloads on
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};    // the readers end once the device has nothing more
  std::atomic<bool> writesOff_{false};  // set once Close has sent what it sends
  std::mutex mu_;  // the flow tables; never held across a suspension
  Family fam_[2];
  std::unordered_map<PingKey, PingSession, PingKeyHash> pings_;

  friend void detail::FeedSystemStackForTest(Stack& s, std::span<uint8_t> packet, bool vnetHeader);
};

Task<Result<void>> udpWriter::WritePacket(std::span<const std::byte> payload, const AddrPort& from) {
  auto s = stack_.lock();
  if (!s) co_return Fail(Error::New("tun stack closed"));
  AddrPort src = from;
  src.addr = src.addr.Unmap();
  if (client_.addr.Is6() && src.addr.Is4()) src.addr = IPAddr::V6(src.addr.As16());
  auto pkt = netstack::BuildUDP(src, client_, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  if (pkt.empty()) co_return Fail(Error::New("udp packet too large or of another family"));
  s->WriteDevice(pkt);
  co_return Result<void>{};
}

}  // namespace

StackPtr NewSystemStack(StackOptions options, TCPMode tcp) {
  return std::make_shared<SystemStack>(std::move(options), tcp);
}

namespace detail {
void FeedSystemStackForTest(Stack& s, std::span<uint8_t> packet, bool vnetHeader) {
  auto& st = static_cast<SystemStack&>(s);
  // Without Start there is no listener: stand-in ports let the flow table work all the same.
  for (auto& f : st.fam_)
    if (f.port == 0) f.port = 1;
  st.vnetLen_ = vnetHeader ? netstack::kVnetHeaderLen : 0;
  st.InputFrame(packet);
}
}  // namespace detail

}  // namespace vantorel::listener::tun
