// Bounded exponential back-off for writes that lose a race: an attempt is
// repeated only when the server answered Conflict (the object changed since
// it was read).
#ifndef QUILLON_OPERATIONS_RETRY_H_
#define QUILLON_OPERATIONS_RETRY_H_

#include <functional>

#include "base/clock.h"
#include "base/error.h"

namespace operations {

struct Backoff {
  base::Duration duration;  // the first wait
  double factor;            // each wait is the previous one times this
  double jitter;            // each wait grows by a random part of up to this fraction
  int steps;                // attempts in all
};

// 4 attempts; waits of 10, 50 and 250 ms, each up to 10% longer.
inline constexpr Backoff kConflictBackoff{std::chrono::milliseconds(10), 5.0, 0.1, 4};

// Runs `fn` until it succeeds, fails with anything but a conflict, or has
// run `backoff.steps` times; returns the last result.
[[nodiscard]] base::Result<void> RetryOnConflict(const Backoff& backoff, base::Clock& clock,
                                                 const std::function<base::Result<void>()>& fn);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_RETRY_H_
