#include "common/text/printf.h"

namespace vantorel::text::detail {

namespace {

bool isFlag(char c) { return c == '-' || c == '+' || c == '#' || c == '0' || c == ' '; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendLiteral(std::string& out, char c) {
  if (c == '{' || c == '}') out += c;  // doubled: fmt's escape for braces
  out += c;
}

// Turns the printf format into fmt's replacement fields. With typed set, each verb's flags,
// width, precision and conversion become a format spec; otherwise every value takes its default
// form (used when a typed spec does not fit its value).
std::string translate(std::string_view f, size_t nargs, bool typed) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t arg = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    size_t run = f.find_first_of("%{}", i);
    if (run == std::string_view::npos) run = f.size();
    if (run > i) {
      out.append(f.substr(i, run - i));
      i = run - 1;
      continue;
    }
    char c = f[i];
    if (c != '%') {
      appendLiteral(out, c);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string flags;
    while (j < f.size() && isFlag(f[j])) flags += f[j++];
    std::string width;
    while (j < f.size() && isDigit(f[j])) width += f[j++];
    std::string prec;
    bool hasPrec = false;
    if (j < f.size() && f[j] == '.') {
      hasPrec = true;
      ++j;
      while (j < f.size() && isDigit(f[j])) prec += f[j++];
      if (prec.empty()) prec.push_back('0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (arg >= nargs) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += '{';
    out += std::to_string(arg++);
    if (!typed) {
      out += '}';
      continue;
    }
    const bool left = flags.find('-') != std::string::npos;
    std::string spec;
    if (!width.empty()) spec += left ? '<' : '>';
    if (flags.find('+') != std::string::npos) {
      spec += '+';
    } else if (flags.find(' ') != std::string::npos) {
      spec += ' ';
    }
    if (flags.find('#') != std::string::npos) spec += '#';
    if (!left && !width.empty() && flags.find('0') != std::string::npos) {
      spec.erase(0, 1);  // zero padding goes with the sign-aware default alignment
      spec += '0';
    }
    spec += width;
    if (hasPrec) spec += "." + prec;
    switch (verb) {
      case 'd': spec += 'd'; break;
      case 'x':
      case 'X':
      case 'o':
      case 'b':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'c': spec += verb; break;
      case 'q': spec += '?'; break;
      default: break;  // v, s, w, t, p and the rest: the value's default form
    }
    if (!spec.empty()) out += ':' + spec;
    out += '}';
  }
  if (arg < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < nargs; ++k) {
      if (k > arg) out += ", ";
      out += '{' + std::to_string(k) + '}';
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string VSprintf(std::string_view format, size_t nargs, fmt::format_args args) {
  try {
    return fmt::vformat(translate(format, nargs, true), args);
  } catch (const fmt::format_error&) {
  }
  try {
    return fmt::vformat(translate(format, nargs, false), args);
  } catch (const fmt::format_error& e) {
    return std::string(format) + " %!(BADFORMAT " + e.what() + ")";
  }
}

}  // namespace vantorel::text::detail
