#pragma once
// curl uploading a body to a server that answers before it has read it (a refusal, an error for
// a bad head): whether each answer reaches a client that is still sending.

#include <string>

#include "tests/support/shell.h"

namespace vantorel::testing {

// Runs `runs` uploads of the file at `body` with curl's `args` (options and URL), each in a
// process and on a connection of its own, the body sent right behind the head (no wait for
// "100 Continue"); the status each one got, space-separated ("000": none, its answer was lost).
inline std::string CurlUploadCodes(const std::string& args, const std::string& body, int runs) {
  return RunShell("for i in $(seq " + std::to_string(runs) +
                  "); do curl -s --max-time 20 --noproxy '' -o /dev/null -w '%{http_code} ' -H 'Expect:' "
                  "--data-binary @" +
                  body + " " + args + "; done")
      .out;
}

// `code` `runs` times, as CurlUploadCodes gives it when every answer came.
inline std::string Repeated(const std::string& code, int runs) {
  std::string out;
  for (int i = 0; i < runs; ++i) out += code + " ";
  return out;
}

}  // namespace vantorel::testing
