#include "listener/socks/association.h"

#include <atomic>
#include <map>
#include <mutex>

#include "common/atomic/shared_ptr.h"
#include "listener/socks/socks.h"

namespace vantorel::listener::socks {

namespace {

using Key = std::pair<uint16_t, IPAddr>;
using Set = std::map<Key, int>;

struct Registry {
  std::mutex mu;  // serialises writers
  atomic::SharedPtr<const Set> set{std::make_shared<const Set>()};

  void change(const Key& k, int delta) {
    std::lock_guard lk(mu);
    auto next = std::make_shared<Set>(*set.load());
    // A new pair starts at 0. Two adds make 2; the first guard's end leaves 1, which still
    // matches, and the second reaches 0 and erases the pair.
    int& n = (*next)[k];
    n += delta;
    if (n <= 0) next->erase(k);
    set.store(std::move(next));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // used by guards that may outlive static destruction
  return *r;
}

IPAddr plain(const IPAddr& ip) { return ip.Unmap().WithZone({}); }

}  // namespace

AssociationGuard::~AssociationGuard() { registry().change({port_, client_}, -1); }

std::unique_ptr<AssociationGuard> AddAssociation(uint16_t port, const IPAddr& client) {
  auto ip = plain(client);
  registry().change({port, ip}, 1);
  return std::make_unique<AssociationGuard>(port, ip);
}

bool HasAssociation(uint16_t port, const IPAddr& client) {
  auto s = registry().set.load();
  return s->contains({port, plain(client)});
}

}  // namespace vantorel::listener::socks
