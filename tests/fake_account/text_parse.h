#pragma once
// The fake account service's readers of outside text: fault specs, query strings, and request
// and answer bodies made fit for the console.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::fake_account {

// What a path does instead of (or before) its ordinary answer.
struct Fault {
  int status = 0;          // answer with this status and a small JSON error body (0: ordinary answer)
  int delayMs = 0;         // wait this long before answering (or dropping)
  bool drop = false;       // close the connection without an answer
  bool malformed = false;  // answer 200 with a cut-off JSON body
  std::string body;        // with status: this JSON body instead of the error body
  bool operator==(const Fault&) const = default;
};

// "PATH=knob,knob..." with knobs "status:N", "delay:MS", "drop", "malformed" (the form of the
// --fault option). Nothing when the text is not of that form.
std::optional<std::pair<std::string, Fault>> parseFaultSpec(std::string_view spec);

// The value of a query parameter of a request target ("/p?a=1&b=2"), "" when absent. No
// percent-decoding: the service's own codes are plain hex.
std::string queryParam(std::string_view target, std::string_view name);

// A JSON body with the values of secret keys (passwords, tokens, codes) replaced by "***"; other
// bodies only by their size.
std::string maskedForConsole(const std::string& body);

}  // namespace vantorel::fake_account
