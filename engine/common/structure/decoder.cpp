/*
 * Turns loosely typed input values into typed record fields, with checks on kind and range along
 * the way. decodeRecord drives it: a callback lists the record's fields, each field is matched to
 * an input key, and the field's own decode function converts the value. The scalar converters
 * accept the matching kind directly and turn to other kinds, such as numbers held as text, mostly
 * when the context is weakly typed. Number text goes through the parse helpers, which report
 * either a syntax or a range failure for the converter to word. Field failures are gathered and
 * joined into one error, so a failed decode may leave other members already written.
 */
#include "common/structure/decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

namespace vantorel::structure {

// decodeRecord recognises this function by its address and skips the call for keys without a "_".
// If it ever changes other keys too, that shortcut has to change with it.
std::string UnderscoreToHyphen(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Error Decoder::mustBePointer() {
  // Built on first use and never destroyed, so it can still be returned while other static objects
  // are being torn down at exit. Callers get a copy.
  static const Error& e = *new Error(Error::New("decode must recive a ptr struct"));
  return e;
}

// An absent key, an empty value and a malformed tag all give an empty string, so callers cannot
// tell them apart. Scanning stops at the match, so damage after it goes unnoticed.
std::string LookupTag(std::string_view tags, std::string_view key) {
  // `key:"value" key2:"value2"`; values are quoted with backslash escapes.
  size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && tags[i] == ' ') i++;
    size_t nameStart = i;
    while (i < tags.size() && tags[i] > ' ' && tags[i] != ':' && tags[i] != '"' && tags[i] != 0x7f) i++;
    // Trailing spaces end here as well: the name is then empty. Both the colon and the opening
    // quote must be present before i moves past them.
    if (i == nameStart || i + 1 >= tags.size() || tags[i] != ':' || tags[i + 1] != '"') return {};
    std::string_view name = tags.substr(nameStart, i - nameStart);
    i += 2;
    std::string value;
    bool closed = false;
    while (i < tags.size()) {
      char ch = tags[i++];
      if (ch == '"') {
        closed = true;
        break;
      }
      // A backslash only makes the next character literal, so an escaped quote does not close the
      // value, and a backslash followed by n yields a plain n.
      if (ch == '\\' && i < tags.size()) ch = tags[i++];
      value.push_back(ch);
    }
    if (!closed) return {};
    if (name == key) return value;
  }
  return {};
}

// Drops one trailing underscore and raises an ASCII first letter: "port_" becomes "Port", while
// "Port" comes back unchanged.
std::string FieldName(std::string_view member) {
  std::string out(member);
  if (!out.empty() && out.back() == '_') out.pop_back();
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string PrettyTypeName(std::string_view sig) {
  // "... RawTypeName() [with T = vantorel::constant::TUNStack; ...]"
  size_t at = sig.find("T = ");
  // Without the marker the whole signature is returned, so the caller still has some text to show.
  if (at == std::string_view::npos) return std::string(sig);
  std::string_view t = sig.substr(at + 4);
  size_t end = t.find_first_of(";]");
  if (end != std::string_view::npos) t = t.substr(0, end);
  // Qualifiers are cut only from plain names. In "std::vector<a::B>" the last "::" lies inside the
  // arguments, and cutting there would leave "B>".
  if (t.find('<') == std::string_view::npos) {
    size_t colon = t.rfind("::");
    if (colon != std::string_view::npos) t = t.substr(colon + 2);
  }
  return std::string(t);
}

namespace detail {
namespace {

std::string quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, are copied as
  // they are. As negative chars they would pass the test for control characters.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
  return out;
}

Error cannotParse(const std::string& path, const std::string& why) {
  return Error::New(fmt::format("cannot parse '{}' as int: {}", path, why));
}

Error outOfRange(const std::string& path, const std::string& value, const std::string& type) {
  return Error::New(fmt::format("'{}' value {} is out of range for type '{}'", path, value, type));
}

// Letters count on from 10 in either case, so 'f' is 15 and valid only for a base above 15. v may
// be written even when the answer is false.
bool isDigitOf(char ch, int base, int& v) {
  if (ch >= '0' && ch <= '9') {
    v = ch - '0';
  } else if (ch >= 'a' && ch <= 'z') {
    v = ch - 'a' + 10;
  } else if (ch >= 'A' && ch <= 'Z') {
    v = ch - 'A' + 10;
  } else {
    return false;
  }
  return v < base;
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // The prefix counts as a digit, which lets "0x_1f" pass while "_1" fails.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char lower = static_cast<char>(s[i] | 0x20);
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it, so "1_" is refused here.
  return saw != '_';
}

// Keeps malformed text apart from a number too large for its destination, so the message can say
// which it was.
enum class ParseErr { Syntax, Range };

std::string parseErrText(std::string_view s, ParseErr e) {
  return fmt::format("parsing {}: {}", quote(s), e == ParseErr::Syntax ? "invalid syntax" : "value out of range");
}

// A magnitude with base prefixes ("0x", "0o", "0b", a leading 0 for octal) and "_" separators.
std::expected<uint64_t, ParseErr> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseErr::Syntax);
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with at least one character after it. A bare "0x" is therefore read as
    // octal and fails on the 'x', while "0" leaves no digits and gives 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  for (char ch : s) {
    // Separators are skipped wherever they stand; the callers check their placement with
    // underscoreOK once the digits have parsed.
    if (ch == '_') continue;
    int d = 0;
    if (!isDigitOf(ch, base, d)) return std::unexpected(ParseErr::Syntax);
    // Tests n * base + d against the maximum without computing it, since the product itself could
    // wrap around.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // The scan goes on after an overflow so that a bad character further along is still reported
      // as a syntax error rather than a range error.
      overflow = true;
    } else {
      n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (overflow) return std::unexpected(ParseErr::Range);
  return n;
}

