// The account service's answers: any JSON text must read as a user record, a usage record and a
// plan card or fail with TypeError/ArgumentError, never crash or throw anything else; the
// masking for the logs must leave no secret member's value behind, at any depth.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "account/api_client.h"
#include "account/replies.h"
#include "runtime/errors.h"

namespace {
namespace json = boost::json;
using namespace vantorel::app;

void checkMasked(const json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const auto& [k, member] : *o) {
      if (account::isSecretField(k) && member != json::value("***")) std::abort();
      checkMasked(member);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& x : *a) checkMasked(x);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    (void)account::trafficGigabytes(in);
  } catch (const ArgumentError&) {
  }
  (void)account::maskSecretQuery(in);

  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 64;
  json::value v = json::parse(in, ec, {}, opts);
  if (ec) return 0;
  checkMasked(account::maskSecretFields(v));
  (void)account::prettyJson(v);
  std::optional<account::UserInfo> user;
  std::optional<account::UsageInfo> usage;
  try {
    user = account::readUserInfo(v);
  } catch (const TypeError&) {
  }
  try {
    usage = account::readUsageInfo(v);
  } catch (const TypeError&) {
  }
  if (user) {
    try {
      (void)account::planCardOf(*user, usage);
    } catch (const ArgumentError&) {
    }
  }
  return 0;
}
