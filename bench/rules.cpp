// Rule matching, side by side with the plain structures it replaces, in one run:
//   rules.domain_match_ns                 DOMAIN-SUFFIX look-up in a 100,000-name domain set,
//                                         half hits and half misses (mean per look-up)
//   rules.domain_match_ns_succinct_walk   the same look-ups walking the succinct trie of the same
//                                         keys, as sets answered before their hashed table
//   rules.domain_set_mem_ratio_vs_hashset bytes of that set over a std::unordered_set<std::string>
//                                         of the same names (heap bytes, as malloc counts them)
//   rules.cidr_match_ns                   look-up in a set of 10,000 prefixes, IPv4 and IPv6
//   rules.walk_ns_1k_rules                a 1,000-rule mixed walk, wrapped as the tunnel wraps
//                                         them, ending in MATCH (mean per connection)
//   rules.scaling_8threads                walk throughput of 8 threads over 1 thread (median of
//                                         alternating rounds)

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/succinct_set.h"
#include "rules/parser.h"
#include "rules/wrapper/wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vantorel;

double nsSince(Clock::time_point start, size_t ops) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / double(ops);
}

// Single-thread figures count the thread's own CPU time, so a busy machine that preempts the
// benchmark does not inflate them.
int64_t cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
double cpuNsSince(int64_t start, size_t ops) { return double(cpuNow() - start) / double(ops); }

std::string randomLabel(std::mt19937& rng, size_t minLen, size_t maxLen) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  size_t len = minLen + rng() % (maxLen - minLen + 1);
  std::string s;
  for (size_t i = 0; i < len; ++i) s += alphabet[rng() % 36];  // no '-' at the ends
  return s;
}

// Names shaped like a block list: a registrable name under a common top-level domain, some with
// a sub-domain.
std::vector<std::string> names(std::mt19937& rng, size_t n) {
  static const char* tlds[] = {"com", "net", "org", "io", "cn", "ru", "de", "co.uk", "info", "xyz"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = randomLabel(rng, 4, 12) + "." + tlds[rng() % 10];
    if (rng() % 4 == 0) s = randomLabel(rng, 2, 6) + "." + s;
    out.push_back(std::move(s));
  }
  return out;
}

size_t heapInUse() { return mallinfo2().uordblks; }

void domainFigures() {
  std::mt19937 rng(1);
  auto list = names(rng, 100000);
  trie::DomainTrie<trie::Empty> t;
  for (const auto& n : list) (void)t.Insert("+." + n, {});
  auto set = trie::NewDomainSet(t);
  t = {};

  std::vector<std::string> queries;
  for (size_t i = 0; i < 100000; ++i) {
    if (i % 2 == 0) {
      queries.push_back(randomLabel(rng, 1, 8) + "." + list[rng() % list.size()]);  // hit below a name
    } else {
      queries.push_back(randomLabel(rng, 4, 12) + "." + list[rng() % list.size()].substr(1) + "q");  // miss
    }
  }
  size_t hits = 0;
  auto start = cpuNow();
  const int rounds = 10;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& q : queries) hits += set->Has(q);
  }
  double ns = cpuNsSince(start, queries.size() * rounds);
  if (hits != queries.size() / 2 * rounds) std::fprintf(stderr, "unexpected hit count %zu\n", hits);
  std::printf("rules.domain_match_ns %.1f\n", ns);

  auto keys = set->Keys();
  std::sort(keys.begin(), keys.end());
  auto walk = trie::SuccinctSet::Build(keys);
  std::vector<std::string> reversed(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) trie::ReverseRunes(queries[i], reversed[i]);
  size_t walkHits = 0;
  start = cpuNow();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& k : reversed) walkHits += walk.HasKey(k);
  }
  double walkNs = cpuNsSince(start, queries.size() * rounds);
  if (walkHits != hits) std::fprintf(stderr, "the walk found %zu, the set %zu\n", walkHits, hits);
  std::printf("rules.domain_match_ns_succinct_walk %.1f\n", walkNs);

  size_t before = heapInUse();
  auto hashset = std::make_unique<std::unordered_set<std::string>>(list.begin(), list.end());
  size_t hashBytes = heapInUse() - before;
  std::printf("rules.domain_set_mem_ratio_vs_hashset %.3f\n", double(set->MemoryBytes()) / double(hashBytes));
  std::printf("rules.domain_set_bytes %zu\nrules.hashset_bytes %zu\n", set->MemoryBytes(), hashBytes);
}

