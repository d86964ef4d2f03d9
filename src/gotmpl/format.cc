/*
 * Renders dynamically typed values as text the way Go's fmt package does, covering Print, Println
 * and Printf styles. Sprint, Sprintln and Sprintf each build a Printer that holds the caller's
 * output string by reference, so text they append directly and text the Printer writes land in the
 * same buffer and count toward the same limit. For each operand the entry point sets the Printer's
 * flags, then PrintArg deals with nil, %T and %p and hands the rest to PrintValue, which picks a
 * formatter by kind and recurses into containers. Flags must be cleared before the next operand,
 * because they persist in the Printer. Once the limit is passed the Printer stays in its over
 * state and the entry points return false, leaving the partial text in the output.
 */
#include "gotmpl/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/quote.h"

namespace gotmpl::internal {
namespace {

// Index 16 holds the letter of the "0x" prefix, so one table passed as an argument selects the
// case of both the digits and the prefix.
constexpr std::string_view kLDigits = "0123456789abcdefx";
constexpr std::string_view kUDigits = "0123456789ABCDEFX";
constexpr std::string_view kNilAngle = "<nil>";
// Widths and precisions past this are taken as malformed, as Go does.
constexpr int kMaxNum = 1000000;

bool IsNilArg(const Value& v) {
  return v.kind() == Value::Kind::kInvalid || v.kind() == Value::Kind::kNil;
}

// Steps by the size DecodeRune reports, so the loop ends only if that size is at least 1 for
// non-empty input. Widths are measured with this count, not in bytes.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(base::DecodeRune(s).size));
    ++n;
  }
  return n;
}


// Tells whether s can stand unchanged between backquotes. Control characters other than tab are
// refused, newline included, and so are DEL, the backquote itself, the byte order mark and bytes
// that do not decode as UTF-8.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, size] = base::DecodeRune(s);
    if (size > 1) {
      if (r == 0xFEFF) return false;
      s.remove_prefix(static_cast<size_t>(size));
      continue;
    }
    // U+FFFD reported with size 1 marks an undecodable byte; a real U+FFFD in the text is three
    // bytes long and was accepted above.
    if (r == 0xFFFD) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Decimal digits of a float as Go's strconv holds them: no leading or
// trailing zeros; the value is 0.d1d2... * 10^dp.
struct Digits {
  std::string d;
  // Position of the decimal point relative to the start of d. 1234.5 is d "12345" with dp 4, and
  // 0.05 is d "5" with dp -1.
  int dp = 0;
};

// Parses the output of to_chars in scientific form ("d.ddde+XX").
Digits FromScientific(std::string_view s) {
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so a '+' is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  size_t first = out.d.find_first_not_of('0');
  // Zero becomes an empty digit string with dp 0, which FmtE and FmtF both check for. For any
  // other value scientific form starts with a nonzero digit, so only trailing zeros need removing:
  // "1.2340e+03" gives d "1234" and dp 4.
  if (first == std::string::npos) return Digits{};
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  return out;
}

Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Rounds to the given number of significant digits, which must be at least 1 because to_chars
// receives one less. Trailing zeros are stripped again, so d can be shorter than requested.
Digits PrecisionDigits(double v, int significant) {
  // A double has at most 767 significant decimal digits; the rest are zeros
  // that the callers pad.
  char buf[1100];
  if (significant > 800) significant = 800;
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                         significant - 1);
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Writes d.ddde+XX with exactly prec fraction digits. It does no rounding, so d must already be
// cut to prec + 1 digits; a shorter d is filled with zeros. Digits "123" with dp 4 and prec 2 give
// 1.23e+03.
void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, so 5 is written as 05.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// Writes plain decimal form without rounding. Integer places beyond the stored digits become
// zeros: d "1" with dp 3 prints 100.
void FmtF(std::string& out, const Digits& d, int prec) {
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j maps the i-th fraction place to an index in d, and places outside d are zeros. For 0.05
      // (d "5", dp -1) the first place gives j = -1 and prints 0, the second gives j = 0 and
      // prints 5.
      int j = d.dp + i - 1;
      out += (j < 0 || j >= nd) ? '0' : d.d[static_cast<size_t>(j)];
    }
  }
}

