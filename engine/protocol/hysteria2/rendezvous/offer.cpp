// The offer over the rendezvous service: family sockets, STUN discovery, connect, punch race.

#include <mutex>

#include "common/asio.h"
#include "protocol/hysteria2/rendezvous/parallel.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

// An entry lives in Offer's list while its family is still in play. localAddresses stays empty
// until discovery fills it. A null conn means the socket has been handed out and must not be
// closed here.
struct FamilySocket {
  std::string family;  // "v4" or "v6"
  bool ipv4 = true;
  net::PacketConnPtr conn;
  std::vector<AddrPort> localAddresses;
};

bool OfFamily(const AddrPort& a, bool ipv4) { return a.addr.Unmap().Is4() == ipv4; }

Task<Result<net::PacketConnPtr>> openFamily(Context ctx, ListenPacketFunc listen, std::string network, AddrPort hint) {
  if (!listen) co_return Fail(Error::New("no packet dialer"));
  auto opening = listen(ctx, network, hint);
  co_return co_await std::move(opening);
}

Task<Result<std::vector<AddrPort>>> discoverFamily(Context ctx, net::PacketConnPtr conn, std::vector<AddrPort> servers,
                                                   DiscoverTimings t) {
  auto discovering = Discover(ctx, std::move(conn), servers, t);
  co_return co_await std::move(discovering);
}

// Shared by the punching tasks of one offer. conns has the order of Offer's socks, so one index
// names the same socket in both, and winner is such an index.
struct Race {
  std::mutex mu;
  std::optional<size_t> winner;
  CancelFunc cancel;
  std::vector<net::PacketConnPtr> conns;
};

Task<Result<PunchResult>> punchFamily(Context ctx, std::shared_ptr<Race> race, size_t i, std::vector<AddrPort> peers,
                                      PunchMetadata m, PunchTimings t) {
  net::PacketConnPtr conn = race->conns[i];
  auto punching = Punch(ctx, conn, peers, m, t);
  auto r = co_await std::move(punching);
  if (r) {
    std::lock_guard lk(race->mu);
    // Only the first success is recorded. If the other family also gets through, it finds winner
    // set and leaves the sockets alone; its result is returned but Offer doesn't use it.
    if (!race->winner) {
      race->winner = i;
      race->cancel();
      for (size_t j = 0; j < race->conns.size(); ++j) {
        if (j != i) (void)race->conns[j]->Close();
      }
    }
  }
  co_return r;
}

// Closes the sockets still held unless the offer handed one out.
struct SocketGuard {
  // A reference, so the guard sees the list as it stands on return, after failed families were
  // dropped and the winner's conn was cleared. It must be declared after the vector to be
  // destroyed before it.
  std::vector<FamilySocket>& socks;
  ~SocketGuard() {
    for (auto& s : socks) {
      if (s.conn) (void)s.conn->Close();
    }
  }
};

}  // namespace

