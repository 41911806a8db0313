#include "netstack/device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include "common/buf/buffer.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "netstack/packet.h"
#include "netstack/tcp.h"

namespace vantorel::netstack {

namespace {

constexpr size_t kSocketQueue = 512;           // datagrams waiting for a UDP socket's reader
constexpr size_t kSocketQueueBytes = 4 << 20;  // and their bytes at most
constexpr uint16_t kPortFirst = 32768, kPortLast = 60999;

const Error& errShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}
const Error& errNoRoute() {
  static const Error& e = *new Error(Error::New("no route to host"));
  return e;
}
const Error& errRefused() {
  static const Error& e = *new Error(Error::New("connection refused"));
  return e;
}
const Error& errTooLong() {
  static const Error& e = *new Error(Error::New("message too long"));
  return e;
}

uint16_t get16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

IPAddr addrAt(std::span<const uint8_t> b, size_t off, bool v4) {
  if (v4) return IPAddr::V4({b[off], b[off + 1], b[off + 2], b[off + 3]});
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), b.data() + off, 16);
  return IPAddr::V6(a);
}

uint32_t get32(std::span<const uint8_t> b, size_t off) { return uint32_t(get16(b, off)) << 16 | get16(b, off + 2); }

// The next of the common MTUs (RFC 1191's plateaus) below size; 0 below them all.
uint32_t plateauBelow(uint32_t size) {
  for (uint32_t p : {32000u, 17914u, 8166u, 4352u, 2002u, 1492u, 1006u, 508u, 296u, 68u})
    if (p < size) return p;
  return 0;
}

// What an ICMP error tells about one of our flows: a failure (err), or that a packet was too big
// for a hop of the path (tooBig, with that hop's MTU and the quoted TCP sequence number).
struct IcmpError {
  uint8_t proto = 0;
  AddrPort local, remote;
  const Error* err = nullptr;
  bool tooBig = false;
  uint32_t mtu = 0, seq = 0;
};

