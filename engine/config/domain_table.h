#pragma once
// Domain patterns with a value each: "example.com" (that name), "*.example.com" (one more
// label), ".example.com" (one or more labels), "+.example.com" (the name and every name below
// it). Names compare without regard to letter case. The hosts table and the plain entries of
// domain lists are kept in one.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorel::config {

template <class T>
class DomainTable {
 public:
  // False for a pattern that is not a domain pattern.
  bool Insert(std::string_view pattern, const T& value) {
    std::string p = lower(pattern);
    if (p.starts_with("+.")) {
      std::string base = p.substr(2);
      if (!validName(base)) return false;
      put(base, value);
      put("." + base, value);
      return true;
    }
    std::string_view body = p;
    if (body.starts_with("*.")) {
      body.remove_prefix(2);
    } else if (body.starts_with(".")) {
      body.remove_prefix(1);
    }
    if (!validName(body)) return false;
    put(p, value);
    return true;
  }

  // The value of the best pattern for name: the name itself, then a one-label wildcard, then the
  // longest dot wildcard.
  const T* Search(std::string_view name) const {
    std::string n = lower(name);
    if (n.empty()) return nullptr;
    if (auto it = entries_.find(n); it != entries_.end()) return &it->second;
    size_t dot = n.find('.');
    if (dot != std::string::npos) {
      if (auto it = entries_.find("*" + n.substr(dot)); it != entries_.end()) return &it->second;
    }
    for (; dot != std::string::npos; dot = n.find('.', dot + 1)) {
      if (auto it = entries_.find(std::string_view(n).substr(dot)); it != entries_.end()) return &it->second;
    }
    return nullptr;
  }

  size_t Size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }

  // Labels separated by single dots, none empty, no blanks or wildcards inside.
  static bool validName(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (char c : s) {
      if (c == '.' && prev == '.') return false;
      if (c == '*' || c == '+' || std::isspace(static_cast<unsigned char>(c))) return false;
      prev = c;
    }
    return true;
  }

  void put(const std::string& key, const T& value) { entries_.insert_or_assign(key, value); }

  std::unordered_map<std::string, T, Hash, std::equal_to<>> entries_;
};

}  // namespace vantorel::config
