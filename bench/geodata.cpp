// Geo data, in one run:
//   geosite.load_ms                 loading one list of 100,000 entries out of a 500,000-entry
//                                   GeoSite file with the default loader and matcher (fresh process)
//   geosite.peak_rss_mib            that process's peak resident memory
//   geosite.match_ns                a look-up in that list's matcher, half hits and half misses
//   geoip.lookup_ns                 a country look-up through our reader on an MMDB of 20,000
//                                   networks (mean per look-up)
//   geoip.ratio_vs_libmaxminddb     a bare MMDB_lookup_sockaddr loop's time over ours, same
//                                   addresses (1.0: as fast as the bare tree walk)

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "component/geodata/geodata.h"
#include "component/geodata/proto.h"
#include "component/mmdb/mmdb.h"
#include "constant/path.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Mean nanoseconds per operation since start. With ops = 1 it is the whole elapsed time, which
// loadChild() divides by 1e6 to get milliseconds.
double nsSince(Clock::time_point start, size_t ops) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / double(ops);
}

// The list number is part of the name, so no two lists share an entry: name(400, 7) is
// "n7.l400.test".
std::string name(size_t list, size_t i) { return "n" + std::to_string(i) + ".l" + std::to_string(list) + ".test"; }

constexpr size_t kTargetList = 400;  // the list looked up: written last, so the scan reads past all others

void writeGeoSite(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (size_t l = 0; l <= kTargetList; l++) {
    geodata::GeoSite s;
    s.countryCode = l == kTargetList ? "target" : "list" + std::to_string(l);
    // 400 lists of 1,000 entries plus the target's 100,000 make 500,000.
    size_t n = l == kTargetList ? 100000 : 1000;
    for (size_t i = 0; i < n; i++) {
      s.domain.push_back({i % 2 ? geodata::DomainType::Domain : geodata::DomainType::Full, name(l, i), {}});
    }
    // The file is just the encoded lists one after another, so each can be written and dropped
    // before the next is built.
    out << geodata::EncodeListEntry(geodata::EncodeGeoSite(s));
  }
}

