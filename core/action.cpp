/*
 * Turns a request line into an `Action` and builds the JSON lines that go back. Decoding parses
 * the whole line first and then sorts the object's members into fields, passing over keys it does
 * not know. On the way out, `WrapMessage` builds the envelope, `WrapText` quotes its text before
 * handing it there, and `WrapPush` nests a finished object as text through `WrapText`. Default
 * values have a writer of their own, which fixes number format and key order. Nothing here keeps
 * state between calls.
 */
#include "core/action.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/structure/value.h"

namespace vantorel::core {

namespace json = boost::json;

namespace {

// A text field: a string sets it, null leaves it, anything else is a type error.
Result<void> setText(std::string& field, std::string_view key, const json::value& v) {
  // Null returns before the type check, so it succeeds and the field keeps what it already held.
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return Fail(Errorf("request: cannot decode %s into the text field %s",
                       std::string_view(v.is_number()  ? "number"
                                        : v.is_bool()  ? "bool"
                                        : v.is_array() ? "array"
                                                       : "object"),
                       key));
  }
  field.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// A float64 as the app's side expects numbers written: the shortest digits that read back to the
// same value, in plain notation between 1e-6 and 1e21 (zeros padded, never more digits), in
// exponent notation outside, "e-07" shortened to "e-7".
void appendFloat(std::string& out, double f) {
  // A number too large for a float64 reads as infinite, which JSON cannot write: the reply stays
  // valid JSON with null in its place.
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char b[64];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double; the scientific form gives one digit before the point and an exponent, which both
  // branches below rely on.
  auto r = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
  std::string_view sci(b, static_cast<size_t>(r.ptr - b));
  double a = std::fabs(f);
  // Zero is below 1e-6 too, so it is excluded here and comes out in plain notation as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    // For 1e-07 the last four characters are "e-07": the text up to the minus is kept and the 7
    // appended, giving 1e-7. An exponent such as e-10 or e+21 is left whole.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Plain notation from the shortest digits: d[.ddd]e±x.
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus but no plus, so a leading plus is stepped over; otherwise the parse
  // would fail and leave exp at 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  int point = exp + 1;  // digits before the decimal point
  // 1.5e-05 has digits "15" and point -4: "0.", four zeros, then 15 makes 0.000015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

void appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // Integers take the float path as well, so those beyond 2^53 may be rounded: 9007199254740993
    // comes out as 9007199254740992.
    case json::kind::int64: appendFloat(out, static_cast<double>(v.get_int64())); break;
    case json::kind::uint64: appendFloat(out, static_cast<double>(v.get_uint64())); break;
    case json::kind::double_: appendFloat(out, v.get_double()); break;
    case json::kind::string: structure::AppendJSONString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (const auto& e : o) kv.push_back(&e);
      // Pointers are sorted instead of members, so no value is copied and the object itself keeps
      // its order.
      std::sort(kv.begin(), kv.end(), [](auto* x, auto* y) { return x->key() < y->key(); });
      out.push_back('{');
      bool first = true;
      for (auto* e : kv) {
        if (!first) out.push_back(',');
        first = false;
        structure::AppendJSONString(out, e->key());
        out.push_back(':');
        appendValue(out, e->value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// Bytes outside A to Z must match exactly, so accented letters in UTF-8 are not folded.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The view points into `Data` and is valid only while that value lives unchanged.
std::string_view Action::DataText() const {
  if (!Data.is_string()) return {};
  return {Data.get_string().data(), Data.get_string().size()};
}

// Members are taken in the object's order, so of two keys that differ only in case the later one
// overwrites the earlier. A later null is the exception for the two text fields, where the earlier
// text stays.
Result<Action> DecodeAction(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec) return Fail(Error::New(ec.message()));
  Action a;
  if (v.is_null()) return a;
  if (!v.is_object()) return Fail(Error::New("request: not a JSON object"));
  for (auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    if (EqualFold(key, "id")) {
      if (auto r = setText(a.Id, "Id", kv.value()); !r) return Fail(r.error());
    } else if (EqualFold(key, "method")) {
      if (auto r = setText(a.Method, "Method", kv.value()); !r) return Fail(r.error());
    } else if (EqualFold(key, "data")) {
      // Any JSON type is accepted here; the parsed tree is local, so its value can be moved out.
      a.Data = std::move(kv.value());
    } else if (EqualFold(key, "default-value")) {
      a.DefaultValue = std::move(kv.value());
    }
  }
  return a;
}

std::string EncodeDefaultValue(const json::value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// `data` is inserted as it stands, so an empty or malformed text would make the whole line invalid
// JSON; id and method are escaped.
std::string WrapMessage(std::string_view id, std::string_view method, std::string_view data) {
  std::string out;
  // The fixed text and the four quotes take 29 bytes, so the buffer grows again only when escaping
  // lengthens id or method.
  out.reserve(id.size() + method.size() + data.size() + 32);
  out += "{\"id\":";
  structure::AppendJSONString(out, id);
  out += ",\"method\":";
  structure::AppendJSONString(out, method);
  out += ",\"data\":";
  out += data;
  out.push_back('}');
  return out;
}

std::string WrapText(std::string_view id, std::string_view method, std::string_view text) {
  std::string data;
  data.reserve(text.size() + 2);
  structure::AppendJSONString(data, text);
  return WrapMessage(id, method, data);
}

std::string_view String(MessageType t) {
  switch (t) {
    case MessageType::Delay: return "delay";
    case MessageType::Request: return "request";
    case MessageType::Loaded: return "loaded";
    case MessageType::Log: return "log";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The payload is encoded twice over: with type Delay and payload 5 the inner text is
// {"type":"delay","data":5}, and its quotes are then escaped inside the outer data string. A
// reader must parse the line, then parse its data again.
std::string WrapPush(MessageType type, std::string_view payload) {
  std::string inner;
  inner.reserve(payload.size() + 24);
  inner += "{\"type\":\"";
  inner += String(type);
  inner += "\",\"data\":";
  inner += payload;
  inner.push_back('}');
  return WrapText("", "message", inner);
}

}  // namespace vantorel::core
