/*
 * Converts between the app's basic values and their text: ISO dates, durations, doubles, JSON and
 * the plain text used by toString(). Dates are held as microseconds since 1970 plus a UTC mark;
 * pure calendar arithmetic turns them into fields, and the C library supplies only the local
 * offset. JSON is written by a recursive walk and read through a Boost.JSON parser whose handler
 * rebuilds doubles from their digits. The writer and the reader depend on each other: the shortest
 * exact text written for a double must read back as the same double.
 */
#include "model/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "runtime/clock.h"
#include "runtime/errors.h"

namespace vantorel::app {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Rounds down rather than towards zero, which instants before 1970 need: -1 / 1000000 gives -1
// here, not 0. The remainder the callers derive from it is then never negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days from 1 March to the date. For 1 May the month index is 2, and (153 * 2 + 2) / 5 = 61, the
  // days of March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years always have 146097 days, and 719468 is the number of days from 0000-03-01 to
  // 1970-01-01, so that 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t micros;
};

// Splits an instant into calendar fields without applying any zone; for local time the caller
// shifts the instant first. An input of -1 gives second -1 with 999999 microseconds, which is
// 1969-12-31 23:59:59.999999.
Civil civilFromMicros(std::int64_t micros) {
  std::int64_t secs = floorDiv(micros, kMicrosPerSecond);
  Civil c{};
  c.micros = micros - secs * kMicrosPerSecond;
  std::int64_t days = floorDiv(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far in the 400-year cycle, so that dividing by 365 gives the
  // right year even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // The counted year began in March; January and February already lie in the next calendar year.
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

// Offset of local time from UTC, in seconds, at the given instant.
std::int64_t localOffsetAt(std::int64_t utcSeconds) {
  std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  // When the C library cannot express the instant, local time is treated as UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// Local wall-clock seconds to the UTC instant (two passes settle the offset around changes).
std::int64_t localToUtcSeconds(std::int64_t localSeconds) {
  // The first offset is looked up as if the wall-clock time were UTC, so it may belong to the
  // wrong side of a clock change. The second lookup uses the corrected instant.
  std::int64_t guess = localSeconds - localOffsetAt(localSeconds);
  return localSeconds - localOffsetAt(guess);
}

std::string format(const DateTime& t, char sep) {
  std::int64_t micros = t.micros;
  // The offset is the one in force at that instant, not today's, so a summer date keeps its summer
  // time when printed in winter.
  if (!t.utc) micros += localOffsetAt(floorDiv(t.micros, kMicrosPerSecond)) * kMicrosPerSecond;
  Civil c = civilFromMicros(micros);
  char buf[64];
  // The sign is written apart from the number so that the year keeps four digits: -5 becomes
  // "-0005". Years above 9999 simply grow longer, and parseIso takes up to six digits.
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u%c%02u:%02u:%02u.%03lld", c.year < 0 ? "-" : "",
                        static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day, sep, c.hour, c.minute,
                        c.second, static_cast<long long>(c.micros / 1000));
  std::string s(buf, static_cast<std::size_t>(n));
  // 120000 microseconds end as ".120" and 1 microsecond as ".000001".
  if (c.micros % 1000) {
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(c.micros % 1000));
    s += buf;
  }
  if (t.utc) s += 'Z';
  return s;
}

[[noreturn]] void badDate(std::string_view text) { throw FormatError("Invalid date format: " + std::string(text)); }

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Runs of characters that need no escape are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that the bytes of UTF-8 sequences count as 0x80 and above and are copied
    // unchanged. As negative values they would fail the test below and be escaped.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  // Copies what follows the last escaped character, or the whole text if nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Writes compact JSON without spaces, with object keys in their stored order. An exception in the
// middle leaves the text half written, which toJsonText avoids handing out because its string is
// local.
void writeJson(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_:
      // JSON has no form for NaN or infinity, so the whole write fails instead of producing text
      // that no reader accepts.
      if (!std::isfinite(v.get_double()))
        throw ArgumentError("Converting object to an encodable object failed: " + formatDouble(v.get_double()));
      out += formatDouble(v.get_double());
      break;
    case boost::json::kind::string: appendJsonString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeJson(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, kv.key());
        out += ':';
        writeJson(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

DateTime DateTime::now() { return {clock().nowMicros(), false}; }
DateTime DateTime::nowUtc() { return {clock().nowMicros(), true}; }

std::string DateTime::toIso() const { return format(*this, 'T'); }
std::string DateTime::toString() const { return format(*this, ' '); }

// Reads from left to right with one position, i, shared by the two helpers below. Each failure
// ends in a FormatError that carries the whole text. The ranges are checked after everything is
// read and before the calendar arithmetic.
DateTime DateTime::parseIso(std::string_view text) {
  std::size_t i = 0;
  // Reads exactly n digits and moves on past them. If the digits are not required, a failure
  // returns -1 and leaves the position where it was.
  auto digits = [&](std::size_t n, bool required = true) -> std::int64_t {
    if (i + n > text.size()) {
      if (required) badDate(text);
      return -1;
    }
    std::int64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') {
        if (required) badDate(text);
        return -1;
      }
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  // Steps over an optional character; when it is not there, nothing moves and reading goes on.
  auto take = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  bool negative = false;
  if (take('-'))
    negative = true;
  else
    take('+');
  // Four digits, or up to six (what an offset can push a written year to, and beyond).
  std::int64_t year = digits(4);
  // Needed to read back what format() writes for years beyond 9999, such as 10000-01-01.
  for (int extra = 0; extra < 2 && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++extra)
    year = year * 10 + (text[i++] - '0');
  if (negative) year = -year;
  if (year < -270000 || year > 270000) badDate(text);  // beyond what microseconds since 1970 can hold
  take('-');
  std::int64_t month = digits(2);
  take('-');
  std::int64_t day = digits(2);
  std::int64_t hour = 0, minute = 0, second = 0, micros = 0;
  bool utc = false;
  std::int64_t offsetSeconds = 0;
  // The time part is optional. Without it the date means midnight local time, since no zone can
  // follow a bare date.
  if (take('T') || take('t') || take(' ')) {
    hour = digits(2);
    take(':');
    minute = digits(2);
    if (take(':') || (i < text.size() && text[i] >= '0' && text[i] <= '9')) {
      second = digits(2);
      if (take('.') || take(',')) {
        std::size_t start = i;
        // The first fraction digit is worth 100000 microseconds, so "12" gives 120000. After six
        // digits the scale is 0 and further digits are read but add nothing.
        std::int64_t scale = 100000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          micros += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) badDate(text);
      }
    }
    if (take('Z') || take('z')) {
      utc = true;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      int sign = text[i] == '-' ? -1 : 1;
      ++i;
      std::int64_t oh = digits(2);
      take(':');
      // The minutes of an offset may be left out only when the text ends there: "+02" and "+02:00"
      // both give 7200 seconds.
      std::int64_t om = i < text.size() ? digits(2) : 0;
      utc = true;
      offsetSeconds = sign * (oh * 3600 + om * 60);
    }
  }
  // Text left over is an error. The day is checked against 31 whatever the month, so 2024-02-30
  // rolls over to 1 March, and hour 24 runs into the next day.
  if (i != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
    badDate(text);
  std::int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second;
  // An offset says how far the written time is ahead of UTC, so it is subtracted: 14:00 at +02:00
  // is 12:00 UTC. The original offset is not kept.
  if (utc)
    secs -= offsetSeconds;
  else
    secs = localToUtcSeconds(secs);
  // The fraction is added last and always counts forward, also before 1970, which matches how
  // civilFromMicros splits an instant.
  return {secs * kMicrosPerSecond + micros, utc};
}

std::string Duration::toString() const {
  // The sign is printed once in front, so the parts are taken from the absolute value. Hours are
  // not grouped into days: one day reads 24:00:00.000000.
  std::int64_t m = micros < 0 ? -micros : micros;
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld.%06lld", micros < 0 ? "-" : "",
                    static_cast<long long>(m / 3'600'000'000LL), static_cast<long long>(m / 60'000'000 % 60),
                    static_cast<long long>(m / kMicrosPerSecond % 60), static_cast<long long>(m % kMicrosPerSecond));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double. It
  // adds no terminating zero, so the string is cut at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // 1000.0 comes out as "1000"; without the suffix it would read back as an integer. An exponent
  // already marks a double.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string toJsonText(const boost::json::value& v) {
  std::string out;
  writeJson(out, v);
  return out;
}

namespace {

// Boost.JSON's own reader (1.81) may put a number with many digits or a large exponent one unit in
// the last place off. What the app writes must read back exactly, so this reader builds the same
// values but takes each double again from its text with std::from_chars, which rounds correctly.
struct ExactNumbersHandler {
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  // Size limits that basic_parser requires its handler to declare and enforces while parsing.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // Finished values wait here until their container closes; push_object(n) or push_array(n) then
  // replaces the last n entries with one value.
  boost::json::value_stack st;
  std::string number;  // the earlier parts of a number split across writes

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  // Pieces of a long key or string are collected with push_chars; the closing push_key or
  // push_string adds the last piece and completes it.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    // An integer may also have arrived in parts, and leftovers would end up in front of the next
    // double's digits.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    // s holds only the last piece, so it is joined to the earlier ones before the number is read
    // again. The result counts only if from_chars used up all the text.
    number.append(s.data(), s.size());
    double exact = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range (an overflow or an underflow): Boost's own reading stands.
    st.push_double(r.ec == std::errc() && r.ptr == number.data() + number.size() ? exact : d);
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

boost::json::value parseJsonText(std::string_view text) {
  boost::json::basic_parser<ExactNumbersHandler> parser{boost::json::parse_options{}};
  // A value stack must be reset before anything is pushed onto it.
  parser.handler().st.reset();
  boost::system::error_code ec;
  // false says that no more text follows, so an unfinished value such as "{" is an error rather
  // than a wait for the rest.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value: in "1 2" it leaves the 2 unread without reporting
  // an error.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) throw FormatError("invalid JSON: " + ec.message());
  return parser.handler().st.release();
}

void appendText(std::string& out, bool v) { out += v ? "true" : "false"; }
void appendText(std::string& out, std::int64_t v) { out += std::to_string(v); }
void appendText(std::string& out, double v) { out += formatDouble(v); }
void appendText(std::string& out, std::string_view v) { out += v; }

// The form for toString(), not JSON: strings and keys stand without quotes or escapes, a space
// follows each comma and colon, and NaN or infinity is written out instead of throwing.
// {"a":[1,"x"]} becomes {a: [1, x]}.
void appendText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: appendText(out, v.get_bool()); break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += formatDouble(v.get_double()); break;
    case boost::json::kind::string: out += v.get_string(); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        appendText(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += kv.key();
        out += ": ";
        appendText(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::size_t hashOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 0;
    case boost::json::kind::bool_: return hashOf(v.get_bool());
    case boost::json::kind::int64: return hashOf(v.get_int64());
    case boost::json::kind::uint64: return std::hash<std::uint64_t>{}(v.get_uint64());
    case boost::json::kind::double_: return hashOf(v.get_double());
    case boost::json::kind::string: return std::hash<std::string_view>{}(v.get_string());
    case boost::json::kind::array: {
      // Arrays and objects start from different values, so an empty array, an empty object and
      // null do not share a hash. Array elements are mixed in one after another because their
      // order counts in equality.
      std::size_t h = 7;
      for (const auto& e : v.get_array()) h = hashMix(h, hashOf(e));
      return h;
    }
    case boost::json::kind::object: {
      // Object equality ignores key order, so the hash must too.
      std::size_t h = 11;
      // Key and value are mixed into one hash first, which ties each value to its key; only the
      // finished pairs are combined without regard to order.
      for (const auto& kv : v.get_object())
        h = hashUnordered(h, hashMix(std::hash<std::string_view>{}(kv.key()), hashOf(kv.value())));
      return h;
    }
  }
  return 0;
}

}  // namespace vantorel::app
