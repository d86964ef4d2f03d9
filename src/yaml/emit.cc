#include "yaml/emit.h"

#include <string_view>

#include "yaml/resolve.h"

namespace yaml {
namespace {

using Json = nlohmann::json;

bool Printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// Whether `s` can be written as a plain scalar: it reads back as this
// string, and holds nothing that a plain scalar cannot.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // An indicator cannot begin a plain scalar; "-" can when no space follows
  // it ("--flag" is no list item).
  const bool dash_ok = s.size() > 1 && s[0] == '-' && s[1] != ' ';
  if (!dash_ok &&
      std::string_view("-?:,[]{}#&*!|>'\"%@`=<").find(s.front()) != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : s) {
    if (!Printable(c)) return false;
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  if (LooksLikeTimestamp(s)) return false;
  auto resolved = ResolveScalar("", s);
  return resolved && resolved->kind == Scalar::Kind::kString && resolved->s == s;
}

// Whether `s` can be written as a literal block: it spans lines, every
// character is printable or a tab, and its first line does not begin with
// a space (which would need an indentation indicator).
bool BlockSafe(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || s.front() == ' ' || s.front() == '\n') {
    return false;
  }
  for (unsigned char c : s) {
    if (!Printable(c) && c != '\n' && c != '\t') return false;
  }
  return true;
}

std::string Quoted(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A scalar's text; a block starts on the line of its key and continues at
// `indent`.
std::string ScalarText(const Json& v, int indent) {
  if (!v.is_string()) return v.dump();
  const std::string& s = v.get_ref<const std::string&>();
  if (PlainSafe(s)) return s;
  if (!BlockSafe(s)) return Quoted(s);
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  const std::string pad(indent, ' ');
  const std::string_view body(s.data(), s.size() - trailing);
  size_t start = 0;
  while (start <= body.size()) {
    const size_t end = std::min(body.find('\n', start), body.size());
    const std::string_view line = body.substr(start, end - start);
    out += "\n";
    if (!line.empty()) out += pad + std::string(line);
    start = end + 1;
  }
  for (size_t i = 1; i < trailing; ++i) out += "\n";
  return out;
}

bool Collection(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void Write(const Json& v, int indent, std::string& out);

// The value of a key or list item on the rest of its line (for a scalar or
// empty collection) or on the lines that follow.
void WriteValue(const Json& v, int indent, std::string& out, bool in_list) {
  if (!Collection(v)) {
    out += " " +
           (v.is_object()  ? std::string("{}")
            : v.is_array() ? std::string("[]")
                           : ScalarText(v, indent + 2)) +
           "\n";
    return;
  }
  out += "\n";
  // A list under a key stays at the key's indentation, as kubectl prints it.
  Write(v, v.is_array() && !in_list ? indent : indent + 2, out);
}

void Write(const Json& v, int indent, std::string& out) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      out += pad + (PlainSafe(key) ? key : Quoted(key)) + ":";
      WriteValue(value, indent, out, false);
    }
    return;
  }
  if (v.is_array()) {
    for (const Json& item : v) {
      out += pad + "-";
      if (Collection(item)) {
        // The item's first line follows the dash; the rest line up with it.
        std::string nested;
        Write(item, indent + 2, nested);
        out += " " + nested.substr(indent + 2);
      } else {
        WriteValue(item, indent, out, true);
      }
    }
    return;
  }
  out += pad + ScalarText(v, indent) + "\n";
}

}  // namespace

std::string Emit(const nlohmann::json& value) {
  std::string out;
  if (Collection(value)) {
    Write(value, 0, out);
  } else {
    out = value.is_object() ? "{}\n" : value.is_array() ? "[]\n" : ScalarText(value, 2) + "\n";
  }
  return out;
}

}  // namespace yaml