// bits is the destination width, from 1 to 64. One leading sign is taken off here because
// parseMagnitude accepts none.
std::expected<int64_t, ParseErr> parseIntText(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto mag = parseMagnitude(body);
  if (mag && !underscoreOK(s)) return std::unexpected(ParseErr::Syntax);
  if (!mag) return std::unexpected(mag.error());
  // The negative side reaches one further than the positive. For 8 bits the limit is 128, so
  // "-128" passes and "128" is out of range.
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (neg) {
    if (*mag > limit) return std::unexpected(ParseErr::Range);
    // Negating in unsigned arithmetic covers the lowest value: for 64 bits, 2^63 has no positive
    // signed form, yet 0 - 2^63 wraps to the right bits.
    return static_cast<int64_t>(0 - *mag);
  }
  if (*mag > limit - 1) return std::unexpected(ParseErr::Range);
  return static_cast<int64_t>(*mag);
}

std::expected<uint64_t, ParseErr> parseUintText(std::string_view s, int bits) {
  // No sign is stripped, so both "+5" and "-5" are syntax errors for unsigned destinations.
  auto mag = parseMagnitude(s);
  if (mag && !underscoreOK(s)) return std::unexpected(ParseErr::Syntax);
  if (!mag) return std::unexpected(mag.error());
  // The width test comes first because shifting a 64-bit value by 64 is undefined. At 64 bits
  // parseMagnitude has already caught the overflow.
  if (bits < 64 && *mag > (uint64_t{1} << bits) - 1) return std::unexpected(ParseErr::Range);
  return *mag;
}

// Folds ASCII letters only; other bytes must match exactly. Folding never changes the length, so
// unequal sizes settle the answer at once.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// F is the destination's precision. Parsing straight into it applies its own range, so "1e39" is
// out of range for float but fine for double.
template <class F>
std::expected<double, ParseErr> parseFloatAs(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::unexpected(ParseErr::Syntax);
  if (equalFoldASCII(body, "inf") || equalFoldASCII(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFoldASCII(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  auto fmtKind = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] | 0x20) == 'x') {
    // from_chars in hex mode expects the digits without "0x", so the prefix is removed: "0x1p4" is
    // parsed as "1p4" and gives 16.
    body.remove_prefix(2);
    fmtKind = std::chars_format::hex;
  }
  // from_chars takes no sign of its own; a second sign is a syntax error.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::unexpected(ParseErr::Syntax);
  F v{};
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmtKind);
  // Leftover characters are a syntax error even if the part before them was out of range, so this
  // test precedes the look at ec.
  if (p != body.data() + body.size()) return std::unexpected(ParseErr::Syntax);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseErr::Range);
  if (ec != std::errc()) return std::unexpected(ParseErr::Syntax);
  return neg ? -static_cast<double>(v) : static_cast<double>(v);
}

