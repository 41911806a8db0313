#pragma once
// A label tree of domain patterns with a value per pattern, answering which pattern best covers a
// name. Patterns: "example.com" (that name), "*.example.com" (exactly one more label),
// ".example.com" (one or more more labels) and "+.example.com" (the name and everything below).
// Filled by one task, then only read; no locks inside.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace vantorel::trie {

class DomainSet;

// "invalid domain"
const Error& ErrInvalidDomain();

// The labels of a pattern or name, lower-cased, or none when the text is not a domain: empty,
// ending in ".", starting or ending with white space, or with an empty label other than the first.
bool ValidAndSplitDomain(std::string_view domain, std::vector<std::string>& labels);

// The value type of a trie used as a plain set.
struct Empty {};

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  using Map = std::unordered_map<std::string, std::unique_ptr<Node>>;

  Node* getChild(std::string_view label) const {
    if (childMap_) {
      // Heterogeneous look-up is C++20 for unordered maps only with a transparent hash.
      auto it = childMap_->find(std::string(label));
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  Node* getOrNewChild(std::string_view label) {
    if (auto* c = getChild(label)) return c;
    auto n = std::make_unique<Node>();
    Node* raw = n.get();
    if (!childMap_ && !childNode_) {
      childStr_ = std::string(label);
      childNode_ = std::move(n);
      return raw;
    }
    if (!childMap_) {
      // The second child: the inline one moves into a map.
      childMap_ = std::make_unique<Map>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
    }
    childMap_->emplace(std::string(label), std::move(n));
    return raw;
  }

  template <class F>
  void forEachChild(F&& f) const {
    if (childMap_) {
      for (const auto& [label, child] : *childMap_) {
        if (child) f(label, *child);
      }
    } else if (childNode_) {
      f(childStr_, *childNode_);
    }
  }

  bool hasChildren() const { return childNode_ || (childMap_ && !childMap_->empty()); }

  void optimize() {
    if (childMap_) {
      std::erase_if(*childMap_, [](const auto& kv) { return !kv.second; });
      if (childMap_->empty()) {
        childMap_.reset();
      } else if (childMap_->size() == 1) {
        auto it = childMap_->begin();
        childStr_ = it->first;
        childNode_ = std::move(it->second);
        childMap_.reset();
      } else {
        auto fresh = std::make_unique<Map>(childMap_->size());
        for (auto& [label, child] : *childMap_) fresh->emplace(std::string(label), std::move(child));
        childMap_ = std::move(fresh);
      }
    }
    if (childNode_) {
      childStr_.shrink_to_fit();
      childNode_->optimize();
    }
    if (childMap_) {
      for (auto& [label, child] : *childMap_) child->optimize();
    }
  }

  std::string childStr_;
  std::unique_ptr<Node> childNode_;
  std::unique_ptr<Map> childMap_;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  // Stores the pattern with its value; a pattern already present gets the new value.
  Result<void> Insert(std::string_view domain, T data) {
    std::vector<std::string> labels;
    if (!ValidAndSplitDomain(domain, labels)) return Fail(ErrInvalidDomain());
    if (labels.front() == "+") {
      // The name itself and the dot wildcard below it.
      std::vector<std::string> self(labels.begin() + 1, labels.end());
      insert(self, data);
      labels.front().clear();
    }
    insert(labels, std::move(data));
    return {};
  }

  // The node of the best-matching pattern, or null. At each level from the top-level domain down:
  // the exact label with everything below it, then "*", then the dot wildcard.
  const Node<T>* Search(std::string_view domain) const {
    std::vector<std::string> labels;
    if (!ValidAndSplitDomain(domain, labels) || labels.front().empty()) return nullptr;
    const Node<T>* n = search(&root_, labels, labels.size());
    return n && n->inited_ ? n : nullptr;
  }

  void Optimize() { root_.optimize(); }
  bool IsEmpty() const { return !root_.inited_ && !root_.hasChildren(); }

  // Every stored pattern as text; a dot-wildcard pattern is reported with a leading "+".
  void Foreach(const std::function<void(const std::string&)>& visit) const {
    std::vector<std::string_view> path;
    foreach (root_, path, visit)
      ;
  }

 private:
  void insert(const std::vector<std::string>& labels, T data) {
    Node<T>* n = &root_;
    for (size_t i = labels.size(); i-- > 0;) n = n->getOrNewChild(labels[i]);
    n->data_ = std::move(data);
    n->inited_ = true;
  }

  static const Node<T>* search(const Node<T>* node, const std::vector<std::string>& labels, size_t n) {
    if (n == 0) return node;
    const std::string& last = labels[n - 1];
    if (auto* c = node->getChild(last)) {
      auto* r = search(c, labels, n - 1);
      if (r && r->inited_) return r;
    }
    if (auto* c = node->getChild("*")) {
      auto* r = search(c, labels, n - 1);
      if (r && r->inited_) return r;
    }
    return node->getChild("");
  }

  static void foreach (const Node<T>& node, std::vector<std::string_view> & path,
                       const std::function<void(const std::string&)>& visit) {
    if (node.inited_ && !path.empty()) {
      std::string text;
      for (size_t i = path.size(); i-- > 0;) {
        text += path[i];
        if (i) text += '.';
      }
      if (text.empty()) {
        text.push_back('+');  // the dot wildcard right below the root: every name
      } else if (text.front() == '.') {
        text.insert(text.begin(), '+');
      }
      visit(text);
    }
    node.forEachChild([&](const std::string& label, const Node<T>& child) {
      path.push_back(label);
      foreach (child, path, visit)
        ;
      path.pop_back();
    });
  }

  Node<T> root_;
};

}  // namespace vantorel::trie