// An ICMP destination-unreachable message (v4 type 3, v6 type 1) quoting a TCP or UDP packet we
// sent, or a "fragmentation needed" (v4 type 3 code 4) / "packet too big" (v6 type 2) quoting a
// TCP segment; none for anything else or a wrong checksum. Every length is checked before it is
// read.
std::optional<IcmpError> parseIcmpError(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  int version = b[0] >> 4;
  size_t off = 0, end = 0;
  bool v4 = version == 4;
  if (v4) {
    if (b.size() < 20) return std::nullopt;
    size_t ihl = size_t(b[0] & 0x0f) * 4;
    end = get16(b, 2);
    if (ihl < 20 || end < ihl || end > b.size() || b[9] != kProtoICMP) return std::nullopt;
    if ((get16(b, 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
    off = ihl;
  } else if (version == 6) {
    if (b.size() < 40 || b[6] != kProtoICMPv6) return std::nullopt;
    end = 40 + size_t(get16(b, 4));
    if (end > b.size()) return std::nullopt;
    off = 40;
  } else {
    return std::nullopt;
  }
  auto m = b.subspan(off, end - off);
  if (m.size() < 8) return std::nullopt;
  uint8_t type = m[0], code = m[1];
  IcmpError r;
  if (v4 && type == 3 && code == 4) {
    r.tooBig = true;
    r.mtu = get16(m, 6);
  } else if (!v4 && type == 2) {
    r.tooBig = true;
    r.mtu = get32(m, 4);
  } else if (v4 && type == 3) {
    r.err = code == 3 || code == 2 ? &errRefused() : &errNoRoute();
  } else if (!v4 && type == 1) {
    r.err = code == 4 ? &errRefused() : &errNoRoute();
  } else {
    return std::nullopt;
  }
  uint32_t sum = v4 ? 0 : PseudoHeaderSum(addrAt(b, 8, false), addrAt(b, 24, false), kProtoICMPv6, m.size());
  if (ChecksumFinish(ChecksumAdd(sum, m)) != 0) return std::nullopt;
  auto in = m.subspan(8);  // the quoted packet: its header and at least 8 bytes after it
  size_t l4 = 0;
  if (v4) {
    if (in.size() < 20 || (in[0] >> 4) != 4) return std::nullopt;
    l4 = size_t(in[0] & 0x0f) * 4;
    if (l4 < 20) return std::nullopt;
    r.proto = in[9];
    r.local = {addrAt(in, 12, true), 0};
    r.remote = {addrAt(in, 16, true), 0};
  } else {
    if (in.size() < 40 || (in[0] >> 4) != 6) return std::nullopt;
    l4 = 40;
    r.proto = in[6];
    r.local = {addrAt(in, 8, false), 0};
    r.remote = {addrAt(in, 24, false), 0};
  }
  if (r.proto != kProtoTCP && r.proto != kProtoUDP) return std::nullopt;
  if (in.size() < l4 + 4) return std::nullopt;
  r.local.port = get16(in, l4);
  r.remote.port = get16(in, l4 + 2);
  if (r.tooBig) {
    // Only TCP lowers its size; a datagram socket never sends past the device's MTU anyway.
    if (r.proto != kProtoTCP || in.size() < l4 + 8) return std::nullopt;
    r.seq = get32(in, l4 + 4);
    // An old IPv4 router leaves the MTU out: the next common size below the quoted packet's.
    if (v4 && r.mtu == 0) r.mtu = plateauBelow(get16(in, 2));
  }
  return r;
}

bool sameFamily(const IPAddr& a, const IPAddr& b) { return a.Unmap().Is4() == b.Unmap().Is4(); }

}  // namespace

const Error& ErrNotStarted() {
  static const Error& e = *new Error(Error::New("stack device not started"));
  return e;
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = IPAddr::Parse(s.substr(0, slash));
  auto bits = s.substr(slash + 1);
  if (!a || !a->Zone().empty() || bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  if (n > a->BitLen()) return std::nullopt;
  return Prefix{*a, n};
}

std::string Prefix::String() const { return Addr.String() + "/" + std::to_string(Bits); }

class udpSocket;
class Core;

// The device whose packets this thread is writing into the stack: what the stack sends meanwhile
// (the acknowledgements, the segments they release) wakes the reader once, at the end, so that it
// finds them together and hands them on in one batch rather than one at a time.
thread_local const Core* tlsFeeding = nullptr;

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(DeviceOptions o) : opt(std::move(o)) {
    if (!opt.Executor) opt.Executor = [] { return Runtime::Default().Next(); };
    for (auto& p : opt.Local) (p.Addr.Is4() ? local4 : local6) = p.Addr;
  }

  void Init() {
    std::weak_ptr<Core> weak = weak_from_this();
    tcpip::Options to;
    to.Output = [weak](std::span<const uint8_t> b) {
      if (auto c = weak.lock()) c->Output(b);
    };
    to.Executor = opt.Executor;
    to.Accept = opt.Accept;
    to.MTU = opt.MTU;
    tcp = std::make_unique<tcpip::TCPStack>(std::move(to));
  }

  // Queues one outgoing packet for the reader (any thread).
  void Output(std::span<const uint8_t> b) {
    queueBuilt(b.size(), [&](std::span<uint8_t> v) { std::memcpy(v.data(), b.data(), b.size()); });
  }

  // Queues the UDP packet src -> dst carrying payload, built straight into a kept buffer (any
  // thread). The addresses are of one family and the packet fits the MTU (the caller checked).
  void OutputUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
    size_t l4len = 8 + payload.size();
    auto build = [&](std::span<uint8_t> v) {
      size_t off = WriteIPHeader(v, src.addr, dst.addr, kProtoUDP, l4len);
      auto t = v.subspan(off);
      put16(t, 0, src.port);
      put16(t, 2, dst.port);
      put16(t, 4, static_cast<uint16_t>(l4len));
      put16(t, 6, 0);
      if (!payload.empty()) std::memcpy(t.data() + 8, payload.data(), payload.size());
      uint32_t sum = PseudoHeaderSum(src.addr, dst.addr, kProtoUDP, l4len);
      uint16_t c = ChecksumFinish(ChecksumAdd(sum, t));
      put16(t, 6, c == 0 ? 0xffff : c);
    };
    size_t size = (src.addr.Is4() ? 20 : 40) + l4len;
    // Sent from this thread while the reader waits on an empty queue: it has sent all that was
    // queued before, so the flow's order holds, and the reader's thread is not woken for it.
    std::shared_ptr<const std::function<bool(std::span<const uint8_t>)>> send;
    {
      std::lock_guard lk(qmu);
      if (readerWaiting && queue.empty() && !closed) send = direct;
    }
    if (send) {
      thread_local std::vector<uint8_t> packet;
      packet.resize(size);
      build(packet);
      if ((*send)(packet)) return;
    }
    queueBuilt(size, build);
  }

  // Queues a packet of size bytes that fill writes into a kept buffer, and wakes the reader.
  template <class F>
  void queueBuilt(size_t size, F&& fill) {
    std::lock_guard lk(qmu);
    if (closed || queue.size() >= opt.QueueLimit) return;
    std::vector<uint8_t> v;
    if (!spare.empty()) {
      v = std::move(spare.back());
      spare.pop_back();
    }
    v.resize(size);
    if (size) fill(std::span<uint8_t>(v));
    queue.push_back(std::move(v));
    if (tlsFeeding == this) {
      wakePending = true;
      return;
    }
    readers.NotifyAll();
  }
  // The end of a burst of input on this thread.
  void WakeReader() {
    std::lock_guard lk(qmu);
    if (!wakePending) return;
    wakePending = false;
    readers.NotifyAll();
  }

  bool IsLocal(const IPAddr& a) const { return a == local4 || a == local6; }

  // Errors of a dial or socket before the device is up or after it closed.
  std::optional<Error> StateError() const {
    if (closed.load()) return net::ErrClosed();
    if (!up.load()) return ErrNotStarted();
    return std::nullopt;
  }

  uint16_t PickPort(std::mt19937& r) { return static_cast<uint16_t>(kPortFirst + r() % (kPortLast - kPortFirst + 1)); }
  // The identification of the next datagram sent in fragments.
  uint16_t nextIPv4Id() { return ipv4Id.fetch_add(1, std::memory_order_relaxed); }

  void Input(std::span<const uint8_t> b);
  void Deliver(const Packet& p, std::span<const uint8_t> b);
  void Unreachable(const IcmpError& e);
  void CloseAll(const Error& why);

  DeviceOptions opt;
  IPAddr local4, local6;
  std::unique_ptr<tcpip::TCPStack> tcp;
  std::atomic<bool> up{false}, closed{false};

  // The outgoing queue.
  std::mutex qmu;
  std::deque<std::vector<uint8_t>> queue;
  std::vector<std::vector<uint8_t>> spare;
  net::Waiters readers;
  bool wakePending = false;
  asio::any_io_executor readerEx;  // the last reader's
  bool readerWaiting = false;      // a reader waits for the queue's first packet
  std::shared_ptr<const std::function<bool(std::span<const uint8_t>)>> direct;

  // Up callbacks.
  std::mutex upmu;
  std::vector<std::function<void()>> onUp;

  // UDP sockets by local address and port.
  std::mutex smu;
  std::unordered_map<AddrPort, std::weak_ptr<udpSocket>, std::function<size_t(const AddrPort&)>> sockets{
      16, [](const AddrPort& a) { return a.addr.Hash() * 31 + a.port; }};
  std::mt19937 rng{std::random_device{}()};
  std::atomic<uint16_t> ipv4Id{static_cast<uint16_t>(std::random_device{}())};
  Reassembler reassembler;

  std::mutex inmu;  // one writer at a time
};

class udpSocket final : public net::PacketConn, public std::enable_shared_from_this<udpSocket> {
 public:
  udpSocket(std::shared_ptr<Core> core, AddrPort local, asio::any_io_executor ex)
      : core_(std::move(core)), local_(std::move(local)), ex_(std::move(ex)) {}
  ~udpSocket() override { (void)Close(); }

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto d = co_await next();
    if (!d) co_return Fail(d.error());
    size_t n = std::min(b.size(), d->data.Len());
    if (n) std::memcpy(b.data(), d->data.Bytes().data(), n);
    co_return std::pair{n, std::move(d->from)};
  }

  // The queued datagram itself, without a copy.
  Task<Result<net::Packet>> WaitReadFrom() override { return next(); }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(shutBy_ ? *shutBy_ : net::ErrClosed());
      if (wrDeadline_ != net::kNoDeadline && wrDeadline_ <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
    }
    if (!to.ap.IsValid()) co_return Fail(Error::New("udp write to an unresolved address: " + to.String()));
    AddrPort dst{to.ap.addr.Unmap(), to.ap.port};
    if (!sameFamily(dst.addr, local_.addr)) {
      co_return Fail(Errorf("address %s of the wrong family for local %s", dst.String(), local_.String()));
    }
    auto payload = std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    size_t hdr = local_.addr.Is4() ? 28 : 48;
    if (payload.size() + hdr > core_->opt.MTU) {
      // Larger than one packet: IPv4 carries it in fragments, which the far side joins.
      if (!local_.addr.Is4() || payload.size() + 48 > 0xffff) co_return Fail(errTooLong());
      for (auto& f : FragmentIPv4(BuildUDP(local_, dst, payload), core_->opt.MTU, core_->nextIPv4Id()))
        core_->Output(f);
      co_return b.size();
    }
    core_->OutputUDP(local_, dst, payload);
    co_return b.size();
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      q_.clear();
      readers_.NotifyAll();
    }
    std::lock_guard lk(core_->smu);
    if (auto it = core_->sockets.find(local_); it != core_->sockets.end()) {
      auto s = it->second.lock();
      if (!s || s.get() == this) core_->sockets.erase(it);
    }
    return {};
  }

  NetAddr LocalAddr() const override { return NetAddr::Udp(local_); }
  Result<void> SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    // A waiting reader wakes at the old deadline anyway and then waits for the new one, so only an
    // earlier deadline wakes it now (the relay pushes the deadline on after every datagram).
    bool earlier = t < rdDeadline_;
    rdDeadline_ = t;
    if (earlier) readers_.NotifyAll();
    return {};
  }
  Result<void> SetWriteDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    wrDeadline_ = t;
    return {};
  }
  asio::any_io_executor Executor() const override { return ex_; }

  // From the device's writer.
  void Deliver(const AddrPort& from, std::span<const uint8_t> payload) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kSocketQueue || bytes_ + payload.size() > kSocketQueueBytes) return;
    // Pooled storage of the datagram's size (none for an empty one): no heap block per datagram.
    auto data = buf::Buffer::New(payload.size());
    if (!payload.empty()) {
      std::memcpy(data.Free().data(), payload.data(), payload.size());
      data.Extend(payload.size());
    }
    q_.push_back(net::Packet{std::move(data), NetAddr::Udp(from)});
    bytes_ += payload.size();
    readers_.NotifyAll();
  }
  void Fault(const Error& e) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pending_ = e;
    readers_.NotifyAll();
  }
  // The device closed: reads end at once, with why.
  void Shut(const Error& why) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    shutBy_ = why;
    q_.clear();
    readers_.NotifyAll();
  }

 private:
  // The next datagram (waits for one), or the closed error, a pending ICMP error or the deadline.
  Task<Result<net::Packet>> next() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) co_return Fail(shutBy_ ? *shutBy_ : net::ErrClosed());
      if (!q_.empty()) {
        auto d = std::move(q_.front());
        q_.pop_front();
        bytes_ -= d.data.Len();
        co_return d;
      }
      if (pending_) {
        auto e = *pending_;
        pending_.reset();
        co_return Fail(e);
      }
      if (rdDeadline_ != net::kNoDeadline && rdDeadline_ <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
      co_await readers_.Wait(lk, rdDeadline_);
    }
  }

  std::shared_ptr<Core> core_;
  AddrPort local_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> shutBy_;  // why the device closed under the socket
  std::deque<net::Packet> q_;
  size_t bytes_ = 0;
  std::optional<Error> pending_;
  net::TimePoint rdDeadline_ = net::kNoDeadline, wrDeadline_ = net::kNoDeadline;
  net::Waiters readers_;
};

