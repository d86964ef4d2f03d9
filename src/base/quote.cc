/*
 * Turns text and single runes into Go quoted literals, and holds the UTF-8 decoder and encoder
 * this needs. Quote walks the input with DecodeRune, writes bytes that do not decode as \xNN
 * itself, and hands decoded runes to AppendQuotedRune, which uses IsPrint to choose between the
 * plain rune and an escape. The functions share no state; output is appended to a string the
 * caller owns.
 */
#include "base/quote.h"

namespace base {

// Size 0 is returned for empty input alone; a failure consumes one byte, so a loop that strips
// `size` bytes always advances. For E2 82 AC, r goes 0x2, 0x82, 0x20AC and the size is 3.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong two-byte forms, so the range begins at C2; lead bytes past
  // F4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {0xFFFD, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Well-formed bytes can still spell an invalid rune: E0 80 80 gives 0, below min 0x800; ED A0 80
  // gives the surrogate U+D800; F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  // Format characters and separators that Go does not print.
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || r == 0x061C ||
      (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F ||
      r == 0x180E || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x2000 ||
      (r >= 0x2000 && r <= 0x200A) || r == 0x205F || r == 0x3000 ||
      r == 0x1680 || r == 0x00A0) {
    return false;
  }
  // Private use areas and noncharacters.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask ignores bit 0 and the plane, so it matches the last two code points of each plane,
  // such as U+FFFE and U+1FFFF; U+FFFD is not caught.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  // Tags and variation selectors supplement are format/unassigned.
  if (r >= 0xE0000) return false;
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends one rune as it stands inside a Go quoted literal delimited by
// `quote` (a double or a single quote).
void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Just the delimiter in use is escaped: a single quote stays bare in a double-quoted literal,
  // and the reverse.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (r < 0x80 && IsPrint(r)) {
    out += static_cast<char>(r);
  } else if (!ascii_only && IsPrint(r)) {
    AppendRune(out, r);
  } else {
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
    }
  }
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const auto b = static_cast<unsigned char>(s[0]);
    // A real U+FFFD in the input decodes with size 3 and so goes on to AppendQuotedRune.
    if (d.rune == 0xFFFD && d.size == 1 && b >= 0x80) {
      // A byte that is not UTF-8 is shown as itself, not as U+FFFD.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.size);
    AppendQuotedRune(out, d.rune, '"', ascii_only);
  }
  out += '"';
  return out;
}

}  // namespace

std::string GoQuote(std::string_view s) { return Quote(s, false); }
std::string GoQuoteASCII(std::string_view s) { return Quote(s, true); }

std::string GoQuoteRune(char32_t r, bool ascii_only) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendQuotedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

}  // namespace base