std::string formatE(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string out(buf, ec == std::errc() ? p : buf);
  for (char& ch : out) {
    if (ch == 'e') ch = 'E';
  }
  return out;
}

std::string formatNumber(const Value& in) {
  if (auto i = in.If<int64_t>()) return std::to_string(*i);
  if (auto u = in.If<uint64_t>()) return std::to_string(*u);
  if (auto d = in.If<double>()) return fmt::format("{}", *d);
  return {};
}

}  // namespace

Error unconvertible(const std::string& path, const std::string& type, const Value& in) {
  return Error::New(
      fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, type, TypeName(in.Kind())));
}

Error expectedMap(const std::string& path, const Value& in) {
  return Error::New(fmt::format("'{}' expected a map, got '{}'", path, KindName(in.Kind())));
}

Error notSlice(const std::string& path) { return Error::New(fmt::format("'{}' is not a slice", path)); }

Error cannotBeNull(const std::string& path) { return Error::New(fmt::format("'{}' can not be null", path)); }

Error unmarshalTextFailed(const std::string& path, const std::string& type, const Error& cause) {
  return Errorf("cannot parse '%s' as %s: %w", path, type, cause);
}

// Both paths are made for every list item and map entry decoded: plain appends, not a format.
std::string itemPath(const std::string& path, size_t i) {
  // A 64-bit index has at most 20 digits, so the conversion cannot run out of room and ec needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), i);
  std::string out;
  // The extra 2 is for the brackets: path "rules" and index 3 give "rules[3]".
  out.reserve(path.size() + static_cast<size_t>(end - digits) + 2);
  out.append(path).push_back('[');
  out.append(digits, end).push_back(']');
  return out;
}

std::string entryPath(const std::string& path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + key.size() + 2);
  out.append(path).push_back('[');
  out.append(key).push_back(']');
  return out;
}

std::string entryInvalid(const std::string& path) { return fmt::format("filed {} invalid", path); }

Error joinTexts(const std::vector<std::string>& texts) { return Error::New(fmt::format("{}", fmt::join(texts, ","))); }

// Text of a string or, when weakly typed, of a number; doubles come out in the scientific form of
// formatE. Booleans and the remaining kinds give nothing, which toString reports as unconvertible.
std::optional<std::string> textOf(const Ctx& c, const Value& in) {
  if (auto s = in.If<std::string>()) return *s;
  if (!c.s.weaklyTyped) return std::nullopt;
  if (auto i = in.If<int64_t>()) return std::to_string(*i);
  if (auto u = in.If<uint64_t>()) return std::to_string(*u);
  if (auto d = in.If<double>()) return formatE(*d);
  return std::nullopt;
}

Result<bool> toBool(const Ctx& c, const std::string& path, const Value& in) {
  if (auto b = in.If<bool>()) return *b;
  if (c.s.weaklyTyped) {
    if (auto i = in.If<int64_t>()) return *i != 0;
    if (auto u = in.If<uint64_t>()) return *u != 0;
  }
  return Fail(unconvertible(path, "bool", in));
}

Result<int64_t> toInt(const Ctx& c, const std::string& path, const Value& in, int bits, const std::string& type) {
  // 64 bits is handled apart because the shifted form would have to negate the lowest int64_t,
  // which overflows. For 8 bits the range comes out as -128 to 127.
  const int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  // Numbers that do not fit are refused rather than cut to the destination's width.
  if (auto i = in.If<int64_t>()) {
    if (*i < lo || *i > hi) return Fail(outOfRange(path, formatNumber(in), type));
    return *i;
  }
  if (!c.s.weaklyTyped) return Fail(unconvertible(path, type, in));
  if (auto u = in.If<uint64_t>()) {
    if (*u > static_cast<uint64_t>(hi)) return Fail(outOfRange(path, formatNumber(in), type));
    return static_cast<int64_t>(*u);
  }
  if (auto d = in.If<double>()) {
    // The fraction is dropped before the range test, so for 8 bits 127.9 becomes 127 and is
    // accepted, while 128.0 is refused. NaN and infinities are refused too.
    double t = std::trunc(*d);
    // 2^(bits-1) is exact in a double; the valid range is [-2^(bits-1), 2^(bits-1)).
    double edge = std::ldexp(1.0, bits - 1);
    // The test must come before the cast, since converting a double outside the integer's range is
    // undefined.
    if (!std::isfinite(t) || t < -edge || t >= edge) return Fail(outOfRange(path, formatNumber(in), type));
    return static_cast<int64_t>(t);
  }
  if (auto s = in.If<std::string>()) {
    auto v = parseIntText(*s, bits);
    if (!v) return Fail(cannotParse(path, parseErrText(*s, v.error())));
    return *v;
  }
  return Fail(unconvertible(path, type, in));
}

