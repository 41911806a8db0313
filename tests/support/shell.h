#pragma once
// Small helpers of the end-to-end tests: running a command line of real peers (curl, python3)
// and collecting the engine's log lines up to now.

#include <string>
#include <vector>

#include "log/log.h"

namespace vantorel::testing {

struct ShellRun {
  int status = -1;
  std::string out;  // standard output; standard error is dropped
};

// Runs a shell command line and captures its standard output and exit status.
ShellRun RunShell(const std::string& cmd);

// Every log payload until a marker logged now has come through the subscription.
std::vector<std::string> DrainLog(const log::Subscription& sub);

}  // namespace vantorel::testing
