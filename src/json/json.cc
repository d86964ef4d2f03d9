#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace json {
namespace {

using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the value through nlohmann's own DOM builder, but counts nesting so
// that deep input is refused before it can make later recursive walks (copy,
// comparison, dump) overflow the stack. The parser itself is iterative.
class LimitedSax {
 public:
  LimitedSax(Json& out, int max_depth) : dom_(out, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) {
    // nlohmann reads every non-negative whole number as unsigned; keep those
    // that fit as signed so that all ordinary integers have one type.
    if (v <= static_cast<Json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return dom_.number_integer(static_cast<Json::number_integer_t>(v));
    }
    return dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    if (!std::isfinite(v)) {
      error_ = "number " + s + " is out of range";
      return false;
    }
    return dom_.number_float(v, s);
  }
  bool string(std::string& s) { return dom_.string(s); }
  bool binary(Json::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) {
    if (++depth_ > max_depth_) return TooDeep();
    return dom_.start_object(n);
  }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) return TooDeep();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the
    // position and reason that follow are what a reader needs. Its closing
    // "; last read: '...'" quotes the input, which may be a Secret's data:
    // that stays out of the message too.
    if (!error_.empty() && error_[0] == '[') {
      auto close = error_.find("] ");
      if (close != std::string::npos) error_.erase(0, close + 2);
    }
    if (auto last = error_.find("; last read: "); last != std::string::npos) error_.erase(last);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool TooDeep() {
    error_ = "exceeded max nesting depth of " + std::to_string(max_depth_);
    return false;
  }

  Dom dom_;
  int max_depth_;
  int depth_ = 0;
  std::string error_;
};

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // Other control characters and the HTML-significant < > &.
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune == 0xFFFD && r.size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<std::size_t>(r.size);
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(r.size);
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Go's float formatting for JSON: the shortest digits that read back as the
// same double, in plain notation unless the magnitude is below 1e-6 or at
// least 1e21, with a one-digit negative exponent not padded ("1e-7").
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // No JSON form exists; parsing never produces such a value.
    out.append("null");
    return;
  }
  if (f == 0) {
    out.append(std::signbit(f) ? "-0" : "0");
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)XX".
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  double abs = std::fabs(f);
  if (negative) out.push_back('-');
  if (abs < 1e-6 || abs >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int e = exp10 < 0 ? -exp10 : exp10;
    std::string es = std::to_string(e);
    // Go pads positive exponents to two digits; negative ones lose the pad.
    if (es.size() < 2 && exp10 >= 0) out.push_back('0');
    out.append(es);
    return;
  }
  // Decimal point after digit index exp10 (digits[0] has weight 10^exp10).
  int point = exp10 + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out.append("null");
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      AppendInteger(out, v.get<Json::number_integer_t>());
      break;
    case Json::value_t::number_unsigned:
      AppendInteger(out, v.get<Json::number_unsigned_t>());
      break;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<Json::number_float_t>());
      break;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const Json::string_t&>());
      break;
    default:
      break;
  }
}

// One open container of the iterative walk.
struct Frame {
  const Json* value;
  Json::const_iterator it;
  bool first = true;
};

}  // namespace

base::Result<Json> Parse(std::string_view text, int max_depth) {
  Json out;
  LimitedSax sax(out, max_depth);
  try {
    bool ok = Json::sax_parse(text, &sax, Json::input_format_t::json, true);
    if (!ok) {
      return base::Fail("invalid JSON: " +
                        (sax.error().empty() ? std::string("parse failed") : sax.error()));
    }
  } catch (const std::exception& ex) {
    return base::Fail(std::string("invalid JSON: ") + ex.what());
  }
  return out;
}

std::string Marshal(const Json& value) {
  std::string out;
  out.reserve(256);
  // Iterative so that a deep value built in code cannot exhaust the stack.
  std::vector<Frame> stack;
  auto open = [&](const Json* v) {
    if (v->is_object()) {
      out.push_back('{');
      stack.push_back(Frame{v, v->cbegin()});
    } else if (v->is_array()) {
      out.push_back('[');
      stack.push_back(Frame{v, v->cbegin()});
    } else {
      AppendScalar(out, *v);
    }
  };
  open(&value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.value->cend()) {
      out.push_back(top.value->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    const Json* child = &*top.it;
    if (top.value->is_object()) {
      AppendString(out, top.it.key());
      out.push_back(':');
    }
    ++top.it;
    open(child);  // may invalidate `top`
  }
  return out;
}

std::string Encode(const Json& value) {
  std::string out = Marshal(value);
  out.push_back('\n');
  return out;
}

}  // namespace json
