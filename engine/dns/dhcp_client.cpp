// The DHCP client: the name servers a network interface's DHCP server offers, rediscovered when
// the interface's address changes or after an hour. Queries share one discovery.

#include <mutex>

#include "common/fmt.h"
#include "component/dhcp/dhcp.h"
#include "dns/resolver.h"
#include "dns/system_clients.h"
#include "dns/transform.h"

namespace vantorel::dns {
namespace {

constexpr auto kIfaceCheckInterval = std::chrono::seconds(20);
constexpr auto kRediscoverAfter = std::chrono::hours(1);

Result<iface::Prefix> interfaceAddr(const std::string& name) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return Fail(ifc.error());
  return (*ifc)->PickIPv4Addr(IPAddr());
}

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  dhcpClient(std::string ifaceName, DHCPClientOptions opt) : ifaceName_(std::move(ifaceName)), opt_(std::move(opt)) {
    if (!opt_.Now) opt_.Now = Clock::now;
    if (!opt_.InterfaceAddr) opt_.InterfaceAddr = interfaceAddr;
    if (!opt_.Discover) opt_.Discover = dhcp::ResolveDNSFromDHCP;
  }

  std::string Address() const override {
    std::lock_guard lk(lock_);
    std::string out;
    if (clients_) {
      for (const auto& c : *clients_) out += (out.empty() ? "" : ",") + c->Address();
    }
    return out;
  }

  void ResetConnection() override {
    std::lock_guard lk(lock_);
    if (clients_) {
      for (const auto& c : *clients_) c->ResetConnection();
    }
  }

  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    auto clients = co_await resolve(ctx);
    if (!clients) co_return Fail(clients.error());
    co_return (co_await Resolver::batchExchange(ctx, *clients, m)).first;
  }

 private:
  Task<Result<Clients>> resolve(const Context& ctx) {
    CancelFunc fire;
    {
      std::lock_guard lk(lock_);
      if (checkInterface()) {
        auto [done, f] = WithCancel(Context::Background());
        done_ = done;
        fire = f;
      }
    }
    // Started outside the lock: a discovery that ends without suspending takes it at once.
    if (fire) startDiscovery(co_await asio::this_coro::executor, fire);
    for (;;) {
      std::optional<Context> done;
      {
        std::lock_guard lk(lock_);
        if (checkErr_) co_return Fail(*checkErr_);
        if (err_) co_return Fail(*err_);
        if (clients_) co_return *clients_;
        done = done_;
      }
      // Neither servers nor an error, and no discovery running: only when the interface check
      // that would start one has not come round yet after a discovery that found nothing.
      if (!done) co_return Fail(dhcp::ErrDNSOptionNotFound());
      auto [wake, stop] = WithCancel(ctx);
      auto reg = done->OnCancel([stop](const Error&) { stop(); });
      co_await wake.Wait();
      stop();
      if (auto e = ctx.Err()) co_return Fail(*e);
    }
  }

  // Under lock_: whether a discovery is due. Runs at most every 20 s.
  bool checkInterface() {
    auto now = opt_.Now();
    if (now < ifaceInvalidate_) return false;
    ifaceInvalidate_ = now + kIfaceCheckInterval;
    auto prefix = opt_.InterfaceAddr(ifaceName_);
    if (!prefix) {
      checkErr_ = prefix.error();
      return false;
    }
    // The interface works again: its own earlier failure no longer speaks for it.
    checkErr_.reset();
    if (now >= dnsInvalidate_ || !ifaceAddr_ || *prefix != *ifaceAddr_) {
      dnsInvalidate_ = now + kRediscoverAfter;
      ifaceAddr_ = *prefix;
      return !done_;
    }
    return false;
  }

  // fire: ends the done_ context the discovery was registered under.
  void startDiscovery(asio::any_io_executor ex, CancelFunc fire) {
    Spawn(ex, [self = shared_from_this(), fire]() -> Task<> {
      // Its own time limit, not a query's: a query that gives up does not end the discovery.
      auto [ctx, cancel] = WithTimeout(Context::Background(), self->opt_.DiscoveryLimit);
      auto ips = co_await self->opt_.Discover(ctx, self->ifaceName_);
      cancel();
      std::optional<Clients> clients;
      std::optional<Error> err;
      if (ips) {
        std::vector<NameServer> servers;
        for (const auto& ip : *ips) {
          NameServer ns;
          ns.Addr = AddrPort{ip, 53}.String();
          // Through the DNS dialer: bound to the interface, or through a proxy of that name.
          ns.ProxyName = self->ifaceName_;
          servers.push_back(std::move(ns));
        }
        clients = transform(servers, nullptr);
      } else {
        err = ips.error();
      }
      {
        std::lock_guard lk(self->lock_);
        self->done_.reset();
        self->clients_ = std::move(clients);
        self->err_ = std::move(err);
      }
      fire();
    });
  }

  const std::string ifaceName_;
  DHCPClientOptions opt_;
  mutable std::mutex lock_;
  Clock::time_point ifaceInvalidate_{};
  Clock::time_point dnsInvalidate_{};
  std::optional<iface::Prefix> ifaceAddr_;
  std::optional<Context> done_;  // present while a discovery runs; done when it ends
  std::optional<Clients> clients_;
  std::optional<Error> err_;       // the last discovery's error
  std::optional<Error> checkErr_;  // the last interface check's error
};

}  // namespace

dnsClientPtr newDHCPClient(std::string ifaceName, DHCPClientOptions opt) {
  return std::make_shared<dhcpClient>(std::move(ifaceName), std::move(opt));
}

}  // namespace vantorel::dns