void cidrFigures() {
  std::mt19937 rng(2);
  cidr::IpCidrSet set;
  for (int i = 0; i < 10000; ++i) {
    if (i % 2 == 0) {
      (void)set.AddIpCidr({IPAddr::V4(uint32_t(rng())), 8 + int(rng() % 25)});
    } else {
      std::array<uint8_t, 16> b{};
      for (auto& x : b) x = uint8_t(rng());
      (void)set.AddIpCidr({IPAddr::V6(b), 16 + int(rng() % 49)});
    }
  }
  (void)set.Merge();
  std::vector<IPAddr> queries;
  for (int i = 0; i < 100000; ++i) {
    if (i % 2 == 0) {
      queries.push_back(IPAddr::V4(uint32_t(rng())));
    } else {
      std::array<uint8_t, 16> b{};
      for (auto& x : b) x = uint8_t(rng());
      queries.push_back(IPAddr::V6(b));
    }
  }
  size_t hits = 0;
  auto start = cpuNow();
  const int rounds = 20;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& q : queries) hits += set.IsContain(q);
  }
  std::printf("rules.cidr_match_ns %.1f\n", cpuNsSince(start, queries.size() * rounds));
  if (hits == 0) std::fprintf(stderr, "no hit at all\n");
}

// 1,000 rules of the common kinds that the connection below never matches, then MATCH.
std::vector<constant::RulePtr> walkRules() {
  std::mt19937 rng(3);
  std::vector<constant::RulePtr> rules;
  for (int i = 0; i < 999; ++i) {
    std::string line;
    switch (i % 6) {
      case 0: line = "DOMAIN-SUFFIX," + randomLabel(rng, 4, 10) + ".com,P"; break;
      case 1: line = "DOMAIN," + randomLabel(rng, 4, 10) + ".net,P"; break;
      case 2: line = "DOMAIN-KEYWORD," + randomLabel(rng, 5, 8) + ",P"; break;
      case 3: line = "IP-CIDR,10." + std::to_string(rng() % 256) + ".0.0/16,P,no-resolve"; break;
      case 4: line = "DST-PORT," + std::to_string(1000 + rng() % 5000) + ",P"; break;
      default: line = "AND,((NETWORK,UDP),(DOMAIN-SUFFIX," + randomLabel(rng, 4, 8) + ".org)),P"; break;
    }
    auto p = rules::ParseRulePayload(line, true);
    auto r = rules::ParseRule(p.kind, p.payload, p.target, p.params, nullptr);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", line.c_str(), r.error().Message().c_str());
      std::exit(1);
    }
    rules.push_back(rules::wrapper::NewRuleWrapper(*r));
  }
  rules.push_back(rules::wrapper::NewRuleWrapper(rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr).value()));
  return rules;
}

// One walk as the tunnel runs it: one helper per connection, first match wins.
bool walk(const std::vector<constant::RulePtr>& rules, constant::Metadata& m) {
  bool pending = false;
  constant::RuleMatchHelper h;
  h.ResolveIP = [p = &pending] { (void)p; };
  h.Provisional = &pending;
  h.WalkNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& r : rules) {
    if (r->Match(m, h).matched) return true;
  }
  return false;
}

constant::Metadata walkConn() {
  constant::Metadata m;
  m.Host = "www.example.test";
  m.DstIP = IPAddr::V4(0xC0A80101);
  m.DstPort = 443;
  m.SrcIP = IPAddr::V4(0x7F000001);
  m.SrcPort = 50000;
  return m;
}

void walkFigures() {
  auto rules = walkRules();
  constexpr size_t kWalks = 20000;
  auto one = [&](size_t walks) {
    constant::Metadata m = walkConn();
    size_t matched = 0;
    for (size_t i = 0; i < walks; ++i) matched += walk(rules, m);
    return matched;
  };
  one(1000);  // warm up
  auto cpuStart = cpuNow();
  one(kWalks);
  std::printf("rules.walk_ns_1k_rules %.0f\n", cpuNsSince(cpuStart, kWalks));

  // A lone thread's speed swings with where it runs and what its neighbours do far more than the
  // speed of eight: rounds alternate one thread and eight, and the median round's ratio counts.
  constexpr int kThreads = 8;
  constexpr int kRounds = 7;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    one(kWalks);
    double ns1 = nsSince(start, kWalks);
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        one(kWalks);
        sync.arrive_and_wait();
      });
    }
    sync.arrive_and_wait();
    start = Clock::now();
    sync.arrive_and_wait();
    double ns8 = nsSince(start, kWalks);  // wall time per walk of each thread
    for (auto& t : threads) t.join();
    // Throughput: 8 walks per ns8 against 1 walk per ns1.
    ratios.push_back(kThreads * ns1 / ns8);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("rules.scaling_8threads %.2f\n", ratios[ratios.size() / 2]);
}

}  // namespace

int main() {
  // Scaling needs idle cores: the figures are read against the load they ran at.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double load = 0;
    if (std::fscanf(f, "%lf", &load) == 1) std::printf("rules.load_average_1m %.2f\n", load);
    std::fclose(f);
  }
  domainFigures();
  cidrFigures();
  walkFigures();
  return 0;
}
