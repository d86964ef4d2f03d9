// Go-style quoting of text, as Go's strconv.Quote writes it (the %q verb):
// double quotes, backslash escapes for quotes, backslashes and control
// characters, \xNN for bytes that are not UTF-8, \u/\U for runes that are
// not printable; printable non-ASCII runes stay as they are.
#ifndef QUILLON_BASE_QUOTE_H_
#define QUILLON_BASE_QUOTE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string GoQuote(std::string_view s);
// The same with every non-ASCII rune escaped (Go's QuoteToASCII, %+q).
std::string GoQuoteASCII(std::string_view s);

// One rune in single quotes, as Go's strconv.QuoteRune writes it (with
// `ascii_only`, as QuoteRuneToASCII). Invalid runes are shown as U+FFFD.
std::string GoQuoteRune(char32_t r, bool ascii_only = false);

// Decodes one UTF-8 rune at the start of `s`. Returns the rune and its length
// in bytes; an invalid or truncated sequence gives U+FFFD and length 1.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and runes past
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// Whether Go's unicode.IsPrint would call the rune printable (close
// approximation: the control, format, separator, surrogate and unassigned
// ranges that matter in practice are excluded).
bool IsPrint(char32_t r);

}  // namespace base

#endif  // QUILLON_BASE_QUOTE_H_
