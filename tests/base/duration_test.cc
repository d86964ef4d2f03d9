/*
 * Pins how durations, floating-point numbers and booleans are read from text, and how the first
 * two are written, to the forms Go uses. A Duration counts int64 nanoseconds, so the parser and
 * the formatter are both tried at INT64_MIN and INT64_MAX. Each test runs through its own tables
 * and shares nothing with the others. Failures are compared by their full message, so the wording
 * and quoting of an error are part of what is fixed here.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/strconv.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The longest value adds up to INT64_MAX: 2562047h and 47m are 9223372020 seconds, 16 more give
// 9223372036, and the fraction .854775807 fills the last nine digits. INT64_MIN is one larger in
// magnitude, so the sign has to be known when the range is checked.
TEST(DurationTest, ParsesGoSyntax) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"1m30s", seconds(90)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"+2s", seconds(2)},
      {"300ms", milliseconds(300)},
      {"1us", nanoseconds(1000)},
      {"1\xc2\xb5s", nanoseconds(1000)},  // micro sign
      {"1\xce\xbcs", nanoseconds(1000)},  // Greek mu
      {"10ns", nanoseconds(10)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + nanoseconds(4005006)},
      {"0.000000001s", nanoseconds(1)},
      {"1.00000000000000000000001s", seconds(1)},  // extra digits lose precision only
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The digits 9223372036854775808 that pass with a minus sign fail without one. 3000000h is about
// 1.08e19 nanoseconds, above the limit of about 9.22e18. A number with no unit at the end fails
// even after a valid part, as in 1m30.
TEST(DurationTest, RejectsWithGoMessages) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"90", "time: missing unit in duration \"90\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1sec", "time: unknown unit \"sec\" in duration \"1sec\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xff", "time: unknown unit \"\\xff\" in duration \"1\\xff\""},
      {"\"\\\n", "time: invalid duration \"\\\"\\\\\\x0a\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// From one hour up the minutes and seconds are written even when zero, as in 1h0m0s; below one
// second a single smaller unit with a fraction is used. INT64_MIN has no positive int64
// counterpart, so it cannot be formatted by negating it first.
TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {milliseconds(100), "100ms"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(10), "10s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

// The exponent form is used for 1e+06 and 1e-05, while 123456 and 0.0001 stay plain.
TEST(StrconvTest, FloatsRoundTripGoStyle) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {{1.1, "1.1"},       {0, "0"},           {-0.5, "-0.5"},
                        {1e6, "1e+06"},     {123456, "123456"}, {1e-5, "1e-05"},
                        {0.0001, "0.0001"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}};
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want);
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");

  struct Parse {
    const char* in;
    double want;
  };
  // A value too small becomes 0 without an error, while 1e400 below is out of range. The
  // hexadecimal form needs its p exponent: 0x1p-2 is 1/4, and 0x1 is rejected.
  const Parse ok[] = {{"1.1", 1.1}, {"+2", 2},     {"-3e2", -300},   {".5", 0.5},
                      {"5.", 5},    {"1e-400", 0}, {"0x1p-2", 0.25}, {"-Inf", -HUGE_VAL}};
  for (const Parse& p : ok) {
    auto got = ParseFloat(p.in);
    ASSERT_TRUE(got) << p.in;
    EXPECT_EQ(*got, p.want) << p.in;
  }
  // NaN is unequal to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  const char* bad[] = {"", "abc", "1e", "1.1.1", " 1", "0x1", "1,5"};
  for (const char* b : bad) {
    auto got = ParseFloat(b);
    ASSERT_FALSE(got) << b;
    EXPECT_EQ(got.error().Message(),
              std::string("strconv.ParseFloat: parsing \"") + b + "\": invalid syntax");
  }
  EXPECT_EQ(ParseFloat("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(StrconvTest, Bools) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false);
  EXPECT_EQ(ParseBool("yes").error().Message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace base