void Core::Input(std::span<const uint8_t> b) {
  if (b.empty() || closed.load()) return;
  int version = b[0] >> 4;
  if (version != 4 && version != 6) return;
  if (IsIPv4Fragment(b)) {
    // A datagram larger than the path's MTU comes in pieces; the joined packet is no fragment.
    if (auto whole = reassembler.Add(b, Reassembler::Clock::now())) Input(*whole);
    return;
  }
  auto p = Parse(b);
  if (!p) {
    // Parse takes only echo of ICMP: errors about our flows are read here.
    if (auto e = parseIcmpError(b)) {
      auto dst = version == 4 ? addrAt(b, 16, true) : addrAt(b, 24, false);
      if (IsLocal(dst) && IsLocal(e->local.addr)) Unreachable(*e);
    }
    return;
  }
  if (!IsLocal(p->Dst)) return;  // no forwarding
  Deliver(*p, b.first(p->Length));
}

void Core::Deliver(const Packet& p, std::span<const uint8_t> b) {
  switch (p.Proto) {
    case kProtoTCP: tcp->Input(b, p); return;
    case kProtoUDP: {
      std::shared_ptr<udpSocket> s;
      {
        std::lock_guard lk(smu);
        if (auto it = sockets.find(p.DstAP()); it != sockets.end()) s = it->second.lock();
      }
      if (s) s->Deliver(p.SrcAP(), b.subspan(p.DataOffset, p.Length - p.DataOffset));
      return;
    }
    default:
      if (p.IsEchoRequest()) {
        std::vector<uint8_t> reply(b.begin(), b.end());
        auto q = p;
        MakeEchoReply(reply, q);
        Output(reply);
      }
      return;
  }
}