// Go's %x of a float64 (strconv's fmtX): 0x1.8p+00.
void FormatHexFloat(std::string& out, double a, char fmt, int prec) {
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  // Subnormals share the exponent of the smallest normal numbers but have no implicit leading 1
  // bit.
  if (exp == 0) {
    ++exp;
  } else {
    mant |= uint64_t{1} << 52;
  }
  exp -= 1023;
  if (mant == 0) exp = 0;
  mant <<= 60 - 52;
  // Moves the leading 1 to bit 60 so that exactly one bit stands before the point, lowering the
  // exponent to match. Only subnormals need any steps here; zero is skipped, since it would never
  // end the loop.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Keeps prec hex digits and rounds half to even: extra holds the dropped bits scaled so that one
  // half is 1 << 59, and OR-ing in the lowest kept bit tips an exact tie upward only when that bit
  // is odd. From 15 digits on nothing is dropped, as 52 fraction bits fill 13.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding carried into a second integer bit, so renormalise. With prec 0, 1.5 rounds up to 2
    // and is written 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  std::string_view hex = fmt == 'X' ? kUDigits : kLDigits;
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Each shift by 4 pushes the digit just written off the top of the 64-bit word, so the next one
  // sits at bits 60 to 63 and mant reaches zero when no digits are left.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Go's strconv.FormatFloat(v, fmt, prec, 64) for fmt in "eEfFgG" without
// the sign; prec -1 means the shortest text that reads back the same.
void FormatFloatAbs(std::string& out, double v, char fmt, int prec) {
  double a = std::fabs(v);
  bool shortest = prec < 0;
  switch (fmt) {
    case 'x':
    case 'X':
      FormatHexFloat(out, a, fmt, prec);
      return;
    case 'b': {
      // Go's %b: decimal mantissa and binary exponent, -123456p-78.
      uint64_t bits;
      std::memcpy(&bits, &a, sizeof bits);
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
      if (exp == 0) {
        ++exp;
      } else {
        mant |= uint64_t{1} << 52;
      }
      // The mantissa is printed as an integer, so the exponent also drops by its 52 fraction bits.
      // 1.0 prints as 4503599627370496p-52.
      exp -= 1023 + 52;
      out += std::to_string(mant);
      out += 'p';
      if (exp >= 0) out += '+';
      out += std::to_string(exp);
      return;
    }
    case 'e':
    case 'E': {
      Digits d = shortest ? ShortestDigits(a) : PrecisionDigits(a, prec + 1);
      if (shortest) prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
      FmtE(out, d, prec, fmt);
      return;
    }
    case 'f':
    case 'F': {
      if (shortest) {
        Digits d = ShortestDigits(a);
        FmtF(out, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        return;
      }
      // Up to 309 integer digits, the point and the requested fraction.
      std::string buf(static_cast<size_t>(prec) + 320, '\0');
      auto r =
          std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      out.append(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
      return;
    }
    default: {  // g, G
      Digits d;
      if (shortest) {
        d = ShortestDigits(a);
        prec = static_cast<int>(d.d.size());
      } else {
        // A precision of zero counts as one significant digit, which also keeps the argument of
        // PrecisionDigits in range.
        if (prec == 0) prec = 1;
        d = PrecisionDigits(a, prec);
      }
      int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // With shortest digits the switch to exponent form is fixed at 6 rather than the digit
      // count: 100000 stays as it is, while 1000000 becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // %g shows no padding zeros, so the precision shrinks to the digits that exist.
        if (prec > nd) prec = nd;
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // When the precision reaches past the integer part, only existing digits are shown: 100
      // under %.10g has one stored digit, so the fraction length is max(1 - 3, 0) and the text is
      // 100.
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
      return;
    }
  }
}

// State of one formatting directive. plus_v and sharp_v stand for %+v and %#v and are kept apart
// from plus and sharp, so that the numbers inside a value printed with %+v do not gain signs. A
// width or precision counts as given only if its present flag is set, because 0 is a valid
// precision.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Formats operands into a string it does not own, which must outlive it. Methods that change a
// flag for an inner call put it back, since containers print all their elements under the same
// flags.
class Printer {
 public:
  explicit Printer(std::string& buf, size_t limit = SIZE_MAX) : buf_(buf), limit_(limit) {}

  Flags f;

  // Whether `n` more bytes keep the text within the limit. Once they do
  // not, the text is over: the large writes (strings, padding, hex) are
  // refused from then on, so the text stays within a few bytes of it.
  bool Fits(size_t n) {
    // The limit applies to the whole string, including text it held before the Printer was made.
    // Testing n against limit_ first keeps the unsigned subtraction from wrapping.
    if (!over_ && n <= limit_ && buf_.size() <= limit_ - n) return true;
    over_ = true;
    return false;
  }
  bool over() const { return over_; }

  void ClearFlags() { f = Flags{}; }

  // Entry for a top-level operand. Nil has to be caught first: %v and %T print it as padded <nil>,
  // and other verbs report it as a bad verb. %T goes through FmtS, so width and precision apply to
  // the type name.
  void PrintArg(const Value& arg, char32_t verb) {
    if (IsNilArg(arg)) {
      if (verb == 'T' || verb == 'v') {
        PadString(kNilAngle);
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      FmtS(TypeName(arg));
      return;
    }
    if (verb == 'p') {
      if (arg.kind() == Value::Kind::kList || arg.kind() == Value::Kind::kMap ||
          arg.kind() == Value::Kind::kFunc) {
        FmtPointer(arg);
      } else {
        BadVerb(verb, &arg);
      }
      return;
    }
    PrintValue(arg, verb, 0);
  }

  // Prints by kind and recurses into lists, maps and structs with the same verb and flags, so a
  // width applies to each element and not to the whole: [1 2] under %3d gives [  1   2]. depth is
  // 0 for an operand and grows by one per container level.
  void PrintValue(const Value& v, char32_t verb, int depth) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::kInvalid:
        if (depth == 0) {
          buf_ += "<invalid reflect.Value>";
        } else if (verb == 'v') {
          buf_ += kNilAngle;
        } else {
          BadVerb(verb, nullptr);
        }
        return;
      case K::kNil:  // a nil interface held in a container
        if (f.sharp_v) {
          buf_ += "interface {}(nil)";
        } else {
          buf_ += kNilAngle;
        }
        return;
      case K::kBool:
        if (verb == 't' || verb == 'v') {
          PadString(v.AsBool() ? "true" : "false");
        } else {
          BadVerb(verb, &v);
        }
        return;
      case K::kInt:
        // The bits pass through unsigned form; the true argument tells FmtIntegerBase to read them
        // as signed again.
        FmtInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
        return;
      case K::kUint:
        FmtInteger(v.AsUint(), false, verb, v);
        return;
      case K::kFloat:
        FmtFloatVerb(v.AsFloat(), verb, v);
        return;
      case K::kString:
        FmtString(v.AsString(), verb, v);
        return;
      case K::kComplex:
        switch (verb) {
          case 'v':
          case 'b':
          case 'g':
          case 'G':
          case 'x':
          case 'X':
          case 'f':
          case 'F':
          case 'e':
          case 'E': {
            // The two parts are formatted separately, each with its own padding, and plus is
            // forced on only for the second, as in (1+2i). The caller's plus flag is then restored
            // for any following elements.
            bool old_plus = f.plus;
            buf_ += '(';
            FmtFloatVerb(v.AsFloat(), verb, v);
            f.plus = true;  // the imaginary part always has a sign
            FmtFloatVerb(v.AsImag(), verb, v);
            buf_ += "i)";
            f.plus = old_plus;
            return;
          }
          default:
            BadVerb(verb, &v);
        }
        return;
      case K::kFunc:
        if (verb == 'v' || verb == 'p') {
          FmtPointer(v);
        } else {
          BadVerb(verb, &v);
        }
        return;
      case K::kMap: {
        if (f.sharp_v) {
          buf_ += "map[string]interface {}{";
        } else {
          buf_ += "map[";
        }
        bool first = true;
        for (const auto& [key, val] : v.AsMap()) {
          if (!first) {
            if (f.sharp_v) {
              buf_ += ", ";
            } else {
              buf_ += ' ';
            }
          }
          first = false;
          // Keys go through the same verb as values, so %d on a map reports each string key as a
          // bad verb, while %#v quotes it.
          FmtString(key, verb, Value::String(key));
          buf_ += ':';
          PrintValue(val, verb, depth + 1);
        }
        buf_ += f.sharp_v ? '}' : ']';
        return;
      }
      case K::kStruct: {
        const auto& s = v.AsStruct();
        if (f.sharp_v) buf_ += s.type_name;
        buf_ += '{';
        for (size_t i = 0; i < s.fields.size(); ++i) {
          if (i > 0) {
            if (f.sharp_v) {
              buf_ += ", ";
            } else {
              buf_ += ' ';
            }
          }
          if (f.plus_v || f.sharp_v) {
            buf_ += s.fields[i].first;
            buf_ += ':';
          }
          PrintValue(s.fields[i].second, verb, depth + 1);
        }
        buf_ += '}';
        return;
      }
      case K::kList: {
        const auto& l = v.AsList();
        if (f.sharp_v) {
          buf_ += "[]interface {}{";
          for (size_t i = 0; i < l.size(); ++i) {
            if (i > 0) buf_ += ", ";
            PrintValue(l[i], verb, depth + 1);
          }
          buf_ += '}';
          return;
        }
        buf_ += '[';
        for (size_t i = 0; i < l.size(); ++i) {
          if (i > 0) buf_ += ' ';
          PrintValue(l[i], verb, depth + 1);
        }
        buf_ += ']';
        return;
      }
    }
  }

  // Writes the in-band error text, for example %!d(string=a) for a string under %d, or %!d(<nil>)
  // for nil. The operand is printed with 'v', which every kind accepts, so this cannot call itself
  // again without end.
  void BadVerb(char32_t verb, const Value* v) {
    buf_ += "%!";
    base::AppendRune(buf_, verb);
    buf_ += '(';
    if (v != nullptr && !IsNilArg(*v)) {
      buf_ += TypeName(*v);
      buf_ += '=';
      Flags saved = f;
      // Go prints the operand with the flags of the failed verb in force.
      PrintValue(*v, 'v', 0);
      f = saved;
    } else {
      buf_ += kNilAngle;
    }
    buf_ += ')';
  }

  // Writes all of the padding or none of it. A negative n is normal and means the text already
  // fills the width.
  void WritePadding(int n) {
    if (n <= 0 || !Fits(static_cast<size_t>(n))) return;
    buf_.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  // Writes s padded to the width, counted in runes. Text and padding are checked against the limit
  // together before anything is written, so a refused operand leaves no lone padding behind.
  void Pad(std::string_view s) {
    if (!Fits(s.size())) return;
    if (!f.wid_present || f.wid == 0) {
      buf_ += s;
      return;
    }
    int width = f.wid - static_cast<int>(RuneCount(s));
    if (width > 0 && !Fits(s.size() + static_cast<size_t>(width))) return;
    if (!f.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }
  void PadString(std::string_view s) { Pad(s); }

  // For strings the precision is a maximum length in runes. The cut falls on a rune boundary, so
  // no UTF-8 sequence is split.
  std::string_view Truncate(std::string_view s) {
    if (f.prec_present) {
      int n = f.prec;
      size_t i = 0;
      while (i < s.size()) {
        if (n-- <= 0) return s.substr(0, i);
        i += static_cast<size_t>(base::DecodeRune(s.substr(i)).size);
      }
    }
    return s;
  }

  void FmtS(std::string_view s) { PadString(Truncate(s)); }

  // Truncation comes before quoting, so the precision counts runes of the source text and the
  // closing quote is kept.
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    // The quoted text is longer than the text: no need to make it.
    if (!Fits(s.size() + 2)) return;
    if (f.sharp && CanBackquote(s)) {
      std::string q = "`";
      q += s;
      q += '`';
      PadString(q);
      return;
    }
    PadString(f.plus ? base::GoQuoteASCII(s) : base::GoQuote(s));
  }

  // Writes the bytes of s in hex straight to the buffer, so it does its own padding. Here the
  // precision counts bytes, not runes. The total width is worked out first: "ab" takes 4, with the
  // space flag 5 (61 62), and with space and sharp 9 (0x61 0x62).
  void FmtSx(std::string_view s, std::string_view digits) {
    int length = static_cast<int>(s.size());
    if (f.prec_present && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      // Nothing to print means no 0x prefix either, only the requested width.
      if (f.wid_present) WritePadding(f.wid);
      return;
    }
    if (!Fits(static_cast<size_t>(std::max(width, f.wid_present ? f.wid : 0)))) return;
    if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
    if (f.sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (int i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf_ += ' ';
        if (f.sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 0xF];
    }
    if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
  }

  void FmtString(const std::string& s, char32_t verb, const Value& v) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        return;
      case 's':
        FmtS(s);
        return;
      case 'x':
        FmtSx(s, kLDigits);
        return;
      case 'X':
        FmtSx(s, kUDigits);
        return;
      case 'q':
        FmtQ(s);
        return;
      default:
        BadVerb(verb, &v);
    }
  }

  // Shared by all integer verbs except %c, %q and %U. Digits, prefix and sign are gathered in
  // reverse order, then the string is turned round and padded.
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb,
                      std::string_view digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude does
    // not fit in a signed one.
    if (negative) u = -u;
    int prec = 0;
    if (f.prec_present) {
      prec = f.prec;
      // An explicit precision of 0 with the value 0 prints no digits, just blanks to the width.
      if (prec == 0 && u == 0) {
        bool old = f.zero;
        f.zero = false;
        WritePadding(f.wid);
        f.zero = old;
        return;
      }
    } else if (f.zero && f.wid_present) {
      // Zero padding is done as a minimum digit count so the zeros fall between sign and digits:
      // -42 under %05d needs 4 digits and gives -0042. A base prefix is not counted, so 42 under
      // %#06x gives 0x00002a.
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;
    }
    std::string tmp;
    tmp.reserve(70 + static_cast<size_t>(prec));
    // Built right to left, then reversed.
    switch (base) {
      case 10:
        while (u >= 10) {
          tmp += static_cast<char>('0' + u % 10);
          u /= 10;
        }
        break;
      case 16:
        while (u >= 16) {
          tmp += digits[u & 0xF];
          u >>= 4;
        }
        break;
      case 8:
        while (u >= 8) {
          tmp += static_cast<char>('0' + (u & 7));
          u >>= 3;
        }
        break;
      case 2:
        while (u >= 2) {
          tmp += static_cast<char>('0' + (u & 1));
          u >>= 1;
        }
        break;
    }
    // The loops stop while one digit remains, so zero still prints as a single 0.
    tmp += digits[u];
    while (static_cast<int>(tmp.size()) < prec) tmp += '0';
    if (f.sharp) {
      switch (base) {
        case 2:
          // Prefixes are appended backwards because the string is reversed below.
          tmp += "b0";
          break;
        case 8:
          // Octal needs a leading 0 only if zero filling has not already supplied one.
          if (tmp.back() != '0') tmp += '0';
          break;
        case 16:
          tmp += digits[16];
          tmp += '0';
          break;
      }
    }
    if (verb == 'O') tmp += "o0";
    if (negative) {
      tmp += '-';
    } else if (f.plus) {
      tmp += '+';
    } else if (f.space) {
      tmp += ' ';
    }
    std::reverse(tmp.begin(), tmp.end());
    // Any zeros wanted are already in tmp; what Pad adds must be blanks, or they would land in
    // front of the sign or prefix. This also makes an explicit precision override the zero flag.
    bool old = f.zero;
    f.zero = false;
    Pad(tmp);
    f.zero = old;
  }

  void FmtInteger(uint64_t u, bool is_signed, char32_t verb, const Value& v) {
    switch (verb) {
      case 'v':
        // %#v shows unsigned values in hex, so 255 prints as 0xff, and signed ones in decimal.
        if (f.sharp_v && !is_signed) {
          bool old = f.sharp;
          f.sharp = true;
          FmtIntegerBase(u, 16, false, 'v', kLDigits);
          f.sharp = old;
        } else {
          FmtIntegerBase(u, 10, is_signed, verb, kLDigits);
        }
        return;
      case 'd':
        FmtIntegerBase(u, 10, is_signed, verb, kLDigits);
        return;
      case 'b':
        FmtIntegerBase(u, 2, is_signed, verb, kLDigits);
        return;
      case 'o':
      case 'O':
        FmtIntegerBase(u, 8, is_signed, verb, kLDigits);
        return;
      case 'x':
        FmtIntegerBase(u, 16, is_signed, verb, kLDigits);
        return;
      case 'X':
        FmtIntegerBase(u, 16, is_signed, verb, kUDigits);
        return;
      case 'c': {
        // A negative int arrives as a huge unsigned number, so it also falls in this case and
        // becomes U+FFFD.
        char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
        std::string s;
        base::AppendRune(s, r);
        Pad(s);
        return;
      }
      case 'q': {
        char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
        // Surrogates are not characters on their own, so they are quoted as U+FFFD.
        if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
        Pad(base::GoQuoteRune(r, f.plus));
        return;
      }
      case 'U': {
        int prec = 4;
        // Four digits are the least; a precision can only ask for more.
        if (f.prec_present && f.prec > 4) prec = f.prec;
        std::string tmp;  // right to left
        if (f.sharp && u <= 0x10FFFF && base::IsPrint(static_cast<char32_t>(u))) {
          std::string r;
          base::AppendRune(r, static_cast<char32_t>(u));
          tmp += '\'';
          // The character's bytes are added in reverse so the final reversal restores valid UTF-8,
          // as in U+263A '☺'.
          tmp.append(r.rbegin(), r.rend());
          tmp += "' ";
        }
        while (u >= 16) {
          tmp += kUDigits[u & 0xF];
          --prec;
          u >>= 4;
        }
        tmp += kUDigits[u];
        --prec;
        while (prec-- > 0) tmp += '0';
        tmp += "+U";
        std::reverse(tmp.begin(), tmp.end());
        bool old = f.zero;
        f.zero = false;
        Pad(tmp);
        f.zero = old;
        return;
      }
      default:
        BadVerb(verb, &v);
    }
  }

  // Builds the number with its sign always in num[0], so later steps can inspect or drop it by
  // position. prec is the verb's default, -1 meaning shortest, and an explicit precision replaces
  // it.
  void FmtFloat(double v, char fmt, int prec) {
    if (f.prec_present) prec = f.prec;
    std::string num;
    if (std::isnan(v)) {
      num = "+NaN";
    } else if (std::isinf(v)) {
      num = v > 0 ? "+Inf" : "-Inf";
    } else {
      num += std::signbit(v) ? '-' : '+';
      FormatFloatAbs(num, v, fmt, prec);
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Zeros in front of Inf or NaN would make no sense, so they are padded with blanks. NaN
      // drops its sign unless plus or space was given, while positive infinity keeps its plus.
      bool old = f.zero;
      f.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      Pad(num);
      f.zero = old;
      return;
    }
    if (f.sharp && fmt != 'b') {
      // A decimal point is always shown and %g keeps its trailing zeros
      // (the digits of %x's "0x" prefix count too, as in Go).
      int digits = 0;
      if (fmt == 'g' || fmt == 'G' || fmt == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool saw_point = false;
      bool saw_nonzero = false;
      // Splits off the exponent and counts the significant digits already present, so the missing
      // zeros can go before the exponent. 1.5 under %#g has used 2 of 6 digits and becomes
      // 1.50000. For %x, 'e' is a hex digit, so only 'p' starts the exponent.
      for (size_t i = 1; i < num.size(); ++i) {
        char c = num[i];
        if (c == '.') {
          saw_point = true;
          continue;
        }
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && fmt != 'x' && fmt != 'X')) {
          tail = num.substr(i);
          num.erase(i);
          break;
        }
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
      if (!saw_point) {
        // A lone 0 never counted as significant above but uses up one digit, so %#g of zero prints
        // 0.00000.
        if (num.size() == 2 && num[1] == '0') --digits;
        num += '.';
      }
      while (digits > 0) {
        num += '0';
        --digits;
      }
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      // The sign goes out before the zeros: 2.5 under %+06.1f gives +002.5, not 00+2.5.
      if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
        buf_ += num[0];
        WritePadding(f.wid - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  void FmtFloatVerb(double d, char32_t verb, const Value& v) {
    switch (verb) {
      case 'v':
        FmtFloat(d, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        FmtFloat(d, static_cast<char>(verb), -1);
        return;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
        FmtFloat(d, static_cast<char>(verb), 6);
        return;
      default:
        BadVerb(verb, &v);
    }
  }

  void FmtPointer(const Value& v) {
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&v.AsFunc())));
    Pad(tmp);
  }

 private:
  std::string& buf_;
  size_t limit_;
  bool over_ = false;
};

// Reads decimal digits from s[start, end). isnum is false when there are none, and newi is where
// reading stopped.
void ParseNum(std::string_view s, size_t start, size_t end, int& num, bool& isnum, size_t& newi) {
  num = 0;
  isnum = false;
  if (start >= end) {
    newi = end;
    return;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
    // Tested before each further digit is added, so num is at most kMaxNum when multiplied and
    // cannot overflow an int. A number that is too long moves newi to end, which makes Sprintf run
    // out of format and report a missing verb.
    if (num > kMaxNum || num < -kMaxNum) {
      num = 0;
      isnum = false;
      newi = end;
      return;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
}

// Fetches the value for a '*' width or precision. Any operand present is consumed even if it is
// not a usable integer, so later verbs keep their places; past the last operand nothing is
// consumed.
bool IntFromArg(std::span<const Value> a, size_t& arg_num, int& num) {
  num = 0;
  bool is_int = false;
  if (arg_num < a.size()) {
    const Value& v = a[arg_num];
    if (v.kind() == Value::Kind::kInt) {
      if (v.AsInt() >= INT32_MIN * 1000LL && v.AsInt() <= INT32_MAX * 1000LL) {
        // Clamping to twice the limit makes the narrowing cast harmless while still leaving an
        // excessive value above kMaxNum for the check below: 5000000 becomes 2000000 and is then
        // rejected.
        num = static_cast<int>(std::clamp<int64_t>(v.AsInt(), -2 * kMaxNum, 2 * kMaxNum));
        is_int = true;
      }
    } else if (v.kind() == Value::Kind::kUint) {
      if (v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
        num = static_cast<int>(std::min<uint64_t>(v.AsUint(), 2 * kMaxNum));
        is_int = true;
      }
    }
    ++arg_num;
    if (num > kMaxNum || num < -kMaxNum) {
      num = 0;
      is_int = false;
    }
  }
  return is_int;
}

}  // namespace

// Gives the Go spelling of each kind. Lists and maps report the general interface type whatever
// they hold; only structs carry a name of their own.
std::string TypeName(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kInvalid:
    case K::kNil:
      return "<nil>";
    case K::kBool:
      return "bool";
    case K::kInt:
      return "int";
    case K::kUint:
      return "uint";
    case K::kFloat:
      return "float64";
    case K::kString:
      return "string";
    case K::kList:
      return "[]interface {}";
    case K::kMap:
      return "map[string]interface {}";
    case K::kStruct:
      return v.AsStruct().type_name;
    case K::kFunc:
      return "func(...interface {}) (interface {}, error)";
    case K::kComplex:
      return "complex128";
  }
  return "";
}

// Strings and ints skip the Printer, since with no flags set %v would give the same text. The
// other kinds run without a practical limit.
void PrintV(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      out += v.AsString();
      return;
    case Value::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    default: {
      Printer p(out);
      p.PrintArg(v, 'v');
    }
  }
}

bool Sprint(std::string& out, std::span<const Value> args, size_t limit) {
  Printer p(out, limit);
  bool prev_string = false;
  for (size_t i = 0; i < args.size() && !p.over(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::kString;
    // A space goes between two operands only when neither is a string: "a", 1, 2 prints as a1 2.
    if (i > 0 && !is_string && !prev_string) out += ' ';
    p.ClearFlags();
    p.PrintArg(args[i], 'v');
    prev_string = is_string;
  }
  return !p.over();
}

bool Sprintln(std::string& out, std::span<const Value> args, size_t limit) {
  Printer p(out, limit);
  for (size_t i = 0; i < args.size() && !p.over(); ++i) {
    if (i > 0) out += ' ';
    p.ClearFlags();
    p.PrintArg(args[i], 'v');
  }
  // The newline counts toward the limit too, and Fits also fails here if an operand had already
  // gone over it.
  if (!p.Fits(1)) return false;
  out += '\n';
  return true;
}

// Walks the format once, copying literal text and handling each directive in the order flags,
// index, width, precision, index, verb. Mistakes in the format are written into the output as
// %!... markers; false is returned only for passing the limit.
bool Sprintf(std::string& out, std::string_view format, std::span<const Value> a, size_t limit) {
  Printer p(out, limit);
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;

  // An explicit argument index "[n]".
  auto arg_number = [&](size_t i) -> size_t {
    // Returns the position after the index, or i itself if there is none. A valid index is 1-based
    // and moves arg_num, so later verbs continue from there. A malformed or out-of-range one
    // leaves arg_num alone and clears good_arg_num for this directive.
    if (i >= end || format[i] != '[') {
      after_index = false;
      return i;
    }
    reordered = true;
    // There must be at least 3 bytes: [n].
    size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (end - i >= 3) {
      for (size_t j = i + 1; j < end; ++j) {
        if (format[j] == ']') {
          int num;
          bool isnum;
          size_t newi;
          ParseNum(format, i + 1, j, num, isnum, newi);
          // Everything between the brackets has to be digits, so [1x] and [] are both refused but
          // skipped as a whole.
          if (!isnum || newi != j) {
            wid = j - i + 1;
            ok = false;
          } else {
            index = num - 1;
            wid = j - i + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < a.size()) {
      arg_num = static_cast<size_t>(index);
      after_index = true;
      return i + wid;
    }
    good_arg_num = false;
    after_index = ok;
    return i + wid;
  };

  for (size_t i = 0; i < end;) {
    if (p.over()) return false;
    good_arg_num = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) {
      if (!p.Fits(i - lasti)) return false;
      out.append(format.substr(lasti, i - lasti));
    }
    if (i >= end) break;
    ++i;  // the '%'
    p.ClearFlags();
    bool simple_done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        // Minus wins over zero in either order: here a 0 after '-' is ignored, and the branch for
        // '-' clears an earlier one.
        p.f.zero = !p.f.minus;
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
        p.f.zero = false;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        // Short path for the common directive with no index, width or precision. Other verbs, and
        // a verb with no operand left, fall through to the full parsing below.
        if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
          if (c == 'v') {
            // For %v, '#' and '+' select the Go-syntax and field-name forms, so they are moved to
            // their own flags and no longer affect the numbers inside the value.
            p.f.sharp_v = p.f.sharp;
            p.f.sharp = false;
            p.f.plus_v = p.f.plus;
            p.f.plus = false;
          }
          p.PrintArg(a[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    after_index = false;
    i = arg_number(i);

    // The width's operand may have its own index: %[2]*[1]d with 12 and 5 takes width 5 from the
    // second operand, then prints the first as "   12".
    if (i < end && format[i] == '*') {
      ++i;
      p.f.wid_present = IntFromArg(a, arg_num, p.f.wid);
      if (!p.f.wid_present) out += "%!(BADWIDTH)";
      // A negative width from an operand means left-justify in its absolute value, as if '-' had
      // been written.
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      after_index = false;
    } else {
      size_t newi;
      ParseNum(format, i, end, p.f.wid, p.f.wid_present, newi);
      i = newi;
      // An index must stand directly before '*' or the verb, so %[1]5d is reported as a bad index.
      if (after_index && p.f.wid_present) good_arg_num = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      after_index = false;
      i = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        p.f.prec_present = IntFromArg(a, arg_num, p.f.prec);
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.prec_present = false;
        }
        if (!p.f.prec_present) out += "%!(BADPREC)";
        after_index = false;
      } else {
        size_t newi;
        ParseNum(format, i, end, p.f.prec, p.f.prec_present, newi);
        i = newi;
        // A point without digits means precision 0, not an absent one.
        if (!p.f.prec_present) {
          p.f.prec = 0;
          p.f.prec_present = true;
        }
      }
    }

    // An index read earlier and not used up by '*' already belongs to the verb, so a second one is
    // not looked for.
    if (!after_index) i = arg_number(i);

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, size] = base::DecodeRune(format.substr(i));
    if (static_cast<unsigned char>(format[i]) < 0x80) {
      verb = static_cast<unsigned char>(format[i]);
      size = 1;
    }
    i += static_cast<size_t>(size);

    // %% uses no operand, so it is handled before the index and operand checks.
    if (verb == '%') {
      out += '%';
    } else if (!good_arg_num) {
      out += "%!";
      base::AppendRune(out, verb);
      out += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      out += "%!";
      base::AppendRune(out, verb);
      out += "(MISSING)";
    } else {
      if (verb == 'v') {
        p.f.sharp_v = p.f.sharp;
        p.f.sharp = false;
        p.f.plus_v = p.f.plus;
        p.f.plus = false;
      }
      p.PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Leftover operands are reported with type and value, so "x" with the operand 1 gives x%!(EXTRA
  // int=1). Once any index was used, arg_num no longer shows which operands were visited, so the
  // report is skipped.
  if (!reordered && arg_num < a.size()) {
    p.ClearFlags();
    out += "%!(EXTRA ";
    for (size_t i = arg_num; i < a.size(); ++i) {
      if (i > arg_num) out += ", ";
      if (IsNilArg(a[i])) {
        out += kNilAngle;
      } else {
        out += TypeName(a[i]);
        out += '=';
        p.PrintArg(a[i], 'v');
      }
    }
    out += ')';
  }
  return !p.over();
}

}  // namespace gotmpl::internal
