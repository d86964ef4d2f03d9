/*
 * Gives the text of a YAML scalar its type under YAML 1.1 rules, following Go's number parsing,
 * and renders the typed result as JSON, as an object key or in Go syntax. ResolveScalar looks at
 * the first character to choose which tests to run, then tries the fixed words, timestamps,
 * integers and floats, in that order; text that matches none is a string. An explicit tag is
 * checked against the type found. The other public functions on a Scalar take that result, and
 * nothing is remembered between calls.
 */
#include "yaml/resolve.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/quote.h"

namespace yaml {
namespace {

const std::string kStrTag = std::string(kTagPrefix) + "str";
const std::string kBoolTag = std::string(kTagPrefix) + "bool";
const std::string kIntTag = std::string(kTagPrefix) + "int";
const std::string kFloatTag = std::string(kTagPrefix) + "float";
const std::string kNullTag = std::string(kTagPrefix) + "null";
const std::string kTimestampTag = std::string(kTagPrefix) + "timestamp";
const std::string kBinaryTag = std::string(kTagPrefix) + "binary";
const std::string kMergeTag = std::string(kTagPrefix) + "merge";

// Shortens a standard tag to its "!!" form for error messages; other tags stay as they are.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

// Any other tag, `!!binary` or a custom one for example, turns resolution off, and the text is
// kept as a string.
bool Resolvable(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kNullTag || tag == kTimestampTag;
}

Scalar Str(std::string_view in) {
  Scalar s;
  s.kind = Scalar::Kind::kString;
  s.s = std::string(in);
  return s;
}
Scalar Bool(bool b) {
  Scalar s;
  s.kind = Scalar::Kind::kBool;
  s.b = b;
  return s;
}
Scalar Float(double d) {
  Scalar s;
  s.kind = Scalar::Kind::kFloat;
  s.d = d;
  return s;
}
Scalar Int(int64_t i) {
  Scalar s;
  s.kind = Scalar::Kind::kInt;
  s.i = i;
  return s;
}
Scalar Uint(uint64_t u) {
  Scalar s;
  s.kind = Scalar::Kind::kUint;
  s.u = u;
  return s;
}

// The fixed words of YAML 1.1: booleans, nulls, infinities, NaN and the merge
// key. Returns the tag, or an empty view when `in` is not one of them.
std::string_view LookupWord(std::string_view in, Scalar& out) {
  // Also saves long texts the comparisons below.
  if (in.size() > 5) return {};  // the longest words ("false", "-.inf") have five
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  // The empty text counts as null, which is what makes a key without a value null.
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  for (auto w : kTrue) {
    // The comma operator fills `out` first and then returns the tag.
    if (in == w) return out = Bool(true), kBoolTag;
  }
  for (auto w : kFalse) {
    if (in == w) return out = Bool(false), kBoolTag;
  }
  for (auto w : kNull) {
    if (in == w) return out = Scalar{}, kNullTag;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    return out = Float(std::numeric_limits<double>::quiet_NaN()), kFloatTag;
  }
  for (std::string_view w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (in == w) return out = Float(std::numeric_limits<double>::infinity()), kFloatTag;
  }
  for (std::string_view w : {"-.inf", "-.Inf", "-.INF"}) {
    if (in == w) return out = Float(-std::numeric_limits<double>::infinity()), kFloatTag;
  }
  if (in == "<<") return out = Str(in), kMergeTag;
  return {};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseUint(s, base, 64) without underscores; base 0 takes the
// 0x, 0o, 0b and leading-0 prefixes. Sets `range_error` on overflow.
bool ParseUint(std::string_view s, int base, uint64_t& out, bool& range_error) {
  range_error = false;
  if (s.empty()) return false;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // The size check asks for at least one digit after the prefix. A bare `0x` therefore falls
      // to the octal case, where "x" is no digit.
      if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16, s.remove_prefix(2);
      } else {
        // `010` gives 8 and `08` fails, as 8 is no octal digit. A lone `0` leaves no digits, so
        // the loop does not run and the result is 0.
        base = 8, s.remove_prefix(1);
      }
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (range_error) continue;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10,
    // 18446744073709551615 still passes and 18446744073709551616 does not.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      range_error = true;
      continue;
    }
    n = n * base + d;
  }
  if (range_error) return false;
  out = n;
  return true;
}

// Go's strconv.ParseInt(s, base, 64): an optional sign, then ParseUint.
bool ParseInt(std::string_view s, int base, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  bool range_error;
  if (!ParseUint(s, base, u, range_error)) return false;
  // 2^63, the size of the lowest int64, is allowed only with a minus sign.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && u >= kCutoff) return false;
  if (neg && u > kCutoff) return false;
  // Negates while still unsigned, where wrapping is defined; negating 2^63 as an int64 would
  // overflow.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  // Consumes a run of digits and returns its length, so that callers can insist on at least one.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    // Digits are required before the point but optional after it: `5.` and `.5` pass, `.` alone
    // does not.
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: `1.2.3` stops at its second point and is no float.
  return i == s.size();
}

