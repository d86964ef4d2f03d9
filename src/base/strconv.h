// Number and boolean text conversions with Go's strconv semantics and error
// wording, for the places where our text must read exactly like a Go
// program's (flag values, usage listings, log lines).
#ifndef QUILLON_BASE_STRCONV_H_
#define QUILLON_BASE_STRCONV_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// strconv.FormatFloat(v, 'g', -1, 64): the shortest text that reads back as
// v, in exponent form when the exponent is < -4 or >= 6 ("1.1", "1e+06",
// "NaN", "+Inf").
std::string FormatFloat(double v);

// strconv.ParseFloat(s, 64). Errors read
// `strconv.ParseFloat: parsing "x": invalid syntax` (or "value out of range").
Result<double> ParseFloat(std::string_view s);

// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace base

#endif  // QUILLON_BASE_STRCONV_H_
