// Durations written the way Go writes them ("1m30s", "1.5h", "300ms"):
// command-line values and log text are read and shown in this form.
#ifndef QUILLON_BASE_DURATION_H_
#define QUILLON_BASE_DURATION_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// time.ParseDuration: an optional sign, then one or more decimal numbers
// (with optional fraction) each followed by a unit: ns, us (or µs, μs), ms,
// s, m, h. "0" alone needs no unit. Errors carry Go's wording, e.g.
// `time: missing unit in duration "90"`.
Result<Duration> ParseDuration(std::string_view s);

// time.Duration.String: "1h0m0s", "1m30s", "1.5s", "100ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace base

#endif  // QUILLON_BASE_DURATION_H_
