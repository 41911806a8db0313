#include "core/proxies_decode.h"

#include <array>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "runtime/errors.h"

namespace vantorel::app::core {

namespace {

constexpr std::array<std::string_view, 5> kGroupTypes{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};

bool isGroupType(const boost::json::value* type) {
  if (!type || !type->is_string()) return false;
  for (auto t : kGroupTypes)
    if (type->get_string() == t) return true;
  return false;
}

const boost::json::object& asRecord(const boost::json::value& v, std::string_view name) {
  if (!v.is_object()) throw TypeError("proxies: the record of " + std::string(name) + " is not an object");
  return v.get_object();
}

void requireText(const boost::json::object& record, std::string_view key, std::string_view what) {
  const auto* v = record.if_contains(key);
  if (!v || !v->is_string()) throw TypeError("proxies: " + std::string(what) + " has no \"" + std::string(key) + "\" text");
}

}  // namespace

boost::json::array decodeProxies(std::string_view text) {
  boost::json::array groups;
  if (text.empty()) return groups;
  auto root = parseJson(text);
  if (root.is_null()) return groups;
  if (!root.is_object()) throw TypeError("proxies: not a JSON object");
  auto& all = root.get_object();
  if (all.empty()) return groups;

  const auto* global = all.if_contains("GLOBAL");
  if (!global) throw TypeError("proxies: no GLOBAL group");
  std::vector<std::string> names{"GLOBAL"};
  if (const auto* members = asRecord(*global, "GLOBAL").if_contains("all"); members && !members->is_null()) {
    if (!members->is_array()) throw TypeError("proxies: \"all\" of GLOBAL is not a list");
    for (const auto& m : members->get_array()) {
      if (!m.is_string()) continue;
      const auto* record = all.if_contains(m.get_string());
      if (record && record->is_object() && isGroupType(record->get_object().if_contains("type")))
        names.emplace_back(m.get_string());
    }
  }

  for (const auto& name : names) {
    boost::json::object group = asRecord(all.at(name), name);
    if (!isGroupType(group.if_contains("type")))
      throw ArgumentError("proxies: " + name + " has a \"type\" that is no group type");
    requireText(group, "name", name);
    boost::json::array members;
    if (const auto* list = group.if_contains("all"); list && !list->is_null()) {
      if (!list->is_array()) throw TypeError("proxies: \"all\" of " + name + " is not a list");
      for (const auto& m : list->get_array()) {
        if (!m.is_string()) throw TypeError("proxies: a member name of " + name + " is not a text");
        const auto* record = all.if_contains(m.get_string());
        if (!record) continue;  // a member without a record is left out
        const auto& member = asRecord(*record, m.get_string());
        requireText(member, "name", "a member of " + name);
        requireText(member, "type", "a member of " + name);
        members.push_back(member);
      }
    }
    group["all"] = std::move(members);
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace vantorel::app::core
