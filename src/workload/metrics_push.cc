/*
 * Renders one run's figures as Prometheus text and sends them to a Pushgateway with HTTP PUT.
 * PushRunMetrics checks the address, fills a fresh registry through Text, and puts the result
 * under a URL built from the job and the namespace. A successful run then makes a second PUT, to a
 * group of its own that holds the time of the last success. The groups are separate because a PUT
 * replaces every metric of its group: in a shared one, the next failed run would erase that time.
 */
#include "workload/metrics_push.h"

#include <curl/curl.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <memory>

#include "base/base64.h"

namespace workload {
namespace {

using prometheus::BuildGauge;
using prometheus::Registry;

// Keeps the fraction: a duration of 1500 ms gives 1.5.
double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

double UnixSeconds(base::Time t) { return Seconds(t.time_since_epoch()); }

// A family of one gauge per label value.
void GaugeByLabel(Registry& r, const char* name, const char* help, const char* label,
                  const std::map<std::string, int64_t>& values) {
  auto& family = BuildGauge().Name(name).Help(help).Register(r);
  for (const auto& [value, n] : values) {
    family.Add({{label, value}}).Set(static_cast<double>(n));
  }
}

void Gauge(Registry& r, const char* name, const char* help, double value) {
  BuildGauge().Name(name).Help(help).Register(r).Add({}).Set(value);
}

void AddRunFamilies(Registry& r, const RunMetrics& m) {
  Gauge(r, "quillon_workload_run_success", "1 when the last run succeeded (exit status 0), else 0.",
        m.succeeded ? 1 : 0);
  Gauge(r, "quillon_workload_run_duration_seconds", "How long the last run took.",
        Seconds(m.duration));
  Gauge(r, "quillon_workload_run_finished_timestamp_seconds",
        "When the last run ended, in seconds since the Unix epoch.", UnixSeconds(m.finished));
  auto& stages = BuildGauge()
                     .Name("quillon_workload_stage_duration_seconds")
                     .Help("How long each stage of the last run took (stages it reached only).")
                     .Register(r);
  for (const auto& [stage, took] : m.stages) stages.Add({{"stage", stage}}).Set(Seconds(took));
  auto& objects = BuildGauge()
                      .Name("quillon_workload_objects")
                      .Help(
                          "Objects of extensions the last run applied (created or patched), "
                          "pruned (deleted as their version dropped them) or kept because the "
                          "server refused the patch of their unchanged configuration.")
                      .Register(r);
  objects.Add({{"action", "applied"}}).Set(static_cast<double>(m.objects.applied));
  objects.Add({{"action", "pruned"}}).Set(static_cast<double>(m.objects.pruned));
  objects.Add({{"action", "refused"}}).Set(static_cast<double>(m.objects.refused));
  Gauge(r, "quillon_workload_requests",
        "Requests the last run sent to the Kubernetes API server, retries included.",
        static_cast<double>(m.requests.requests));
  Gauge(r, "quillon_workload_request_retries",
        "Requests of the last run that were sent again (throttled or reset).",
        static_cast<double>(m.requests.retries));
  BuildGauge()
      .Name("quillon_workload_build_info")
      .Help("The program's version, as a label; always 1.")
      .Register(r)
      .Add({{"version", QUILLON_VERSION}})
      .Set(1);
  // Without counts the extension families are left out rather than written as 0, so that missing
  // counts are not read as a cluster without extensions.
  if (!m.extensions) return;
  const ExtensionCounts& e = *m.extensions;
  GaugeByLabel(r, "quillon_workload_extensions_by_state",
               "Extensions the program owns, by status.state, after the last run.", "state",
               e.by_state);
  GaugeByLabel(r, "quillon_workload_extensions_by_health",
               "Extensions the program owns, by status.health, after the last run.", "health",
               e.by_health);
  GaugeByLabel(r, "quillon_workload_extensions_by_ready",
               "Extensions the program owns, by the status of their Ready condition, after the "
               "last run.",
               "status", e.by_ready);
  Gauge(r, "quillon_workload_extensions_stalled",
        "Extensions whose Stalled condition is True after the last run: they will not get on "
        "by themselves.",
        static_cast<double>(e.stalled));
  Gauge(r, "quillon_workload_extensions_held",
        "Rejected configurations that the program holds back from being deployed again.",
        static_cast<double>(e.held));
}

// The text of what `fill` registers; prometheus-cpp reports a bad name or
// label by exception, which stops here.
template <typename Fill>
base::Result<std::string> Text(Fill fill) {
  try {
    // A registry per call keeps the families of the two texts apart; nothing carries over from one
    // call to the next.
    Registry registry;
    fill(registry);
    return prometheus::TextSerializer().Serialize(registry.Collect());
  } catch (const std::exception& e) {
    return base::Fail(std::string("metric families: ") + e.what());
  }
}

bool IsURLChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~/:[]@%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The start of the Pushgateway's answer, for the error message.
size_t KeepStart(char* data, size_t size, size_t n, void* out) {
  auto* text = static_cast<std::string*>(out);
  // At most 200 bytes are kept over all calls for one answer: with 150 held and a chunk of 100,
  // room is 50 and only 50 are appended.
  const size_t room = text->size() < 200 ? 200 - text->size() : 0;
  text->append(data, std::min(size * n, room));
  // The whole chunk is reported as consumed even when part of it was dropped; libcurl takes a
  // smaller count as a write error and aborts the transfer.
  return size * n;
}

}  // namespace

base::Result<std::string> ParsePushURL(std::string_view url) {
  // The address itself is not repeated: what is refused may be a password.
  const auto refuse = [](const std::string& why) {
    return base::Fail("metrics push address: " + why);
  };
  // Tested before the general character check, which would also refuse these two but with a vaguer
  // reason. The group path is appended to the address, so behind a '?' or '#' it would no longer
  // be part of the path.
  if (url.find_first_of("?#") != std::string_view::npos) {
    return refuse("a query or fragment is not accepted");
  }
  for (char c : url) {
    if (!IsURLChar(c)) return refuse("holds a character that no URL has");
  }
  size_t rest = 0;
  if (url.starts_with("http://")) {
    rest = 7;
  } else if (url.starts_with("https://")) {
    rest = 8;
  } else {
    return refuse("not an http:// or https:// address");
  }
  const std::string_view after = url.substr(rest);
  // Without a '/' find gives npos and substr takes all that is left: "host:9091" and
  // "host:9091/prefix" both give "host:9091".
  const std::string_view authority = after.substr(0, after.find('/'));
  // Only the authority is searched, so an '@' further on in the path is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return refuse("user information is not accepted (the address is logged)");
  }
  if (authority.empty() || authority.starts_with(':')) return refuse("no host");
  // Trailing slashes go because PushGroupURL starts its suffix with one. The host is known to be
  // non-empty, so the loop stops before it reaches the scheme.
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string PushGroupURL(const std::string& base, const std::string& ns, bool last_success) {
  std::string url = base + "/metrics/job/" + kMetricsJob;
  if (!ns.empty()) {
    std::string encoded = base::EncodeBase64(ns);
    // Switches to the URL-safe alphabet that the @base64 label form uses; a plain '/' would split
    // the value into two path segments.
    for (char& c : encoded) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    url += "/namespace@base64/" + encoded;
  }
  if (last_success) url += "/result/success";
  return url;
}

std::string RunMetricsText(const RunMetrics& metrics) {
  auto text = Text([&](Registry& r) { AddRunFamilies(r, metrics); });
  // A failed rendering becomes an empty string here; PushRunMetrics calls Text itself for the
  // run's group so that it can return the error.
  return text ? *text : std::string();
}

std::string LastSuccessText(const RunMetrics& metrics) {
  auto text = Text([&](Registry& r) {
    Gauge(r, "quillon_workload_last_success_timestamp_seconds",
          "When the last successful run ended, in seconds since the Unix epoch.",
          UnixSeconds(metrics.finished));
  });
  return text ? *text : std::string();
}

base::Result<void> PutMetricsGroup(const std::string& url, const std::string& body,
                                   base::Duration timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
  if (!e) return base::Fail("push metrics: no HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: text/plain; version=0.0.4; charset=utf-8"),
      curl_slist_free_all);
  std::string answer;
  // Cut to whole milliseconds but never below 1, since libcurl reads a CURLOPT_TIMEOUT_MS of 0 as
  // no limit: 400 microseconds would become 0 and is raised to 1.
  const long ms = static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  CURL* h = e.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl does not copy the body, so it must stay alive until the transfer ends. This option
  // makes the request a POST with a body; the custom request above replaces the method name with
  // PUT.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepStart);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode sent = curl_easy_perform(h);
  // Covers failures of the transfer, such as a refused connection or a timeout. An HTTP error
  // status still gives CURLE_OK and is judged further down.
  if (sent != CURLE_OK) {
    return base::Fail("push metrics to " + url + ": " + curl_easy_strerror(sent));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 3xx answer ends here as a failure too.
  if (status < 200 || status >= 300) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return base::Fail("push metrics to " + url + ": the Pushgateway answered " +
                      std::to_string(status) + (answer.empty() ? "" : ": " + answer));
  }
  return base::Ok();
}

base::Result<void> PushRunMetrics(std::string_view push_url, const std::string& ns,
                                  const RunMetrics& metrics, base::Duration timeout) {
  auto base = ParsePushURL(push_url);
  if (!base) return base::Fail(base.error());
  auto run = Text([&](Registry& r) { AddRunFamilies(r, metrics); });
  if (!run) return base::Fail(run.error());
  if (auto pushed = PutMetricsGroup(PushGroupURL(*base, ns, false), *run, timeout); !pushed) {
    return pushed;
  }
  // Reached only once the run's own group was accepted. After a failed run the success group is
  // left untouched and keeps its earlier time.
  if (!metrics.succeeded) return base::Ok();
  return PutMetricsGroup(PushGroupURL(*base, ns, true), LastSuccessText(metrics), timeout);
}

}  // namespace workload
