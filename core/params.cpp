/*
 * Decodes the JSON of an updateConfig request into a record, and builds the file paths and extra
 * rules that go with a profile. DecodeGenerateConfigParams walks the top-level object and hands
 * "params" to decodeParams; both skip keys they do not know, and the first known key with a value
 * of the wrong type ends decoding with an error that names it. The path builders do not check the
 * id, so CheckProfileId has to pass before an id reaches them.
 */
#include "core/params.h"

#include <boost/json/parse.hpp>

#include "core/action.h"
#include "hub/bridge/bridge.h"

namespace vantorel::core {

namespace json = boost::json;

namespace {

Error typeError(std::string_view key, std::string_view want) {
  return Errorf("updateConfig: %s must be %s", key, want);
}

Result<void> getBool(bool& out, std::string_view key, const json::value& v) {
  // A null counts as absent: the field keeps what it holds, which is its default unless an earlier
  // key that differs only in case has set it.
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(typeError(key, "true or false"));
  out = v.get_bool();
  return {};
}

Result<void> getText(std::string& out, std::string_view key, const json::value& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(key, "a text"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Result<ExtendedParams> decodeParams(const json::value& v) {
  ExtendedParams p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail(typeError("params", "an object"));
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const json::value& x = kv.value();
    // Stays a success for a key that matches no branch, so unknown keys pass the check at the end
    // of the loop.
    Result<void> r;
    if (EqualFold(k, "is-patch")) {
      r = getBool(p.IsPatch, k, x);
    } else if (EqualFold(k, "is-compatible")) {
      r = getBool(p.IsCompatible, k, x);
    } else if (EqualFold(k, "override-dns")) {
      r = getBool(p.OverrideDns, k, x);
    } else if (EqualFold(k, "only-statistics-proxy")) {
      r = getBool(p.OnlyStatisticsProxy, k, x);
    } else if (EqualFold(k, "test-url")) {
      if (x.is_null()) {
        p.TestURL.reset();
      } else {
        std::string s;
        r = getText(s, k, x);
        if (r) p.TestURL = std::move(s);
      }
    } else if (EqualFold(k, "selected-map")) {
      if (x.is_null()) {
        // Null leaves no map at all, while an empty object gives a map that is present but has no
        // entries.
        p.SelectedMap.reset();
        continue;
      }
      if (!x.is_object()) return Fail(typeError(k, "an object of texts"));
      std::map<std::string, std::string> m;
      for (const auto& e : x.get_object()) {
        if (!e.value().is_string()) return Fail(typeError(k, "an object of texts"));
        m[std::string(e.key())] = std::string(e.value().get_string());
      }
      p.SelectedMap = std::move(m);
    }
    if (!r) return Fail(r.error());
  }
  return p;
}

}  // namespace

Result<GenerateConfigParams> DecodeGenerateConfigParams(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Errorf("updateConfig: %s", ec.message()));
  GenerateConfigParams out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(typeError("the request", "an object"));
  for (auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    if (EqualFold(k, "profile-id")) {
      if (auto r = getText(out.ProfileId, k, kv.value()); !r) return Fail(r.error());
    } else if (EqualFold(k, "config")) {
      if (!kv.value().is_null() && !kv.value().is_object()) return Fail(typeError(k, "an object"));
      out.Config = std::move(kv.value());
    } else if (EqualFold(k, "params")) {
      auto p = decodeParams(kv.value());
      if (!p) return Fail(p.error());
      out.Params = std::move(*p);
    }
  }
  return out;
}

Result<void> CheckProfileId(std::string_view id) {
  // Refuses ".." anywhere, so an id such as "a..b" fails too.
  if (id.empty() || id.find('/') != id.npos || id.find('\\') != id.npos || id.find("..") != id.npos ||
      id.find('\0') != id.npos)
    return Fail(Error::New("invalid profile id"));
  return {};
}

std::string ProfilePath(std::string_view home, std::string_view id) {
  return hub::bridge::CleanPath(std::string(home) + "/profiles/" + std::string(id) + ".yaml");
}

std::string ProviderPath(std::string_view home, std::string_view id, std::string_view path) {
  // Cleaned as if rooted first: ".." stops at the provider folder.
  std::string inner = hub::bridge::CleanPath("/" + std::string(path));
  // inner begins with a separator, so none is added here: the path "../../a.yaml" becomes
  // "/a.yaml" and ends up as home/providers/<id>/a.yaml.
  return hub::bridge::CleanPath(std::string(home) + "/providers/" + std::string(id) + inner);
}

const std::vector<std::string>& IPLookupDomains() {
  static const std::vector<std::string> d{"ipinfo.io", "api.ip.sb", "ifconfig.me", "ipapi.co", "api.ipify.org"};
  return d;
}

void OverrideRules(std::vector<std::string>& rules) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  // Looks for the first MATCH rule, passing over rules of other kinds that have exactly one comma.
  // A rule with no comma or with several ends the search and leaves the list as it is. For example
  // " match , DIRECT" gives kind "MATCH" and target "DIRECT", and the first rule added is
  // "DOMAIN,ipinfo.io,DIRECT".
  std::string target;
  for (const auto& rule : rules) {
    auto comma = rule.find(',');
    if (comma == std::string::npos || rule.find(',', comma + 1) != std::string::npos) return;
    std::string kind(trim(std::string_view(rule).substr(0, comma)));
    // The cast matters: toupper is undefined for negative values, which a plain char holds for
    // non-ASCII bytes where char is signed.
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "MATCH") {
      target = trim(std::string_view(rule).substr(comma + 1));
      break;
    }
  }
  // Reached with an empty target when no MATCH was found or its target is blank.
  if (target.empty()) return;
  std::vector<std::string> added;
  for (const auto& d : IPLookupDomains()) added.push_back("DOMAIN," + d + "," + target);
  rules.insert(rules.begin(), added.begin(), added.end());
}

}  // namespace vantorel::core
