// YAML documents to the generic tree, resolving plain scalars by the core schema. Untrusted
// documents (profiles, provider content) go through libyaml's event parser, several times faster
// than yaml-cpp's scanner; FromYAML keeps yaml-cpp's node graph for the callers that hold nodes.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include "common/structure/decoder.h"
#include "common/structure/value.h"

namespace vantorel::structure {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Nesting beyond this is refused: real documents stay far below it, and aliases that refer to
// their own ancestors would otherwise never end.
constexpr int kMaxDepth = 1000;
// Each node is charged its size plus this, against trees that aliases blow up.
constexpr size_t kNodeCost = 32;

bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// An integer in the forms the core schema and the older prefixes allow: decimal, 0x, 0o, 0b
// and 0-led octal, with an optional sign. Int when it fits, else Uint; false otherwise.
// (Results go through an out-parameter: optional<Value> trips false uninitialised warnings.)
bool resolveInt(std::string_view s, Value& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0' && isDigits(body, 8)) {
    base = 8;
    body.remove_prefix(1);
  }
  if (!isDigits(body, base)) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (ec != std::errc() || p != body.data() + body.size()) return false;
  if (neg) {
    if (mag > uint64_t{1} << 63) return false;
    out = Value(static_cast<int64_t>(0 - mag));
  } else if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = Value(static_cast<int64_t>(mag));
  } else {
    out = Value(mag);
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan spellings.
bool resolveFloat(std::string_view s, Value& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = Value(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) i++, intDigits++;
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) i++, fracDigits++;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) i++;
    size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  if (i != body.size()) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || p != body.data() + body.size()) return false;
  out = Value(neg ? -d : d);
  return true;
}

std::optional<bool> resolveBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Asked of every plain scalar: the length rules out nearly all before a comparison.
bool isNullText(std::string_view s) {
  if (s.size() <= 1) return s.empty() || s[0] == '~';
  return s.size() == 4 && (s == "null" || s == "Null" || s == "NULL");
}

// The tag the reader gives a plain scalar without one of its own.
bool isPlainTag(std::string_view tag) { return tag.size() == 1 && tag[0] == '?'; }

// Whether a plain scalar can resolve to anything but a text: every null, truth value and number
// of the core schema starts with one of these bytes, so most words skip the checks below.
bool mayResolve(std::string_view s) {
  if (s.empty()) return true;
  switch (s[0]) {
    case '~':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case '+':
    case '-':
    case '.': return true;
    default: return s[0] >= '0' && s[0] <= '9';
  }
}

Value resolvePlain(std::string_view s) {
  if (!mayResolve(s)) return Value(s);
  if (isNullText(s)) return Value();
  if (auto b = resolveBool(s)) return Value(*b);
  Value v;
  if (resolveInt(s, v) || resolveFloat(s, v)) return v;
  return Value(s);
}

// A scalar by its tag: "?" resolves by the core schema, "!" (quoted or block) and local tags stay
// text, the standard tags convert or fail with the reason.
std::expected<Value, std::string> resolveScalar(std::string_view tag, std::string_view s) {
  if (isPlainTag(tag)) return resolvePlain(s);
  if (tag.rfind(kTagPrefix, 0) != 0) return Value(s);
  std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  if (kind == "null") return Value();
  if (kind == "bool") {
    if (auto b = resolveBool(s)) return Value(*b);
  } else if (kind == "int") {
    Value v;
    if (resolveInt(s, v)) return v;
  } else if (kind == "float") {
    Value v;
    if (resolveInt(s, v)) {
      if (auto* x = v.If<int64_t>()) return Value(static_cast<double>(*x));
      return Value(static_cast<double>(*v.If<uint64_t>()));
    }
    if (resolveFloat(s, v)) return v;
  } else if (kind == "binary") {
    std::string compact;
    for (char c : s) {
      if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    }
    auto bytes = detail::decodeBase64("", compact);
    if (bytes) return Value(std::string(bytes->begin(), bytes->end()));
  } else {
    return Value(s);
  }
  return std::unexpected(fmt::format("cannot decode \"{}\" as !!{}", s, kind));
}

Error lineError(size_t line, const std::string& why) {
  return Error::New(fmt::format("yaml: line {}: {}", line + 1, why));
}

