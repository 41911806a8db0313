#pragma once
// A domain trie for the hosts table and the name-server policies: exact names and the wildcard
// forms "*.example.com" (one label below), ".example.com" (any depth below) and "+.example.com"
// (the name itself and any depth below). At each label an exact match wins over "*", and "*"
// over ".". Names are matched without case and without a final dot.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::resolver {

template <class T>
class DomainTrie {
 public:
  // False for an empty pattern or one with an empty label. A pattern inserted twice keeps the
  // later value.
  bool Insert(std::string_view pattern, T value) {
    if (pattern.starts_with("+.")) {
      auto rest = pattern.substr(2);
      return Insert(rest, value) && Insert("." + std::string(rest), std::move(value));
    }
    std::vector<std::string> labels;
    bool subdomains = false;
    if (pattern.starts_with(".")) {
      subdomains = true;
      pattern.remove_prefix(1);
    }
    if (!split(pattern, labels)) return false;
    Node* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      auto& child = n->children[*it];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    if (subdomains) {
      auto& child = n->children[kDeep];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->value = std::move(value);
    return true;
  }

  // The value for name, or null.
  const T* Search(std::string_view name) const {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::vector<std::string> labels;
    if (!split(name, labels)) return nullptr;
    return search(&root_, labels, static_cast<int>(labels.size()) - 1);
  }

  bool Empty() const { return root_.children.empty() && !root_.value; }

 private:
  static constexpr const char* kDeep = "";
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::optional<T> value;
  };

  static bool split(std::string_view s, std::vector<std::string>& out) {
    if (s.empty()) return false;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (label.empty()) return false;
      std::string l(label);
      for (auto& c : l) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      out.push_back(std::move(l));
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

  // Labels are walked from the last (the top-level domain) down to index 0.
  static const T* search(const Node* n, const std::vector<std::string>& labels, int i) {
    if (i < 0) return n->value ? &*n->value : nullptr;
    if (auto it = n->children.find(labels[i]); it != n->children.end()) {
      if (auto v = search(it->second.get(), labels, i - 1)) return v;
    }
    if (auto it = n->children.find("*"); it != n->children.end()) {
      if (auto v = search(it->second.get(), labels, i - 1)) return v;
    }
    if (auto it = n->children.find(kDeep); it != n->children.end() && it->second->value) return &*it->second->value;
    return nullptr;
  }

  Node root_;
};

}  // namespace vantorel::resolver