Result<uint64_t> toUint(const Ctx& c, const std::string& path, const Value& in, int bits, const std::string& type) {
  const uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (auto u = in.If<uint64_t>()) {
    if (*u > hi) return Fail(outOfRange(path, formatNumber(in), type));
    return *u;
  }
  if (!c.s.weaklyTyped) return Fail(unconvertible(path, type, in));
  if (auto i = in.If<int64_t>()) {
    // A negative number has no unsigned value; taking its bits would turn -1 into the maximum.
    if (*i < 0 || static_cast<uint64_t>(*i) > hi) return Fail(outOfRange(path, formatNumber(in), type));
    return static_cast<uint64_t>(*i);
  }
  if (auto d = in.If<double>()) {
    double t = std::trunc(*d);
    double edge = std::ldexp(1.0, bits);
    // Truncation comes first here as well: -0.5 becomes -0.0, which is not below 0 and decodes as
    // 0, while -1.0 is refused.
    if (!std::isfinite(t) || t < 0 || t >= edge) return Fail(outOfRange(path, formatNumber(in), type));
    return static_cast<uint64_t>(t);
  }
  if (auto s = in.If<std::string>()) {
    auto v = parseUintText(*s, bits);
    if (!v) return Fail(cannotParse(path, parseErrText(*s, v.error())));
    return *v;
  }
  return Fail(unconvertible(path, type, in));
}

Result<double> toFloat(const Ctx& c, const std::string& path, const Value& in, bool single, const std::string& type) {
  auto fits = [&](double d) {
    // Infinities and NaN pass because float can hold them too; only finite values beyond the
    // largest float are refused.
    return !single || !std::isfinite(d) || std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max());
  };
  if (auto d = in.If<double>()) {
    if (!fits(*d)) return Fail(outOfRange(path, formatNumber(in), type));
    return *d;
  }
  // Unsigned numbers are accepted even without weak typing, unlike signed ones below. Integers
  // above 2^53 may be rounded to the nearest double.
  if (auto u = in.If<uint64_t>()) return static_cast<double>(*u);
  if (!c.s.weaklyTyped) return Fail(unconvertible(path, type, in));
  if (auto i = in.If<int64_t>()) return static_cast<double>(*i);
  if (auto s = in.If<std::string>()) {
    auto v = single ? parseFloatAs<float>(*s) : parseFloatAs<double>(*s);
    if (!v) return Fail(cannotParse(path, parseErrText(*s, v.error())));
    return *v;
  }
  return Fail(unconvertible(path, type, in));
}

Result<std::string> toString(const Ctx& c, const std::string& path, const Value& in) {
  if (auto s = in.If<std::string>()) return *s;
  if (c.s.weaklyTyped && !in.If<bool>()) {
    if (auto t = textOf(c, in)) return *t;
  }
  return Fail(unconvertible(path, "string", in));
}

