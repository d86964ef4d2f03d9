/*
 * Parses and prints durations in Go's notation, using unsigned 64-bit nanoseconds so that the most
 * negative value needs no special case. The parser takes number and unit pairs off the front of
 * the text, adds them up and applies the sign last. The formatter fills its buffer from the end
 * backwards, and its helpers pass along the index where the text now starts.
 */
#include "base/duration.h"

#include <cstdint>

namespace base {
namespace {

// 2^63 is the magnitude of the smallest int64_t, one more than the largest positive value, so the
// parser admits it until the sign is considered.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Go's time package quotes without strconv: every byte outside printable
// ASCII becomes \xNN.
std::string QuoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + QuoteForTime(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the nanoseconds in one unit, or 0 for an unknown unit. Microseconds may be spelled with
// either the micro sign or the Greek letter mu.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  // Errors quote the whole input, while s shrinks as it is parsed.
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));

    // Whole part; overflow here is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before multiplying keeps v * 10 + 9 within 64 bits; the check after it catches
      // the small excess that remains.
      if (v > kMaxMagnitude / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits past what fits only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Surplus digits are still consumed, so that the unit is found after them, but they change
        // neither f nor scale.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return Fail(Invalid(orig));

    // The unit runs up to the next digit or point, which is how "1h30m" splits into two pairs.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) {
      return Fail(Error("time: missing unit in duration " + QuoteForTime(orig)));
    }
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Fail(
          Error("time: unknown unit " + QuoteForTime(u) + " in duration " + QuoteForTime(orig)));
    }
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kMaxMagnitude / unit) return Fail(Invalid(orig));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so 1.8e12 ns are added to the 3.6e12 of the whole hour.
    if (f > 0) {
      // A double is exact enough here: the fraction of the largest unit
      // (an hour) is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(Invalid(orig));
  }
  // Unsigned negation lets a total of 2^63 become the smallest int64_t.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // A positive duration must stay one below 2^63.
  if (total > kMaxMagnitude - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec before `w` (".5"), without trailing
// zeros and without the point when the fraction is zero; returns the new
// start and v / 10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Set by the first non-zero digit from the right and kept from then on, so inner zeros survive:
  // 1050 with prec 3 writes ".05" and leaves v at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating n itself would overflow for the smallest value.
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign go in last byte first, because the buffer fills
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones then stay: 90 s gives "1m30s", 3600
    // s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
