/*
 * Runs command lines through popen and turns log events from a subscription into lines that tests
 * can search or print. A test drains the log after the traffic it made, then picks out a route
 * with RouteLine.
 */
#include "tests/support/shell.h"

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace vantorel::testing {

ShellRun RunShell(const std::string& cmd, bool withStderr) {
  ShellRun r;
  // The redirection is added to the end of the text, so in a pipeline or list it applies to the
  // last command.
  FILE* p = ::popen((cmd + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> b;
  size_t n;
  while ((n = std::fread(b.data(), 1, b.size(), p)) > 0) r.out.append(b.data(), n);
  int st = ::pclose(p);
  // A command killed by a signal has no exit code and gives -1, the same value as a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> DrainLog(const log::Subscription& sub) {
  static std::atomic<int> seq{0};
  // The counter makes each marker distinct, so one left queued by a call that timed out cannot end
  // a later drain early.
  std::string marker = "--- test log mark " + std::to_string(seq++);
  log::Debugln("%s", marker);
  std::vector<std::string> lines;
  for (;;) {
    auto ev = sub->ReceiveFor(std::chrono::seconds(20));
    if (!ev || ev->Payload == marker) break;
    lines.push_back(ev->Payload);
  }
  return lines;
}

std::vector<std::string> DrainLogUntil(const log::Subscription& sub, const std::string& part) {
  std::vector<std::string> lines;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto ev = sub->ReceiveFor(std::chrono::milliseconds(200));
    // An empty wait of 200 ms only leads back to the deadline check.
    if (!ev) continue;
    lines.push_back(ev->Payload);
    if (ev->Payload.find(part) != std::string::npos) break;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::string RouteLine(const std::vector<std::string>& lines, const std::string& dest) {
  std::string found;
  for (const auto& l : lines) {
    // The space after dest keeps port 80 from matching 8080. Later matches overwrite earlier ones.
    if (l.rfind("[TCP] ", 0) == 0 && l.find(" --> " + dest + " ") != std::string::npos) found = l;
  }
  return found;
}

}  // namespace vantorel::testing
