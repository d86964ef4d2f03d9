/*
 * Converts doubles to and from text on top of to_chars, from_chars and strtod, adding the checks
 * and layout rules in which Go differs, and reads booleans from a fixed word list. Parse failures
 * are built by SyntaxError, which quotes the complete input, sign included.
 */
#include "base/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/quote.h"

namespace base {
namespace {

Error SyntaxError(std::string_view fn, std::string_view s, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + GoQuote(s) + ": " + std::string(what));
}

// Folds ASCII letters alone, which is enough for the fixed words it is compared with.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  // The exponent of the shortest scientific text selects the layout: 100000 gives 1e+05, so it is
  // printed fixed, while 1000000 gives 1e+06 and stays so. `s` points into buf and must not be
  // used once the second to_chars overwrites it.
  const size_t e = s.find('e');
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // Compared with `s`, not `body`, so a signed "+nan" falls through to the syntax error.
  if (EqualFold(s, "nan")) return std::nan("");
  if (body.empty()) return Fail(SyntaxError("ParseFloat", s, "invalid syntax"));

  std::string text;
  std::chars_format format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // Hexadecimal mantissa: Go insists on a binary exponent and accepts
    // underscores between digits.
    format = std::chars_format::hex;
    for (char c : body.substr(2)) {
      if (c != '_') text += c;
    }
    if (text.find_first_of("pP") == std::string::npos) {
      return Fail(SyntaxError("ParseFloat", s, "invalid syntax"));
    }
  } else {
    const char c0 = body[0];
    // from_chars would itself accept a minus sign or the words inf and nan; asking for a digit or
    // dot first rejects input such as "--1".
    if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) {
      return Fail(SyntaxError("ParseFloat", s, "invalid syntax"));
    }
    text = std::string(body);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  if (ptr != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(SyntaxError("ParseFloat", s, "invalid syntax"));
  }
  // from_chars reports overflow and underflow alike and leaves `value` unmodified, so strtod reads
  // the text again: 1e400 gives infinity and fails, 1e-400 gives 0. Hex text gets back the prefix
  // that from_chars does not take.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero without complaint in Go; only overflow fails.
    std::string c_text = (format == std::chars_format::hex ? "0x" : "") + text;
    errno = 0;
    value = std::strtod(c_text.c_str(), nullptr);
    if (std::isinf(value)) {
      return Fail(SyntaxError("ParseFloat", s, "value out of range"));
    }
  }
  return neg ? -value : value;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(SyntaxError("ParseBool", s, "invalid syntax"));
}

}  // namespace base