class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  Result<Value> convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return Fail(fail(n, fmt::format("exceeded max depth of {}", kMaxDepth)));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (auto r = charge(n, 0); !r) return Fail(r.error());
        return Value();
      case YAML::NodeType::Scalar: return scalar(n);
      case YAML::NodeType::Sequence: {
        if (auto r = charge(n, 0); !r) return Fail(r.error());
        Value::List l;
        l.reserve(n.size());
        for (const auto& item : n) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          l.push_back(std::move(*v));
        }
        return Value(std::move(l));
      }
      case YAML::NodeType::Map: return map(n, depth);
    }
    return Value();
  }

 private:
  static Error fail(const YAML::Node& n, const std::string& why) {
    return lineError(static_cast<size_t>(n.Mark().line), why);
  }

  Result<void> charge(const YAML::Node& n, size_t bytes) {
    size_t cost = kNodeCost + bytes;
    if (cost > budget_) return Fail(fail(n, "document too large after expanding aliases"));
    budget_ -= cost;
    return {};
  }

  Result<Value> scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    if (auto r = charge(n, s.size()); !r) return Fail(r.error());
    auto v = resolveScalar(n.Tag(), s);
    if (!v) return Fail(fail(n, v.error()));
    return std::move(*v);
  }

  static bool isMergeKey(const YAML::Node& k) {
    return k.Type() == YAML::NodeType::Scalar &&
           ((k.Tag() == "?" && k.Scalar() == "<<") || k.Tag() == std::string(kTagPrefix) + "merge");
  }

  Result<Value> map(const YAML::Node& n, int depth) {
    if (auto r = charge(n, 0); !r) return Fail(r.error());
    ValueMap m;
    std::unordered_set<std::string> explicitKeys;
    bool merged = false;
    for (const auto& kv : n) {
      const YAML::Node& k = kv.first;
      if (isMergeKey(k)) {
        if (merged) return Fail(fail(k, "mapping key \"<<\" already defined"));
        merged = true;
        auto src = convert(kv.second, depth + 1);
        if (!src) return src;
        // Explicit keys win over merged ones; of several merged maps, earlier ones win.
        auto mergeOne = [&](const Value& v) -> bool {
          const ValueMap* sm = v.If<ValueMap>();
          if (!sm) return false;
          for (const auto& [sk, sv] : *sm) {
            if (!explicitKeys.contains(sk)) m.Insert(sk, sv);
          }
          return true;
        };
        bool ok = true;
        if (const Value::List* l = src->If<Value::List>()) {
          for (const auto& item : *l) ok = ok && mergeOne(item);
        } else {
          ok = mergeOne(*src);
        }
        if (!ok) return Fail(fail(k, "map merge requires map or sequence of maps as the value"));
        continue;
      }
      if (k.Type() != YAML::NodeType::Scalar) return Fail(fail(k, "mapping key must be a scalar"));
      std::string key = k.Scalar();
      if (auto r = charge(k, key.size()); !r) return Fail(r.error());
      if (!explicitKeys.insert(key).second) {
        return Fail(fail(k, fmt::format("mapping key \"{}\" already defined", key)));
      }
      auto v = convert(kv.second, depth + 1);
      if (!v) return v;
      m.Set(std::move(key), std::move(*v));
    }
    return Value(std::move(m));
  }

  size_t budget_;
};

// Builds the tree straight from the parser's events, without a node graph: memory is the tree
// itself, nesting is bounded before a frame is opened, and every alias is charged the size of what
// it copies, so a small document cannot expand into a large tree. Lines count from 0; anchors go
// by name, a later definition of a name replacing the earlier one for the aliases after it.
class EventBuilder {
 public:
  EventBuilder(const YAMLLimits& limits, size_t budget) : limits_(limits), budget_(budget) {}

  bool Failed() const { return err_.has_value(); }
  Result<Value> Take() {
    if (err_) return Fail(*err_);
    return std::move(root_);
  }

  void Null(size_t line, std::string_view anchor) {
    if (expectingKey()) {
      define(anchor);  // an anchor on a key names no value an alias could copy
      return key(line, "null", false);
    }
    define(anchor);
    if (!charge(line, 0)) return;
    finish(line, Value(), anchor, kNodeCost);
  }