// The child: load the list, report time, match cost and peak memory.
int loadChild(const std::string& home) {
  // The home directory must be set before the load, because main() wrote GeoSite.dat there and the
  // loader is given only the list's name.
  constant::Path().SetHomeDir(home);
  auto start = Clock::now();
  auto m = geodata::LoadGeoSiteMatcher("target");
  double ms = nsSince(start, 1) / 1e6;
  if (!m) {
    std::fprintf(stderr, "load: %s\n", m.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> names;
  // A fixed seed gives every run the same names, and building them ahead of the timer keeps string
  // work out of match_ns.
  std::mt19937 rng(1);
  for (size_t i = 0; i < 4096; i++) {
    size_t k = rng() % 100000;
    // Even positions use list number 401, which writeGeoSite() never writes, so those names always
    // miss.
    names.push_back(i % 2 ? "www." + name(kTargetList, k) : name(kTargetList + 1, k));
  }
  size_t hits = 0;
  const size_t rounds = 200;
  auto t = Clock::now();
  for (size_t r = 0; r < rounds; r++) {
    for (const auto& n : names) hits += (*m)->ApplyDomain(n);
  }
  // 200 rounds of 4,096 names are 819,200 look-ups.
  double matchNs = nsSince(t, rounds * names.size());
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("geosite.load_ms %.1f\n", ms);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  std::printf("geosite.peak_rss_mib %.1f\n", double(ru.ru_maxrss) / 1024.0);
  std::printf("geosite.match_ns %.1f\n", matchNs);
  // Using the hit count in the exit status keeps the look-ups from being optimised away, and a
  // matcher that never hits ends with 1.
  return hits > 0 ? 0 : 1;
}

// Builds an MMDB with a generated Perl script, then times the reader and the bare library over the
// same addresses and the same open database. If the database can't be written or opened it returns
// without printing any figure.
void geoip(const fs::path& dir) {
  fs::path db = dir / "geoip.kelmdb";
  fs::path pl = dir / "make.pl";
  std::ofstream(pl) << R"(use MaxMind::DB::Writer::Tree;
my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => 'GeoLite2-Country',
  languages => ['en'], description => {en => 'bench'}, alias_ipv6_to_ipv4 => 1,
  map_key_type_callback => sub { {country => 'map', iso_code => 'utf8_string'}->{$_[0]} });
my @cc = qw(US DE CN JP FR GB BR IN);
for my $i (0 .. 19999) {
  my $net = sprintf('%d.%d.%d.0/24', 1 + ($i >> 8) % 200, $i & 255, ($i * 7) & 255);
  $t->insert_network($net, {country => {iso_code => $cc[$i % 8]}});
}
open my $fh, '>:raw', $ARGV[0] or die; $t->write_tree($fh); close $fh;
)";
  if (std::system(("perl " + pl.string() + " " + db.string()).c_str()) != 0) {
    std::fprintf(stderr, "geoip: the MMDB writer failed (libmaxmind-db-writer-perl)\n");
    return;
  }
  auto database = mmdb::Database::Open(db.string());
  if (!database) return;
  mmdb::IPReader reader(*database);
  std::vector<IPAddr> addrs;
  std::mt19937 rng(2);
  // Addresses come from the whole IPv4 range, of which 20,000 /24 networks cover about 0.12
  // percent, so most look-ups find no record.
  for (size_t i = 0; i < 4096; i++) addrs.push_back(IPAddr::V4(uint32_t(rng())));
  std::vector<sockaddr_in> sas(addrs.size());
  // The socket addresses are prepared here so that the bare loop is timed on the tree walk alone,
  // without conversion.
  for (size_t i = 0; i < addrs.size(); i++) {
    sas[i] = {};
    sas[i].sin_family = AF_INET;
    auto b = addrs[i].As4();
    std::memcpy(&sas[i].sin_addr, b.data(), 4);
  }
  const size_t rounds = 100;
  size_t sink = 0;
  // Each side keeps its fastest of three trials, and the two take turns within a trial so that a
  // slow spell is less likely to hit only one.
  double best = 1e18, bare = 1e18;
  for (int trial = 0; trial < 3; trial++) {
    auto t = Clock::now();
    for (size_t r = 0; r < rounds; r++) {
      for (const auto& a : addrs) sink += reader.LookupCodes(a)->size();  // what GEOIP rules call
    }
    best = std::min(best, nsSince(t, rounds * addrs.size()));
    t = Clock::now();
    for (size_t r = 0; r < rounds; r++) {
      for (const auto& sa : sas) {
        int err = 0;
        auto res = MMDB_lookup_sockaddr((*database)->Raw(), reinterpret_cast<const sockaddr*>(&sa), &err);
        sink += res.found_entry;
      }
    }
    bare = std::min(bare, nsSince(t, rounds * sas.size()));
  }
  std::printf("geoip.lookup_ns %.1f\n", best);
  // Bare time over ours, so higher is better: 80 ns bare against 100 ns here prints 0.80.
  std::printf("geoip.ratio_vs_libmaxminddb %.2f\n", bare / best);
  // Reading sink gives both loops a visible result, so the compiler can't drop them.
  if (sink == 42) std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The program runs itself again with --load for the GeoSite part, and this branch is that
  // child's entry.
  if (argc == 3 && std::string(argv[1]) == "--load") return loadChild(argv[2]);
  // The process id keeps the directories of simultaneous runs apart.
  fs::path dir = fs::temp_directory_path() / ("vantorel-bench-geo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  writeGeoSite(dir / "GeoSite.dat");
  std::fflush(stdout);
  pid_t pid = ::fork();
  // Replacing the child's image gives the load a new address space, with none of the heap left by
  // writeGeoSite(). If exec fails, _exit leaves without running the parent's exit handlers.
  if (pid == 0) {
    ::execl("/proc/self/exe", argv[0], "--load", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The wait keeps the child from competing with the geoip timings and from losing its file to
  // remove_all().
  int status = 0;
  ::waitpid(pid, &status, 0);
  geoip(dir);
  fs::remove_all(dir);
  return 0;
}