void Core::Unreachable(const IcmpError& e) {
  if (e.tooBig) {
    tcp->PacketTooBig(e.local, e.remote, e.seq, e.mtu);
    return;
  }
  if (e.proto == kProtoTCP) {
    tcp->Unreachable(e.local, e.remote, *e.err);
    return;
  }
  std::shared_ptr<udpSocket> s;
  {
    std::lock_guard lk(smu);
    if (auto it = sockets.find(e.local); it != sockets.end()) s = it->second.lock();
  }
  if (s) s->Fault(*e.err);
}

void Core::CloseAll(const Error& why) {
  closed = true;
  tcp->Close(why);
  std::vector<std::shared_ptr<udpSocket>> socks;
  {
    std::lock_guard lk(smu);
    for (auto& [k, w] : sockets)
      if (auto s = w.lock()) socks.push_back(std::move(s));
    sockets.clear();
  }
  for (auto& s : socks) s->Shut(why);
  std::lock_guard lk(qmu);
  queue.clear();
  spare.clear();
  readers.NotifyAll();
}

Result<std::shared_ptr<Device>> Device::New(DeviceOptions o) {
  if (o.Local.empty()) return Fail(Error::New("stack device needs a local address"));
  if (o.Local.size() > 2) return Fail(Error::New("stack device takes at most two local addresses"));
  bool has4 = false, has6 = false;
  for (auto& p : o.Local) {
    p.Addr = p.Addr.Unmap();
    if (!p.Addr.IsValid() || p.Addr.IsUnspecified()) return Fail(Errorf("invalid local address %s", p.String()));
    bool& seen = p.Addr.Is4() ? has4 : has6;
    if (seen) return Fail(Errorf("more than one local address of the family of %s", p.String()));
    seen = true;
  }
  if (o.MTU < 576 || o.MTU > 65535) return Fail(Errorf("invalid MTU %d", static_cast<int>(o.MTU)));
  if (has6 && o.MTU < 1280) return Fail(Errorf("MTU %d is below IPv6's minimum of 1280", static_cast<int>(o.MTU)));
  if (o.QueueLimit == 0) o.QueueLimit = 1;
  auto c = std::make_shared<Core>(std::move(o));
  c->Init();
  return std::shared_ptr<Device>(new Device(std::move(c)));
}

