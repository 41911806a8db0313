#pragma once
// The engine's log texts published while a LogTap lives (a subscriber, as the app's log pane is).

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace vantorel::testing {

class LogTap {
 public:
  LogTap() : sub_(log::Subscribe()) {}
  ~LogTap() { log::UnSubscribe(sub_); }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // Every text so far (what waits in the subscription is taken first).
  std::vector<std::string> Lines() {
    while (auto ev = sub_->ReceiveFor(std::chrono::milliseconds(20))) lines_.push_back(ev->Payload);
    return lines_;
  }
  // Every text so far, one a line (for failure messages).
  std::string Text() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  int Count(const std::string& text) {
    auto all = Lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
  // The first text holding every one of parts that came within `within` (waiting for it); empty
  // when none did.
  std::string WaitFor(const std::vector<std::string>& parts,
                      std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + within;
    size_t seen = 0;
    for (;;) {
      for (; seen < lines_.size(); ++seen) {
        const auto& l = lines_[seen];
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return l.find(p) != std::string::npos; }))
          return l;
      }
      if (std::chrono::steady_clock::now() >= until) return {};
      if (auto ev = sub_->ReceiveFor(std::chrono::milliseconds(50))) lines_.push_back(ev->Payload);
    }
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace vantorel::testing