Result<std::vector<uint8_t>> decodeBase64(const std::string& path, const std::string& text) {
  // Standard alphabet with "=" fill; line breaks are skipped.
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // acc collects 6 bits per character and n counts the characters of the current group of four,
  // fill included.
  uint32_t acc = 0;
  int n = 0, pad = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') continue;
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      // Fill is valid only as the third or fourth character of a group; an earlier "=" falls
      // through to the error branch.
      v = 63;
    } else if (ch == '=' && n >= 2) {
      pad++;
      n++;
      if (n == 4) {
        // Only the end of the text may follow the fill.
        size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) j++;
        if (j != text.size()) {
          return Fail(Errorf("try decode '%s' by base64 error: %w", path,
                             Error::New(fmt::format("illegal base64 data at input byte {}", j))));
        }
        if (pad == 1) {
          // Three characters carry 18 bits, of which the top 16 are data: "TWE=" yields the two
          // bytes "Ma".
          out.push_back(static_cast<uint8_t>(acc >> 10));
          out.push_back(static_cast<uint8_t>(acc >> 2));
        } else {
          // Two characters carry 12 bits, of which the top 8 are data: "TQ==" gives 1232, and 1232
          // >> 4 is 77, the letter M.
          out.push_back(static_cast<uint8_t>(acc >> 4));
        }
        return out;
      }
      continue;
    } else {
      return Fail(Errorf("try decode '%s' by base64 error: %w", path,
                         Error::New(fmt::format("illegal base64 data at input byte {}", i))));
    }
    // A letter or digit after the first "=" of a group, as in "TQ=A", is refused at its own
    // position.
    if (pad > 0) {
      return Fail(Errorf("try decode '%s' by base64 error: %w", path,
                         Error::New(fmt::format("illegal base64 data at input byte {}", i))));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // An incomplete group is an error, so text without its fill, such as "TQ", is refused with the
  // text's length as the position.
  if (n != 0) {
    return Fail(Errorf("try decode '%s' by base64 error: %w", path,
                       Error::New(fmt::format("illegal base64 data at input byte {}", text.size()))));
  }
  return out;
}

// The part before the first comma is the key and the rest are flags; unknown flags are ignored. An
// empty key makes decodeRecord use the member's name.
TagInfo parseTag(std::string_view tag) {
  TagInfo info;
  size_t comma = tag.find(',');
  info.key = std::string(tag.substr(0, comma));
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view flag = tag.substr(0, comma);
    if (flag == "omitempty") {
      // Of squash and remain the first one given wins; a later one is ignored, so both are never
      // set together.
      info.omitEmpty = true;
    } else if ((flag == "squash" || flag == "remain") && !info.squash && !info.remain) {
      (flag == "squash" ? info.squash : info.remain) = true;
    }
  }
  return info;
}

namespace {

// Field lists are reused per thread: a large profile decodes thousands of records, nested ones
// while their parents are open, and each list would otherwise be a fresh allocation.
std::vector<std::vector<FieldSlot>>& spareFieldLists() {
  thread_local std::vector<std::vector<FieldSlot>> spare;
  return spare;
}

std::vector<FieldSlot> takeFieldList() {
  auto& spare = spareFieldLists();
  if (spare.empty()) {
    std::vector<FieldSlot> fresh;
    fresh.reserve(64);  // option records run to a few dozen fields
    return fresh;
  }
  // Taken out of the spare store, so a nested decode on this thread gets a different list while
  // this one is in use.
  std::vector<FieldSlot> v = std::move(spare.back());
  spare.pop_back();
  return v;
}

struct FieldListReturn {
  std::vector<FieldSlot>& fields;
  ~FieldListReturn() {
    // Clearing drops the slots but keeps the capacity, which is what makes the list worth reusing.
    // takeFieldList relies on stored lists being empty.
    fields.clear();
    spareFieldLists().push_back(std::move(fields));
  }
};

}  // namespace

