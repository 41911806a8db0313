#include "core/proxies_decode.h"

#include <string>

#include "core/json_text.h"
#include "runtime/errors.h"

namespace vantorel::app::core {

namespace {

bool isGroupRecord(const boost::json::value* record) {
  if (!record || !record->is_object()) return false;
  const auto* type = record->get_object().if_contains("type");
  return type && type->is_string() && enumFromName<GroupType>(type->get_string()).has_value();
}

}  // namespace

std::vector<Group> decodeProxies(std::string_view text) {
  std::vector<Group> groups;
  if (text.empty()) return groups;
  auto root = parseJson(text);
  if (root.is_null()) return groups;
  if (!root.is_object()) throw TypeError("proxies: not a JSON object");
  auto& all = root.get_object();
  if (all.empty()) return groups;

  const auto* global = all.if_contains("GLOBAL");
  if (!global) throw TypeError("proxies: no GLOBAL group");
  std::vector<std::string> names{"GLOBAL"};
  if (global->is_object())
    if (const auto* members = global->get_object().if_contains("all"); members && members->is_array())
      for (const auto& m : members->get_array())
        if (m.is_string() && m.get_string() != "GLOBAL" && isGroupRecord(all.if_contains(m.get_string())))
          names.emplace_back(m.get_string());

  for (const auto& name : names) {
    boost::json::value record = all.at(name);
    // Member names become the members' records; names without one are left out. What is left
    // is checked by the group's reader.
    if (auto* group = record.if_object()) {
      boost::json::array members;
      if (const auto* list = group->if_contains("all"); list && list->is_array()) {
        for (const auto& m : list->get_array()) {
          if (!m.is_string()) throw TypeError("proxies: a member name of " + name + " is not a text");
          if (const auto* member = all.if_contains(m.get_string())) members.push_back(*member);
        }
      } else if (list && !list->is_null()) {
        throw TypeError("proxies: \"all\" of " + name + " is not a list");
      }
      (*group)["all"] = std::move(members);
    }
    groups.push_back(Group::fromJson(record));
  }
  return groups;
}

}  // namespace vantorel::app::core
