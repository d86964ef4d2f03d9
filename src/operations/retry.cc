/*
 * Runs a write again after each conflict, blocking on the given clock between attempts.
 */
#include "operations/retry.h"

#include <random>

#include "kube/errors.h"

namespace operations {

base::Result<void> RetryOnConflict(const Backoff& backoff, base::Clock& clock,
                                   const std::function<base::Result<void>()>& fn) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  base::Duration wait = backoff.duration;
  base::Result<void> result = fn();
  // The first call was made above, so steps of 4 allows three more; zero or less still runs it
  // once.
  for (int attempt = 1; attempt < backoff.steps; ++attempt) {
    if (result || !kube::IsConflict(result.error())) return result;
    const auto extra =
        std::chrono::duration_cast<base::Duration>(wait * (backoff.jitter * unit(rng)));
    clock.Sleep(wait + extra);
    // Grows from the wait without its random extra, so jitter does not compound.
    wait = std::chrono::duration_cast<base::Duration>(wait * backoff.factor);
    result = fn();
  }
  return result;
}

}  // namespace operations
