/*
 * Parses the reply once and goes over it twice: first to collect the group names from GLOBAL's
 * member list, then to build one Group per name by joining its member names to their records.
 * Records and lists are held by pointer into the parsed root, so the root must stay alive and
 * unchanged until the groups are built.
 */
#include "core/proxies_decode.h"

#include <string>

#include "core/json_text.h"
#include "runtime/errors.h"

namespace vantorel::app::core {

namespace {

// Accepts null, so the result of a lookup can be passed in directly.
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
  // Members without a group record are skipped here: with GLOBAL listing A, B and GLOBAL, where
  // only A has a group type, names becomes GLOBAL, A.
  std::vector<std::string> names{"GLOBAL"};
  if (global->is_object())
    if (const auto* members = global->get_object().if_contains("all"); members && members->is_array())
      for (const auto& m : members->get_array())
        if (m.is_string() && m.get_string() != "GLOBAL" && isGroupRecord(all.if_contains(m.get_string())))
          names.emplace_back(m.get_string());

  groups.reserve(names.size());
  for (const auto& name : names) {
    // Cannot miss: GLOBAL was checked above and the other names were added only after their record
    // was found.
    const boost::json::value& record = all.at(name);
    const auto* group = record.if_object();
    if (!group) {
      groups.push_back(Group::fromJson(record));  // fails with the reader's type error
      continue;
    }
    // The group's own keys are read as they are; its member names become the members' records,
    // read straight from the reply (no copy of them in between), names without one left out.
    boost::json::object own;
    const boost::json::value* list = nullptr;
    for (const auto& kv : *group) {
      if (kv.key() == "all")
        list = &kv.value();
      else
        own.emplace(kv.key(), kv.value());
    }
    Group g = Group::fromJson(own);
    // A missing or null list adds no members; any other value that is not an array fails below.
    if (list && list->is_array()) {
      g.all.reserve(list->get_array().size());
      for (const auto& m : list->get_array()) {
        if (!m.is_string()) throw TypeError("proxies: a member name of " + name + " is not a text");
        if (const auto* member = all.if_contains(m.get_string())) g.all.push_back(Proxy::fromJson(*member));
      }
    } else if (list && !list->is_null()) {
      throw TypeError("proxies: \"all\" of " + name + " is not a list");
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace vantorel::app::core
