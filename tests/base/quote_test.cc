/*
 * Compares the quoting of strings and single code points with Go's strconv, for printable text,
 * escapes, invalid UTF-8 and the variant limited to ASCII.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    // The input is a std::string because one row contains a NUL and gives its length, 5,
    // explicitly; a bare literal would end at that byte.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\r\a\b\f\v", R"("tab\tnl\n\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
  EXPECT_EQ(GoQuoteASCII("caf\xc3\xa9"), R"("caf\u00e9")");
}

TEST(QuoteTest, RunesMatchGoStrconvQuoteRune) {
  struct Case {
    // 0xD800 is a surrogate, not a character, and comes out as U+FFFD.
    char32_t in;
    bool ascii;
    std::string want;
  } cases[] = {
      {'x', false, "'x'"},          {'\'', false, R"('\'')"},
      {'"', false, "'\"'"},         {'\\', false, R"('\\')"},
      {'\n', false, R"('\n')"},     {0x7F, false, R"('\x7f')"},
      {0x85, false, R"('\u0085')"}, {0xE9, false, "'\xc3\xa9'"},
      {0xE9, true, R"('\u00e9')"},  {0x1F600, true, R"('\U0001f600')"},
      {0xD800, false, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuoteRune(c.in, c.ascii), c.want) << int(c.in);
}

}  // namespace
}  // namespace base
