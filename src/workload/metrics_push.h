// The run's metrics pushed to a Prometheus Pushgateway, as Prometheus
// advises for batch jobs: a run lives for a second and serves nothing to be
// scraped, so it hands its results to the Pushgateway at its end, and
// Prometheus scrapes them from there.
//
// Two groups, both under the job "quillon-workload" and the run's namespace
// (so that several installations share one Pushgateway):
//
//   {job, namespace}                  every run's metrics, replaced whole by
//                                     each run (HTTP PUT): a family a run
//                                     does not push (the extension counts of
//                                     a run that failed before listing them)
//                                     is gone, never a stale value
//   {job, namespace, result=success}  quillon_workload_last_success_timestamp_seconds,
//                                     replaced only by a run that succeeded,
//                                     so a failing run leaves the time of
//                                     the last success standing
//
// The metric families and their text come from prometheus-cpp's core
// library. The request is sent here, with a time limit: the push library of
// the same project (prometheus/gateway.h, 1.0 in Debian 12) sets none, so a
// Pushgateway that accepts the connection and never answers would hold the
// run until the Job's deadline kills its pod, and a push failure would turn
// into a failed run. A push failure is the caller's to log; it never changes
// the run's exit status.
//
// Thread safety: the functions keep no state; one push at a time per call.
#ifndef QUILLON_WORKLOAD_METRICS_PUSH_H_
#define QUILLON_WORKLOAD_METRICS_PUSH_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "workload/run_metrics.h"

namespace workload {

// The environment variable that gives the default of --metrics-push-url.
inline constexpr char kMetricsPushURLEnv[] = "QUILLON_METRICS_PUSH_URL";
// The Pushgateway job of every group the program pushes.
inline constexpr char kMetricsJob[] = "quillon-workload";
// How long one push may take, connection included. A run whose time budget
// is 40 s in a 50 s Job leaves room for it.
inline constexpr base::Duration kMetricsPushTimeout = std::chrono::seconds(5);

// The Pushgateway's base address from --metrics-push-url: "http://" or
// "https://", a host (a name, an IPv4 address or a bracketed IPv6 address),
// an optional port and an optional path prefix (a Pushgateway behind a
// route prefix); returned without a trailing slash. Refused: any other
// scheme, user information (the address is logged), a query or fragment,
// and characters outside those of a URL.
base::Result<std::string> ParsePushURL(std::string_view url);

// The address of a group: the base, "/metrics/job/quillon-workload", the
// namespace (base64url-encoded, as the Pushgateway reads "@base64" label
// values: any namespace text is safe in the path) when not empty, and
// "/result/success" for the last-success group.
std::string PushGroupURL(const std::string& base, const std::string& ns, bool last_success);

// The run's families in the text exposition format (every metric of the
// run but the time of the last success), and the last-success family.
std::string RunMetricsText(const RunMetrics& metrics);
std::string LastSuccessText(const RunMetrics& metrics);

// Replaces the group at `url` with `body` (HTTP PUT). Fails when no answer
// came within `timeout` or the answer is not 2xx (with the status and the
// start of the Pushgateway's message).
base::Result<void> PutMetricsGroup(const std::string& url, const std::string& body,
                                   base::Duration timeout);

// Pushes the run's group and, when the run succeeded, the last-success
// group, each within `timeout`. `push_url` as ParsePushURL takes it.
base::Result<void> PushRunMetrics(std::string_view push_url, const std::string& ns,
                                  const RunMetrics& metrics,
                                  base::Duration timeout = kMetricsPushTimeout);

}  // namespace workload

#endif  // QUILLON_WORKLOAD_METRICS_PUSH_H_