Device::~Device() { Close(); }

uint32_t Device::MTU() const { return core_->opt.MTU; }
const std::vector<Prefix>& Device::Local() const { return core_->opt.Local; }

std::optional<IPAddr> Device::LocalAddrFor(const IPAddr& like) const {
  const IPAddr& a = like.Unmap().Is4() ? core_->local4 : core_->local6;
  if (!a.IsValid()) return std::nullopt;
  return a;
}

Result<void> Device::Start() {
  if (core_->closed.load()) return Fail(net::ErrClosed());
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(core_->upmu);
    if (core_->up.exchange(true)) return {};
    fns.swap(core_->onUp);
  }
  for (auto& f : fns) f();
  return {};
}

bool Device::Started() const { return core_->up.load(); }

void Device::OnUp(std::function<void()> fn) {
  {
    std::lock_guard lk(core_->upmu);
    if (!core_->up.load()) {
      core_->onUp.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Task<Result<size_t>> Device::Read(std::span<uint8_t> b) {
  size_t size = 0;
  std::span<uint8_t> one[1] = {b};
  auto r = co_await ReadBatch(one, std::span<size_t>(&size, 1));
  if (!r) co_return Fail(r.error());
  co_return size;
}

Task<Result<size_t>> Device::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  auto c = core_;
  if (bufs.empty() || sizes.size() < bufs.size()) co_return Fail(errShortBuffer());
  auto ex = co_await asio::this_coro::executor;
  std::unique_lock lk(c->qmu);
  if (c->readerEx != ex) c->readerEx = ex;
  for (;;) {
    if (c->closed.load()) co_return Fail(net::ErrClosed());
    if (!c->queue.empty()) break;
    c->readerWaiting = true;
    co_await c->readers.Wait(lk);
    c->readerWaiting = false;
  }
  size_t n = 0;
  while (n < bufs.size() && !c->queue.empty()) {
    auto v = std::move(c->queue.front());
    c->queue.pop_front();
    if (v.size() > bufs[n].size()) {
      if (n == 0) co_return Fail(errShortBuffer());
      c->queue.push_front(std::move(v));
      break;
    }
    std::memcpy(bufs[n].data(), v.data(), v.size());
    sizes[n] = v.size();
    ++n;
    if (c->spare.size() < 256) c->spare.push_back(std::move(v));
  }
  co_return n;
}

asio::any_io_executor Device::ReaderExecutor() const {
  std::lock_guard lk(core_->qmu);
  return core_->readerEx;
}

void Device::SetDirectOutput(std::function<bool(std::span<const uint8_t>)> send) {
  auto fn = send ? std::make_shared<const std::function<bool(std::span<const uint8_t>)>>(std::move(send)) : nullptr;
  std::lock_guard lk(core_->qmu);
  core_->direct = std::move(fn);
}

void Device::Write(std::span<const uint8_t> packet) {
  std::span<const uint8_t> one[1] = {packet};
  WriteBatch(one);
}

void Device::WriteBatch(std::span<const std::span<const uint8_t>> packets) {
  {
    std::lock_guard lk(core_->inmu);
    const Core* outer = tlsFeeding;
    tlsFeeding = core_.get();
    for (auto& p : packets) core_->Input(p);
    core_->tcp->Flush();
    tlsFeeding = outer;
  }
  core_->WakeReader();
}

Task<Result<net::ConnPtr>> Device::DialTCP(Context ctx, AddrPort dst) {
  auto c = core_;
  if (auto e = c->StateError()) co_return Fail(*e);
  dst.addr = dst.addr.Unmap();
  auto local = LocalAddrFor(dst.addr);
  if (!local) co_return Fail(Errorf("dial tcp %s: the stack device has no local address of that family", dst.String()));
  if (!dst.addr.IsValid() || dst.port == 0) co_return Fail(Errorf("dial tcp %s: invalid address", dst.String()));
  auto ex = co_await asio::this_coro::executor;
  for (int tries = 0;; ++tries) {
    uint16_t port;
    {
      std::lock_guard lk(c->smu);
      port = c->PickPort(c->rng);
    }
    AddrPort from{*local, port};
    auto dial = c->tcp->Dial(ctx, from, dst, ex);
    auto r = co_await std::move(dial);
    if (r) co_return std::move(*r);
    if (tries < 16 && r.error().Message() == "address already in use") continue;
    co_return Fail(Errorf("dial tcp %s: %w", dst.String(), r.error()));
  }
}

Result<net::PacketConnPtr> Device::ListenUDP(const IPAddr& like) { return ListenUDP(like, asio::any_io_executor{}); }

Result<net::PacketConnPtr> Device::ListenUDP(const IPAddr& like, asio::any_io_executor ex) {
  auto c = core_;
  if (auto e = c->StateError()) return Fail(*e);
  auto local = LocalAddrFor(like);
  if (!local) return Fail(Error::New("listen udp: the stack device has no local address of that family"));
  std::lock_guard lk(c->smu);
  for (int tries = 0; tries < 64; ++tries) {
    AddrPort ap{*local, c->PickPort(c->rng)};
    auto it = c->sockets.find(ap);
    if (it != c->sockets.end() && !it->second.expired()) continue;
    auto s = std::make_shared<udpSocket>(c, ap, ex ? std::move(ex) : c->opt.Executor());
    c->sockets[ap] = s;
    return s;
  }
  return Fail(Error::New("listen udp: no free local port"));
}

void Device::Close() { Close(net::ErrClosed()); }

void Device::Close(const Error& why) {
  if (core_->closed.exchange(true)) return;
  core_->CloseAll(why);
}

bool Device::Closed() const { return core_->closed.load(); }

dialer::NetDialerPtr StackNetDialer(std::shared_ptr<Device> dev) {
  return std::make_shared<dialer::NetDialerFunc>(
      [dev](const Context& c, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
        auto hp = SplitHostPort(address);
        if (!hp) co_return Fail(Errorf("dial %s: invalid address", address));
        auto ip = IPAddr::Parse(hp->host);
        if (!ip) co_return Fail(Errorf("dial %s: not an IP address", address));
        int port = std::atoi(hp->port.c_str());
        if (network.starts_with("udp"))
          co_return Fail(Errorf("dial %s %s: not supported on the stack", network, address));
        AddrPort dst{ip->Unmap(), static_cast<uint16_t>(port)};
        auto op = dev->DialTCP(c, dst);
        co_return co_await std::move(op);
      });
}

}  // namespace vantorel::netstack
