/*
 * Stores option trees in insertion-ordered maps and carries them to and from JSON text. A map
 * keeps its entries in one vector; past a size limit it also keeps a hash index from key to
 * position, and copying, setting and look-up must keep the two in agreement. Reading goes from
 * text through Boost.JSON's tree to Value by recursion. Writing walks the tree and appends to a
 * single string, and the first failure ends the walk and travels up as the Result.
 */
#include "common/structure/value.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace vantorel::structure {

namespace {
// Maps up to this size are searched linearly.
constexpr size_t kIndexFrom = 16;
// Room a map takes with its first entry: option maps hold a handful of keys, which then need one
// or two allocations instead of one per doubling from a single entry.
constexpr size_t kFirstRoom = 4;
}  // namespace

ValueMap::ValueMap() = default;
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  // A key listed twice keeps its first place with its last value: a=1, b=2, a=3 gives a=3, b=2.
  for (const auto& e : entries) Set(e.first, e.second);
}
ValueMap::ValueMap(const ValueMap& o) : entries_(o.entries_) {
  if (o.index_) reindex();
}
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap& o) {
  // On self-assignment the reset below would also clear o.index_, so the index would be lost and
  // not rebuilt.
  if (this != &o) {
    entries_ = o.entries_;
    // Dropped even when o has no index; the old one would still answer for the replaced entries.
    index_.reset();
    if (o.index_) reindex();
  }
  return *this;
}
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

void ValueMap::reindex() {
  index_ = std::make_unique<Index>();
  index_->reserve(entries_.size());
  // Positions rather than pointers are stored, so they stay right when the vector reallocates.
  for (size_t i = 0; i < entries_.size(); i++) index_->emplace(entries_[i].first, i);
}

ptrdiff_t ValueMap::IndexOf(std::string_view key) const {
  // An existing index covers every entry, so a miss here is final and needs no scan.
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i].first == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// The result points into the entry vector; a later Set or Insert that appends may reallocate it
// and leave the pointer dangling.
const Value* ValueMap::Find(std::string_view key) const {
  ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

Value* ValueMap::Find(std::string_view key) {
  ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

void ValueMap::Set(std::string key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  if (entries_.capacity() == 0) entries_.reserve(kFirstRoom);
  entries_.emplace_back(std::move(key), std::move(v));
  // The 17th entry builds the whole index at once; later ones add only themselves. The key is read
  // back from the entry because the parameter has been moved from.
  if (index_) {
    index_->emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kIndexFrom) {
    reindex();
  }
}

bool ValueMap::Insert(std::string key, Value v) {
  // YAML merging relies on this refusal: the first merged map to bring a key wins.
  if (IndexOf(key) >= 0) return false;
  Set(std::move(key), std::move(v));
  return true;
}

bool ValueMap::operator==(const ValueMap& o) const { return entries_ == o.entries_; }

// The variant compares the kind first, then the content. A tree holding NaN is therefore unequal
// even to its own copy.
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

// A key that holds null gives a pointer to a null Value, unlike a missing key, which gives
// nullptr.
const Value* Value::Get(std::string_view key) const {
  const Map* m = If<Map>();
  return m ? m->Find(key) : nullptr;
}

std::string_view KindName(ValueKind k) {
  switch (k) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "int64";
    case ValueKind::Uint: return "uint64";
    case ValueKind::Float: return "float64";
    case ValueKind::String: return "string";
    case ValueKind::List: return "slice";
    case ValueKind::Map: return "map";
  }
  return "null";
}

std::string_view TypeName(ValueKind k) {
  switch (k) {
    case ValueKind::List: return "[]any";
    case ValueKind::Map: return "map[string]any";
    default: return KindName(k);
  }
}

// ---- JSON ----

Value FromJSONValue(const boost::json::value& v) {
  // Lists and objects recurse without a depth check here; for text, the parser limit in FromJSON
  // bounds the recursion.
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: return Value(v.get_uint64());
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      Value::List l;
      l.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) l.push_back(FromJSONValue(item));
      return Value(std::move(l));
    }
    case boost::json::kind::object: {
      ValueMap m;
      for (const auto& kv : v.get_object()) m.Set(std::string(kv.key()), FromJSONValue(kv.value()));
      return Value(std::move(m));
    }
  }
  return Value();
}

Result<Value> FromJSON(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 128;
  boost::json::parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  // write() takes the text as one complete document, so both a cut-off text and trailing
  // characters set ec. The check must come before release(), which needs a finished parse.
  size_t n = p.write(text.data(), text.size(), ec);
  if (ec) return Fail(Error::New(fmt::format("json: {} at offset {}", ec.message(), n)));
  return FromJSONValue(p.release());
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Read as unsigned: where char is signed, a byte such as 0xE9 would be negative and pass the
  // ASCII test below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Validate one UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
    size_t len = 0;
    // min is the smallest code point that needs the sequence's length. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A stray continuation byte matches no lead pattern and leaves len at 0. The length test also
    // keeps the loop from reading past the end when a sequence is cut short.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    // ED A0 80 decodes to 0xD800, a surrogate, and fails; F0 9F 98 80 decodes to 0x1F600 and
    // passes.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so a good character right after a broken lead byte survives.
      // Each byte of ED A0 80 fails in turn, giving three replacements.
      i++;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  out.push_back('"');
}

namespace {

// Text is appended as the walk goes, so on failure out keeps the part already written. ToJSON
// drops that string; callers of AppendJSON are left with it.
Result<void> appendJSON(std::string& out, const Value& v, bool sortKeys) {
  switch (v.Kind()) {
    case ValueKind::Null: out += "null"; return {};
    case ValueKind::Bool: out += *v.If<bool>() ? "true" : "false"; return {};
    case ValueKind::Int: out += fmt::format_int(*v.If<int64_t>()).str(); return {};
    case ValueKind::Uint: out += fmt::format_int(*v.If<uint64_t>()).str(); return {};
    case ValueKind::Float: {
      double d = *v.If<double>();
      if (!std::isfinite(d)) return Fail(Error::New(fmt::format("json: unsupported value: {}", d)));
      out += fmt::format("{}", d);
      return {};
    }
    case ValueKind::String: AppendJSONString(out, *v.If<std::string>()); return {};
    case ValueKind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *v.If<Value::List>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = appendJSON(out, item, sortKeys); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case ValueKind::Map: {
      const ValueMap& m = *v.If<ValueMap>();
      std::vector<const ValueMap::Entry*> entries;
      entries.reserve(m.Size());
      for (const auto& e : m) entries.push_back(&e);
      if (sortKeys) {
        // Sorting pointers leaves the map's own order alone and copies no values. Keys are unique,
        // so the order is fully determined.
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* e : entries) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, e->first);
        out.push_back(':');
        if (auto r = appendJSON(out, e->second, sortKeys); !r) return r;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Result<void> AppendJSON(std::string& out, const Value& v, bool sortKeys) { return appendJSON(out, v, sortKeys); }

Result<std::string> ToJSON(const Value& v, bool sortKeys) {
  std::string out;
  if (auto r = appendJSON(out, v, sortKeys); !r) return Fail(r.error());
  return out;
}

}  // namespace vantorel::structure
