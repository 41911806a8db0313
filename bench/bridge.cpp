// The app socket against the real core program (bench/bridge.sh builds and names it):
//   bridge.apply_ms_10k   updateConfig of a profile with 10,000 proxies, request to reply
//   bridge.rps            getTraffic round trips per second, 64 requests in flight
//   bridge.idle_rss_mib   resident memory with the default profile applied and listeners on

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "tests/support/peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// One core process and the connected socket to it. Calls go in order: start, then send, reply or
// call, then stop, after which pid and fd are no longer valid.
struct Core {
  pid_t pid = -1;
  int fd = -1;
  std::string buf;

  void start(const std::string& core, const std::string& dir) {
    std::string path = dir + "/core.sock";
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    // The old socket file is unlinked first because bind fails on an existing path, and main
    // starts a second core in the same directory. Listening before the fork lets the child connect
    // at once; the connection queues until accept.
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(core.c_str(), core.c_str(), path.c_str(), nullptr);
      ::_exit(127);
    }
    fd = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  void send(const std::string& line) {
    std::string s = line + "\n";
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
  }
  // The next reply line (pushes skipped).
  std::string reply() {
    // Searches the buffer before reading: one read can bring several lines, and a needless read
    // could block while a whole reply is already here.
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // This is a textual test on the start of the line, so it relies on the id being the first
        // key.
        if (line.rfind("{\"id\":\"\",", 0) == 0) continue;
        return line;
      }
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) {
        std::fprintf(stderr, "bridge: the core closed the socket\n");
        std::exit(1);
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // Takes the next reply as its own without comparing ids, so no other request may be outstanding.
  // A reply without "data" makes at() throw.
  boost::json::value call(const std::string& method, const boost::json::value& data = nullptr) {
    boost::json::object o{{"id", method + "#1"}, {"method", method}, {"data", data}};
    send(boost::json::serialize(o));
    return boost::json::parse(reply()).at("data");
  }
  void stop() {
    ::close(fd);
    // waitpid reaps the child and blocks until it has ended, so the first core is gone before the
    // second one starts.
    int st;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &st, 0);
  }
  // The kernel gives the value in kB: "VmRSS: 51200 kB" becomes 51200 / 1024 = 50.0, as stod stops
  // at the unit. Returns 0 when there is no such line.
  double rssMiB() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
};

// Returns JSON text, which the callers wrap in a JSON string, so the request's data is a string
// holding JSON, not an object. The id is the name, without .yaml, of a file main writes under
// profiles.
std::string updateData(const std::string& id, int port) {
  boost::json::object cfg{{"mixed-port", port}, {"mode", "rule"}, {"log-level", "warning"}};
  boost::json::object params{{"is-patch", false}, {"selected-map", nullptr}, {"override-dns", false}};
  return boost::json::serialize(boost::json::object{{"profile-id", id}, {"config", cfg}, {"params", params}});
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string bigProfile() {
  std::ostringstream y;
  y << "proxies:\n";
  for (int i = 0; i < 10000; ++i)
    y << "  - {name: p" << i << ", type: socks5, server: 127.0.0." << (1 + i % 200) << ", port: " << (10000 + i)
      << "}\n";
  y << "proxy-groups:\n  - name: G\n    type: select\n    proxies: [";
  for (int i = 0; i < 10000; ++i) y << (i ? ", p" : "p") << i;
  y << "]\nrules:\n  - MATCH,G\n";
  return y.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string core, profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--core") == 0) core = argv[i + 1];
    if (std::strcmp(argv[i], "--profile") == 0) profile = argv[i + 1];
  }
  if (core.empty() || profile.empty()) {
    std::fprintf(stderr, "usage: bench_bridge --core PATH --profile default.yaml\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the final name into this array, so it has to be writable, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vantorel-bridge-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::mkdir((dir + "/profiles").c_str(), 0700);
  writeFile(dir + "/profiles/big.yaml", bigProfile());
  std::ifstream in(profile, std::ios::binary);
  writeFile(dir + "/profiles/default.yaml", std::string(std::istreambuf_iterator<char>(in), {}));

  Core c;
  c.start(core, dir);
  c.call("initZelvo", boost::json::string(dir));

  // Apply time: the 10,000-proxy profile, request to reply.
  auto t0 = Clock::now();
  auto err = c.call("updateConfig", boost::json::string(updateData("big", 0)));
  double applyMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (err.is_string() && !err.as_string().empty())
    std::fprintf(stderr, "bridge: updateConfig: %s\n", err.as_string().c_str());
  std::printf("bridge.apply_ms_10k %.1f\n", applyMs);

  // Round trips: a window of 64 getTraffic requests kept in flight for two seconds.
  const std::string req = R"({"id":"getTraffic#1","method":"getTraffic","data":null})";
  constexpr int kWindow = 64;
  for (int i = 0; i < kWindow; ++i) c.send(req);
  long done = 0;
  auto start = Clock::now();
  // Each reply is followed by a new request, which keeps 64 outstanding. All carry the same id, so
  // replies are counted, not matched.
  while (Clock::now() - start < std::chrono::seconds(2)) {
    c.reply();
    ++done;
    c.send(req);
  }
  // Uses the time really elapsed, since the last pass can end after the two seconds. It is taken
  // before the 64 replies still due are read, and those are not in done either.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kWindow; ++i) c.reply();
  std::printf("bridge.rps %.0f\n", static_cast<double>(done) / secs);
  c.stop();

  // Idle memory: a fresh core with the default profile applied and listening.
  Core idle;
  idle.start(core, dir);
  idle.call("initZelvo", boost::json::string(dir));
  idle.call("updateConfig", boost::json::string(updateData("default", vantorel::testing::FreePort())));
  idle.call("startListener");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("bridge.idle_rss_mib %.1f\n", idle.rssMiB());
  idle.stop();
  std::string rm = "rm -rf '" + dir + "'";
  // The exit status tells whether the temporary directory was removed, not how the figures came
  // out.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