// Both parameters are references used across suspensions, so the caller must keep them alive until
// the task ends. Each early return relies on the guard to close what was opened.
Task<Result<Offered>> Offer(const Context& ctx, const Options& opts) {
  std::vector<FamilySocket> socks;
  SocketGuard guard{socks};

  // 1. One socket per family.
  {
    std::vector<Task<Result<net::PacketConnPtr>>> opening;
    // v4 must be pushed first: below, index 0 selects the name "v4" and sets ipv4 to true.
    opening.push_back(openFamily(ctx, opts.ListenPacket, "udp4", AddrPort{IPAddr::V4(0u), 0}));
    opening.push_back(openFamily(ctx, opts.ListenPacket, "udp6", AddrPort{IPAddr::V6({}), 0}));
    auto all = All(std::move(opening));
    auto opened = co_await std::move(all);
    std::vector<Error> errs;
    const char* names[] = {"v4", "v6"};
    for (size_t i = 0; i < opened.size(); ++i) {
      if (opened[i]) {
        socks.push_back({names[i], i == 0, *opened[i], {}});
      } else {
        errs.push_back(Errorf("%s: %w", names[i], opened[i].error()));
      }
    }
    // One open family is enough; the collected errors matter only when neither opened.
    if (socks.empty()) co_return Fail(Errorf("listen UDP for realm: %w", Error::Join(errs)));
  }

  // 2. The STUN servers of the families we have.
  bool hasV4 = std::any_of(socks.begin(), socks.end(), [](auto& s) { return s.ipv4; });
  bool hasV6 = std::any_of(socks.begin(), socks.end(), [](auto& s) { return !s.ipv4; });
  auto resolving = ResolveSTUNServers(ctx, opts.STUNServers, hasV4, hasV6, opts.Resolver);
  auto servers = co_await std::move(resolving);
  if (!servers) co_return Fail(Errorf("resolve STUN servers: %w", servers.error()));

  // 3. Public addresses per family; a family that learns none is left out.
  {
    std::vector<Task<Result<std::vector<AddrPort>>>> discovering;
    for (auto& s : socks) {
      std::vector<AddrPort> own;
      for (auto& a : *servers) {
        if (OfFamily(a, s.ipv4)) own.push_back(a);
      }
      discovering.push_back(discoverFamily(ctx, s.conn, std::move(own), opts.Discover));
    }
    auto all = All(std::move(discovering));
    auto found = co_await std::move(all);
    std::vector<Error> errs;
    std::vector<FamilySocket> kept;
    for (size_t i = 0; i < socks.size(); ++i) {
      if (found[i]) {
        socks[i].localAddresses = std::move(*found[i]);
        kept.push_back(std::move(socks[i]));
      } else {
        // This entry isn't kept, so the guard will no longer see it once socks is replaced; its
        // socket has to be closed here.
        errs.push_back(Errorf("%s: %w", socks[i].family, found[i].error()));
        (void)socks[i].conn->Close();
      }
    }
    socks = std::move(kept);
    if (socks.empty()) co_return Fail(Errorf("realm STUN discovery: %w", Error::Join(errs)));
  }

  // 4. Our proposal of the punch secret.
  auto proposal = PunchMetadata::Generate();
  if (!proposal) co_return Fail(Errorf("generate punch metadata: %w", proposal.error()));

  // 5. Connect through the rendezvous service.
  std::vector<AddrPort> ours;
  for (auto& s : socks) ours.insert(ours.end(), s.localAddresses.begin(), s.localAddresses.end());
  if (!opts.HTTPClient) co_return Fail(Error::New("realm connect: no HTTP client"));
  auto connecting = Connect(ctx, *opts.HTTPClient, opts.ServerURL, opts.Token, opts.RealmID, ours, *proposal);
  auto answer = co_await std::move(connecting);
  if (!answer) co_return Fail(Errorf("realm connect: %w", answer.error()));

  // 6. Punch from every family at once; the first to get through wins.
  auto [raceCtx, cancel] = WithCancel(ctx);
  auto race = std::make_shared<Race>();
  race->cancel = cancel;
  for (auto& s : socks) race->conns.push_back(s.conn);
  std::vector<Task<Result<PunchResult>>> punching;
  for (size_t i = 0; i < socks.size(); ++i) {
    std::vector<AddrPort> peers;
    for (auto& a : answer->Addresses) {
      if (OfFamily(a, socks[i].ipv4)) peers.push_back(a);
    }
    // The secret comes from the answer, not from our proposal.
    punching.push_back(punchFamily(raceCtx, race, i, std::move(peers), answer->Metadata, opts.Punch));
  }
  auto all = All(std::move(punching));
  auto results = co_await std::move(all);
  cancel();
  std::optional<size_t> winner;
  {
    std::lock_guard lk(race->mu);
    winner = race->winner;
    race->conns.clear();
  }
  if (!winner) {
    std::vector<Error> errs;
    // Without a winner each result holds an error, since any success would have set winner.
    for (size_t i = 0; i < socks.size(); ++i) errs.push_back(Errorf("%s: %w", socks[i].family, results[i].error()));
    co_return Fail(Errorf("realm punch: %w", Error::Join(errs)));
  }
  // Copy the socket out before clearing the entry; the other way round, the caller would get null.
  Offered out{socks[*winner].conn, results[*winner]->PeerAddr};
  socks[*winner].conn = nullptr;  // the caller's now
  co_return out;
}

}  // namespace vantorel::hysteria2::rendezvous
