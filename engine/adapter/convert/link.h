#pragma once
// What the share-link parsers of every kind share: the parsed link with its query accessors,
// unique entry names, and the small text helpers of the link forms. Each kind's parser lives
// with its protocol and is registered by scheme (adapter/registry.h); the converter only finds it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/url/url_view.hpp>

#include "common/error.h"
#include "common/structure/value.h"

namespace vantorel::convert {

using structure::Value;
using structure::ValueMap;

// Entry names made unique within one body: a repeated name gets "-01", "-02", ...
class Names {
 public:
  Names() { counts_.reserve(200); }
  std::string Unique(const std::string& name);

 private:
  std::unordered_map<std::string, int> counts_;
};

// Boost.URL 1.81 asserts when it walks the parameters of an empty query ("h?#x"): such a URL has
// none.
bool HasParams(const boost::urls::url_view& u);

// A parsed link with the accessors the parsers share. `u` views the text given to Parse, which
// must outlive it.
struct Link {
  boost::urls::url_view u;
  std::string server, port, user, password, fragment;
  bool hasPassword = false;

  static std::optional<Link> Parse(std::string_view line);
  // The first value of a query key; "" when absent.
  std::string Q(std::string_view key) const;
  // Every value of a query key, in order.
  std::vector<std::string> All(std::string_view key) const;
};

// An entry's first keys: its unique name from the fragment, `type`, server and port (`port` when
// the link has none).
ValueMap EntryOf(Names& names, const Link& l, const char* type, const std::string& port = {});

std::string Lower(std::string_view s);
// ParseBool's truth; false for anything else.
bool Truth(const std::string& s);
// "a,b" as a list of texts.
structure::Value::List SplitList(const std::string& s);
// Sets the key only when the value is not empty.
void SetIf(structure::ValueMap& m, const char* key, const std::string& v);
// A whole decimal number; none otherwise.
std::optional<int64_t> Decimal(std::string_view s);
// Lenient decoding for whole bodies, VMess bodies, VLESS hosts and user information: standard
// alphabet without padding, then with padding; line breaks inside are skipped.
std::optional<std::string> DecodeBase64Lenient(std::string_view s);

// The query form VMess and VLESS links share (transport, TLS and REALITY keys) into `m`.
Result<void> HandleVShareLink(Names& names, const Link& l, const std::string& scheme, structure::ValueMap& m);
// The user:password@host:port form HTTP and SOCKS links share, as an entry of `type` (TLS on
// when `tls`); the user information may be base64.
void AppendUserPassLink(Names& names, std::string_view line, const char* type, bool tls,
                        std::vector<structure::Value>& out);
// The early-data keys of a WebSocket or HTTP-upgrade transport.
void EarlyData(structure::ValueMap& opts, const std::string& network, const std::string& ed, const std::string& eh);

}  // namespace vantorel::convert