Result<void> decodeRecord(const Ctx& c, const std::string& path, const ValueMap& in, void* obj, CollectFn collect) {
  Collector col{c, takeFieldList(), {}, std::nullopt, {}};
  // Declared after col so that it is destroyed first, while col.fields still exists. It returns
  // the list on every way out, including an exception from a field's decode.
  FieldListReturn giveBack{col.fields};
  collect(obj, col);
  // Squashed records in first-in, first-out order: embedded fields follow the outer ones.
  while (!col.squashed.empty()) {
    // The pair is copied before it is popped: popping destroys the queue's element, and fn may
    // queue further squashed records in col.
    auto [p, fn] = col.squashed.front();
    col.squashed.pop_front();
    fn(p, col);
  }

  // Keys are compared rewritten. The engine's rewriter changes only keys that hold a "_", so any
  // other key is its own rewritten form and is compared where it stands, not copied.
  const KeyRewriter rewriter = c.s.keyRewriter;
  auto keepsKey = [&](std::string_view k) {
    return rewriter == nullptr || (rewriter == &UnderscoreToHyphen && k.find('_') == std::string_view::npos);
  };
  // The input keys rewritten, made on the first inexact look-up; those the rewriter changed are
  // held in `changedKeys`, reserved up front so the views into it stay valid.
  boost::container::small_vector<std::string_view, 16> foldedKeys;
  std::vector<std::string> changedKeys;
  bool folded = false;
  // One flag per input entry, by position; the entries still false after the field loop go to the
  // remain field.
  boost::container::small_vector<bool, 32> used(in.Size(), false);
  std::vector<std::string> unset;

  for (const FieldSlot& f : col.fields) {
    const std::string& key = f.tag->key.empty() ? *f.name : f.tag->key;
    // A field keyed "-" is skipped: it is not decoded and not reported as unset.
    if (key == "-") continue;
    // An exact match wins over a folded one: with both "Port" and "port" in the input, a field
    // keyed "port" takes the second, whatever their order.
    ptrdiff_t idx = in.IndexOf(key);
    std::string changed;
    std::string_view rewritten;
    if (idx < 0) {
      if (keepsKey(key)) {
        rewritten = key;
      } else {
        changed = rewriter(key);
        rewritten = changed;
      }
      if (!folded) {
        folded = true;
        size_t toChange = 0;
        for (const auto& [k, v] : in) toChange += keepsKey(k) ? 0 : 1;
        // Short strings may keep their characters inside the string object, so growth of the
        // vector would move them and leave the views in foldedKeys dangling.
        changedKeys.reserve(toChange);
        foldedKeys.reserve(in.Size());
        for (const auto& [k, v] : in) {
          if (keepsKey(k)) {
            foldedKeys.push_back(k);
          } else {
            changedKeys.push_back(rewriter(k));
            foldedKeys.push_back(changedKeys.back());
          }
        }
      }
      for (size_t i = 0; i < foldedKeys.size(); i++) {
        // Rewriting and folding combine: with UnderscoreToHyphen, input "Skip_Cert" matches a
        // field keyed "skip-cert". Among several matches the first in input order is taken.
        if (equalFoldASCII(foldedKeys[i], rewritten)) {
          // foldedKeys has one entry per input entry in the same order, so this position also
          // serves for in.At and used.
          idx = static_cast<ptrdiff_t>(i);
          break;
        }
      }
    }
    if (idx < 0) {
      // A missing field is an error unless tagged omitempty, in which case its member keeps the
      // value it had. rewritten is set on this path, since the exact look-up failed.
      if (!f.tag->omitEmpty) unset.emplace_back(rewritten);
      continue;
    }
    // Marked before decoding, so an entry whose conversion fails is reported once and not handed
    // to the remain field as well.
    used[static_cast<size_t>(idx)] = true;
    std::string fieldPath = path.empty() ? key : path + "." + key;
    // A failure is recorded and the loop goes on, so one call reports every field that failed. A
    // top-level path is empty, which gives "port" rather than ".port".
    if (auto r = f.decode(c, fieldPath, in.At(static_cast<size_t>(idx)).second, f.member); !r) {
      col.errors.push_back(r.error().Message());
    }
  }

  if (col.remain && std::find(used.begin(), used.end(), false) != used.end()) {
    ValueMap rest;
    for (size_t i = 0; i < in.Size(); i++) {
      if (!used[i]) rest.Set(in.At(i).first, in.At(i).second);
    }
    // The leftovers are decoded as one map under the record's own path, and only when there are
    // some; otherwise the remain member is left untouched.
    if (auto r = col.remain->decode(c, path, Value(std::move(rest)), col.remain->member); !r) {
      col.errors.push_back(r.error().Message());
    }
  }

  if (!unset.empty()) {
    // Sorting makes the message independent of the order in which the fields were collected.
    std::sort(unset.begin(), unset.end());
    col.errors.push_back(fmt::format("'{}' has unset fields: {}", path, fmt::join(unset, ", ")));
  }
  if (!col.errors.empty()) return Fail(joinTexts(col.errors));
  return {};
}

}  // namespace detail
}  // namespace vantorel::structure