  void Alias(size_t line, std::string_view anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      return setError(line, pending_.contains(anchor) ? "alias refers to a node that is not complete"
                                                      : "the referenced anchor is not defined");
    }
    if (expectingKey()) {
      const std::string* k = it->second.first.If<std::string>();
      if (!k) return setError(line, "mapping key must be a scalar");
      std::string copy = *k;  // the key may replace the anchored text it came from
      return key(line, copy, false);
    }
    if (!charge(line, it->second.second)) return;
    finish(line, it->second.first, {}, it->second.second);
  }

  // tag: "?" for a plain scalar without a tag, "!" for a quoted or block one, else the full tag.
  void Scalar(size_t line, std::string_view tag, std::string_view anchor, std::string_view value) {
    if (value.size() > limits_.maxScalar) {
      return setError(line,
                      fmt::format("scalar of {} bytes exceeds the limit of {} bytes", value.size(), limits_.maxScalar));
    }
    define(anchor);
    if (!charge(line, value.size())) return;
    if (expectingKey()) return key(line, value, isPlainTag(tag) && value == "<<");
    auto v = resolveScalar(tag, value);
    if (!v) return setError(line, v.error());
    finish(line, std::move(*v), anchor, kNodeCost + value.size());
  }

  void SequenceStart(size_t line, std::string_view anchor) { open(line, Value(Value::List()), anchor); }
  void MapStart(size_t line, std::string_view anchor) { open(line, Value(ValueMap()), anchor); }
  void End() {
    if (stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    finish(f.line, std::move(f.node), f.anchor, f.cost);
  }

 private:
  struct Frame {
    Value node;
    std::string anchor;
    size_t line = 0;
    size_t cost = kNodeCost;  // bytes charged for the finished node, for its anchor
    std::optional<std::string> key;
    bool merge = false;                         // the pending key is "<<"
    bool merged = false;                        // a "<<" was already seen
    std::unordered_set<std::string> fromMerge;  // keys that came from merged maps
  };

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool expectingKey() const { return !stack_.empty() && stack_.back().node.IsMap() && !stack_.back().key; }

  void setError(size_t line, const std::string& why) {
    if (!err_) err_ = lineError(line, why);
  }

  // A node that carries an anchor: until it is finished, aliases to the name are refused.
  void define(std::string_view anchor) {
    if (anchor.empty()) return;
    if (auto it = anchors_.find(anchor); it != anchors_.end()) anchors_.erase(it);
    pending_.emplace(anchor);
  }

  bool charge(size_t line, size_t bytes) {
    size_t cost = kNodeCost + bytes;
    if (cost > budget_) {
      setError(line, "document too large after expanding aliases");
      return false;
    }
    budget_ -= cost;
    return true;
  }

  void key(size_t line, std::string_view k, bool merge) {
    Frame& f = stack_.back();
    if (merge) {
      if (f.merged) return setError(line, "mapping key \"<<\" already defined");
      f.merged = true;
      f.merge = true;
    } else if (f.node.If<ValueMap>()->Find(k) && !f.fromMerge.contains(std::string(k))) {
      return setError(line, fmt::format("mapping key \"{}\" already defined", k));
    }
    f.key.emplace(k);
  }

  void open(size_t line, Value node, std::string_view anchor) {
    if (expectingKey()) return setError(line, "mapping key must be a scalar");
    define(anchor);
    if (static_cast<int>(stack_.size()) >= limits_.maxDepth) {
      return setError(line, fmt::format("exceeded max depth of {}", limits_.maxDepth));
    }
    if (!charge(line, 0)) return;
    stack_.push_back(Frame{std::move(node), std::string(anchor), line});
  }

  // A finished node goes into its parent (or becomes the root); an anchored one is kept for
  // its aliases together with what it cost.
  void finish(size_t line, Value v, std::string_view anchor, size_t cost) {
    if (!anchor.empty()) {
      pending_.erase(pending_.find(anchor));
      anchors_.insert_or_assign(std::string(anchor), std::pair<Value, size_t>{v, cost});
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& p = stack_.back();
    p.cost += cost;
    if (Value::List* l = p.node.If<Value::List>()) {
      l->push_back(std::move(v));
      return;
    }
    ValueMap& m = *p.node.If<ValueMap>();
    std::string k = std::move(*p.key);
    p.key.reset();
    if (p.merge) {
      p.merge = false;
      // Explicit keys win wherever they stand; of several merged maps, earlier ones win.
      auto mergeOne = [&](const Value& src) {
        const ValueMap* sm = src.If<ValueMap>();
        if (!sm) return false;
        for (const auto& [sk, sv] : *sm) {
          if (m.Insert(sk, sv)) p.fromMerge.insert(sk);
        }
        return true;
      };
      bool ok = true;
      if (const Value::List* l = v.If<Value::List>()) {
        for (const auto& item : *l) ok = ok && mergeOne(item);
      } else {
        ok = mergeOne(v);
      }
      if (!ok) setError(line, "map merge requires map or sequence of maps as the value");
      return;
    }
    if (!p.fromMerge.empty()) p.fromMerge.erase(k);
    m.Set(std::move(k), std::move(v));
  }

  const YAMLLimits& limits_;
  size_t budget_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::pair<Value, size_t>, Hash, std::equal_to<>> anchors_;
  std::unordered_multiset<std::string, Hash, std::equal_to<>> pending_;
  Value root_;
  std::optional<Error> err_;
};

// libyaml's texts for the faults that yaml-cpp, our earlier reader, named otherwise: the profile's
// error texts stay as they were.
std::string_view faultText(std::string_view problem) {
  static constexpr std::pair<std::string_view, std::string_view> kSame[] = {
      {"did not find expected ',' or ']'", "end of sequence flow not found"},
      {"did not find expected ',' or '}'", "end of map flow not found"},
      {"did not find expected '-' indicator", "end of sequence not found"},
      {"did not find expected key", "end of map not found"},
      {"mapping values are not allowed in this context", "illegal map value"},
      {"block sequence entries are not allowed in this context", "illegal block entry"},
      {"found a tab character that violates indentation", "illegal tab when looking for indentation"},
      {"found unexpected end of stream", "illegal EOF in scalar"},
  };
  for (const auto& [from, to] : kSame) {
    if (problem == from) return to;
  }
  return problem;
}

Error parserError(const yaml_parser_t& p, std::string_view text) {
  if (p.error == YAML_MEMORY_ERROR) return Error::New("yaml: out of memory");
  size_t line = p.problem_mark.line;
  if (p.error == YAML_READER_ERROR) {
    // The reader names a byte offset, not a position.
    size_t end = std::min(p.problem_offset, text.size());
    line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
  }
  return lineError(line, std::string(faultText(p.problem ? p.problem : "syntax error")));
}

std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

Result<Value> ReadYAML(std::string_view text, const YAMLLimits& limits) {
  if (text.size() > limits.maxDocument) {
    return Fail(Error::New(
        fmt::format("yaml: document of {} bytes exceeds the limit of {} bytes", text.size(), limits.maxDocument)));
  }
  size_t budget = limits.budget != 0 ? limits.budget : text.size() * 64 + (size_t{1} << 20);
  EventBuilder b(limits, budget);
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return Fail(Error::New("yaml: out of memory"));
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> owner(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The first document only, as the events come: a fault of the builder ends the walk at once.
  for (bool done = false; !done && !b.Failed();) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) return Fail(parserError(parser, text));
    size_t line = e.start_mark.line;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = view(s.tag);
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        if (tag.empty()) tag = plain ? "?" : "!";
        if (plain && isPlainTag(tag) && isNullText(value)) {
          b.Null(line, view(s.anchor));
        } else {
          b.Scalar(line, tag, view(s.anchor), value);
        }
        break;
      }
      case YAML_ALIAS_EVENT: b.Alias(line, view(e.data.alias.anchor)); break;
      case YAML_SEQUENCE_START_EVENT: b.SequenceStart(line, view(e.data.sequence_start.anchor)); break;
      case YAML_MAPPING_START_EVENT: b.MapStart(line, view(e.data.mapping_start.anchor)); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: b.End(); break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT: done = true; break;
      default: break;
    }
    yaml_event_delete(&e);
  }
  return b.Take();
}

Result<Value> FromYAMLNode(const YAML::Node& node, size_t budget) {
  try {
    return Converter(budget).convert(node, 0);
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(fmt::format("yaml: {}", e.what())));
  }
}

Result<Value> FromYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  }
  return FromYAMLNode(root, text.size() * 64 + (size_t{1} << 20));
}

}  // namespace vantorel::structure