// strconv.ParseFloat for texts that passed YamlStyleFloat: fails on overflow
// (an out-of-range value is an error in Go, not an infinity).
bool ParseFloat(std::string_view s, double& out) {
  // strtod needs a terminating null, which a string_view does not promise.
  std::string buf(s);
  char* end = nullptr;
  double d = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return false;
  // `1e400` is refused here, and ResolveScalar then keeps it as a string.
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

// Reads at most `max` digits and moves `i` past them, even when there are fewer than `min` and it
// fails. The callers ask for nine at most, which fits in an int.
bool ParseDigits(std::string_view s, size_t& i, size_t min, size_t max, int& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && IsDigit(s[i]) && i - start < max) out = out * 10 + (s[i++] - '0');
  return i - start >= min;
}

}  // namespace

bool LooksLikeTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  // Exactly four digits: with a fifth, the next character is not the "-" that must follow.
  if (!ParseDigits(s, i, 4, 4, year) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ParseDigits(s, i, 1, 2, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ParseDigits(s, i, 1, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  // February has 29 here; the next lines turn that day down outside leap years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour, minute, second, unused;
  // The index moves past the colon in the same expression that tests it.
  if (!ParseDigits(s, i, 1, 2, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!ParseDigits(s, i, 1, 2, minute) || i >= s.size() || s[i++] != ':') return false;
  if (!ParseDigits(s, i, 1, 2, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The fraction needs one to nine digits, and its value does not matter.
    if (!ParseDigits(s, i, 1, 9, unused)) return false;
  }
  // A blank as separator allows no zone, while "T" or "t" demands one: `2001-01-01 10:00:00`
  // passes, `2001-01-01T10:00:00` does not.
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  int zh, zm;
  if (!ParseDigits(s, i, 2, 2, zh) || i >= s.size() || s[i++] != ':') return false;
  if (!ParseDigits(s, i, 2, 2, zm)) return false;
  return i == s.size() && zh < 24 && zm < 60;
}

base::Result<Scalar> ResolveScalar(std::string_view tag, std::string_view in) {
  // Succeeds with the raw text, so an unknown tag is no error here.
  if (!Resolvable(tag)) return Str(in);

  Scalar out;
  std::string_view rtag;
  // Empty text keeps this value, which is not 0, so the word lookup still runs and finds null.
  char hint = 'N';
  if (!in.empty()) {
    char c = in[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (IsDigit(c)) {
      hint = 'D';
    } else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) {
      // The letters that begin a fixed word. This only permits the lookup: `nginx` starts with
      // "n", matches no word and ends as a string.
      hint = 'M';
    } else if (c == '.') {
      hint = '.';
    } else {
      // No word or number starts like this, so all the tests are skipped.
      hint = 0;
    }
  }
  if (hint != 0 && tag != kStrTag) {
    rtag = LookupWord(in, out);
    if (rtag.empty() && hint == '.') {
      // A float such as ".5" or ".5e3".
      if (YamlStyleFloat(in) && ParseFloat(in, out.d))
        rtag = kFloatTag, out.kind = Scalar::Kind::kFloat;
    } else if (rtag.empty() && (hint == 'D' || hint == 'S')) {
      std::string plain;
      plain.reserve(in.size());
      for (char c : in) {
        // Underscores may group digits: `1_000` is read as 1000. The timestamp test below uses the
        // original text.
        if (c != '_') plain += c;
      }
      int64_t i;
      uint64_t u;
      bool range_error;
      double d;
      if ((tag.empty() || tag == kTimestampTag) && LooksLikeTimestamp(in)) {
        // A date keeps its text and differs from a string only in its tag.
        rtag = kTimestampTag, out = Str(in);
      } else if (ParseInt(plain, 0, i)) {
        rtag = kIntTag, out = Int(i);
      } else if (ParseUint(plain, 0, u, range_error)) {
        // Reached by whole numbers from 2^63 up to 2^64 - 1, which int64 cannot hold.
        rtag = kIntTag, out = Uint(u);
      } else if (YamlStyleFloat(plain) && ParseFloat(plain, d)) {
        // Besides real fractions this takes whole numbers too large for 64 bits, and digits that
        // failed as octal: `08` becomes 8.0.
        rtag = kFloatTag, out = Float(d);
      } else if (plain.starts_with("-0b") && ParseInt("-" + plain.substr(3), 2, i)) {
        rtag = kIntTag, out = Int(i);
      }
    }
  }
  if (rtag.empty()) rtag = kStrTag, out = Str(in);

  // Without a tag the type found stands. `!!str` accepts any text and keeps it unchanged, so
  // `!!str 12` is "12".
  if (tag.empty() || tag == rtag || tag == kStrTag) {
    if (tag == kStrTag) out = Str(in);
    return out;
  }
  // An integer may stand for a float, so `!!float 3` gives 3.0. A mismatch such as `!!int abc`
  // goes on to the error.
  if (tag == kFloatTag && rtag == kIntTag && out.kind == Scalar::Kind::kInt) {
    return Float(static_cast<double>(out.i));
  }
  // The value itself is not quoted: manifests hold Secrets, and this text
  // reaches logs, events and conditions.
  return base::Fail("cannot decode " + ShortTag(rtag) + " as a " + ShortTag(tag));
}

base::Result<nlohmann::json> ScalarToJson(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::kNull:
      return nullptr;
    case Scalar::Kind::kBool:
      return s.b;
    case Scalar::Kind::kInt:
      return s.i;
    case Scalar::Kind::kUint:
      return s.u;
    case Scalar::Kind::kString:
      return s.s;
    case Scalar::Kind::kFloat:
      break;
  }
  double d = s.d;
  // JSON has no notation for NaN or the infinities, so they are errors rather than null.
  if (std::isnan(d)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return base::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Negative zero also becomes the integer 0.
  if (d == 0) return int64_t{0};
  // Go's encoder writes whole values below 1e21 as plain digits: its
  // shortest round-trip digits padded with zeros. Those read back as
  // integers when they fit.
  if (std::fabs(d) >= 1e21 || d != std::trunc(d)) return d;
  // For 1500.0 the text is "1.5e+03": the digits are "15" and the exponent is 3, so 3 + 1 - 2 = 2
  // zeros are added, giving "1500" and the integer 1500.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string text;
  for (char c : sci.substr(0, e)) {
    if (c != '.') text += c;
  }
  // A minus sign is in `text` but is no digit, and counting it would add one zero too few.
  size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
  if (exp + 1 > static_cast<int>(digits)) text.append(exp + 1 - digits, '0');
  int64_t i;
  // Tries int64, then uint64: 1e18 fits the first, 1e19 only the second, and 1e20 neither, so it
  // stays a double.
  if (std::from_chars(text.data(), text.data() + text.size(), i).ec == std::errc()) return i;
  uint64_t u;
  if (std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) return u;
  return d;
}

namespace {

// strconv.FormatFloat(v, 'g', -1, 32).
std::string FormatFloat32(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Rounding to 32 bits comes first, so distinct doubles can give the same text: 16777217.0
  // becomes 16777216 and prints as "1.6777216e+07".
  float f = static_cast<float>(v);
  // A finite double can exceed the float range, as 1e39 does, so infinity is tested again.
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Very small and large values use an exponent of at least two digits: 1000000.0 gives "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  // For 0.00012 the exponent is -4, so three zeros go between the point and "12".
  if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
  int int_digits = exp + 1;
  // For 1500 the digits "15" are padded to the four places before the point.
  if (static_cast<int>(digits.size()) <= int_digits) {
    return out + digits + std::string(int_digits - digits.size(), '0');
  }
  // For 12.5 the exponent is 1, so the point goes after two digits of "125".
  return out + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

}  // namespace

// JSON keys are text, so typed keys are spelled out in a normal form: `yes` and `true` both give
// "true", and `0x10` gives "16". Keys written differently can therefore become the same key.
base::Result<std::string> ScalarToKey(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::kString:
      return s.s;
    case Scalar::Kind::kBool:
      return std::string(s.b ? "true" : "false");
    case Scalar::Kind::kInt:
      return std::to_string(s.i);
    case Scalar::Kind::kFloat: {
      std::string k = FormatFloat32(s.d);
      // Replaces Go's names for the special floats with the YAML ones.
      if (k == "+Inf") return std::string(".inf");
      if (k == "-Inf") return std::string("-.inf");
      if (k == "NaN") return std::string(".nan");
      return k;
    }
    case Scalar::Kind::kUint:
      // The key appears in hexadecimal: 9223372036854775808 is shown as 0x8000000000000000.
      return base::Fail("Unsupported map key of type: uint64, key: " + GoSyntax(s));
    case Scalar::Kind::kNull:
      break;
  }
  // "%!s(<nil>)" is what Go's fmt prints for a nil given to %s.
  return base::Fail("Unsupported map key of type: %!s(<nil>), key: <nil>");
}

std::string GoSyntax(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::kNull:
      return "interface {}(nil)";
    case Scalar::Kind::kBool:
      return s.b ? "true" : "false";
    case Scalar::Kind::kInt:
      return std::to_string(s.i);
    case Scalar::Kind::kUint: {
      char buf[32];
      // Go's %#v writes unsigned integers in hexadecimal, unlike signed ones.
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(s.u));
      return buf;
    }
    case Scalar::Kind::kFloat: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, s.d);
      return std::string(buf, r.ptr);
    }
    case Scalar::Kind::kString:
      return base::GoQuote(s.s);
  }
  return {};
}

// Recurses into members and elements, so its stack use grows with the nesting of `v`.
std::string GoSyntax(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::string out = "map[interface {}]interface {}{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        // The separator goes before each member but the first, so an empty object prints as just
        // the type and "{}".
        if (!first) out += ", ";
        first = false;
        out += base::GoQuote(k) + ":" + GoSyntax(e);
      }
      return out + "}";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[]interface {}{";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += GoSyntax(e);
      }
      return out + "}";
    }
    case nlohmann::json::value_t::string:
      return base::GoQuote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::null:
      return "interface {}(nil)";
    default:
      return v.dump();
  }
}

}  // namespace yaml
