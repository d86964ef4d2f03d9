#include "workload/run.h"

#include <cstdlib>
#include <memory>

#include "api/extension_integration.h"
#include "base/quote.h"
#include "client/client.h"
#include "kube/config.h"
#include "kube/http_transport.h"
#include "kube/log.h"
#include "kube/rest_mapper.h"
#include "kube/scheme.h"
#include "workload/apis.h"
#include "workload/config.h"
#include "workload/events.h"
#include "workload/extension_handler.h"
#include "workload/extension_status_handler.h"
#include "workload/fips.h"
#include "workload/image_pull_config.h"
#include "workload/jobgc.h"
#include "workload/metrics_push.h"
#include "workload/namespace.h"
#include "workload/run_budget.h"
#include "workload/run_metrics.h"

namespace workload {

namespace {

// Names the extensions the stages left in one Warning event on the run's
// CronJob, so that `kubectl describe cronjob` shows that the namespace does
// not fit the run's deadline. The CronJob is read as jobgc reads it
// (batch/v1, else batch/v1beta1 on servers before 1.21); without it, the
// log's warnings are all there is.
void RecordLeft(EventRecorder& recorder, kube::ObjectClient& client, const LeftExtensions& left,
                const logging::Logger& log) {
  if (left.empty()) return;
  auto ns = GetPodNamespace();
  if (!ns) return;
  kube::Unstructured cronjob;
  cronjob.SetGVK({"batch", "v1", "CronJob"});
  auto got = client.Get({*ns, kCronJobName}, cronjob);
  if (!got && kube::IsExactNoMatch(got.error())) {
    cronjob.SetGVK({"batch", "v1beta1", "CronJob"});
    got = client.Get({*ns, kCronJobName}, cronjob);
  }
  if (!got) {
    log.WithError(got.error()).Warn("cannot name the extensions left in an event on the cron job");
    return;
  }
  recorder.Event(cronjob, EventType::kWarning, kReasonExtensionsLeft, LeftMessage(left));
}

}  // namespace

std::optional<size_t> MaxConcurrentRequestsSetting(const char* value) {
  if (value == nullptr) return kube::kDefaultMaxConcurrentRequests;
  const std::string_view text(value);
  if (text.empty() || text.size() > 3) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n < 1 || n > kMaxConcurrentRequestsLimit) return std::nullopt;
  return n;
}

KubeLogRedirect::KubeLogRedirect(const logging::Logger& run_log)
    : writer_(std::make_shared<logging::LineWriter>(
          run_log.WithField("component", kKubeClientComponent))) {
  kube::SetLogOutput([writer = writer_](std::string_view line) {
    std::string text(line);
    text += '\n';
    writer->Write(text);
  });
}

KubeLogRedirect::~KubeLogRedirect() {
  kube::SetLogOutput(nullptr);
  writer_->Close();
}

namespace {

// Marks the end of each stage of a run in its metrics: a stage lasts from
// the previous mark (the run's start for the first).
class StageMarks {
 public:
  StageMarks(RunMetrics& metrics, base::Time started) : metrics_(metrics), last_(started) {}
  void End(const char* stage) {
    const base::Time now = base::RealClock().Now();
    metrics_.stages.emplace_back(stage, now - last_);
    last_ = now;
  }

 private:
  RunMetrics& metrics_;
  base::Time last_;
};

// Puts the requests a transport has sent into the run's metrics when
// Take is called, else when it ends (a run that stopped early).
class RequestCount {
 public:
  RequestCount(RunMetrics& metrics, const kube::Transport& wire) : metrics_(metrics), wire_(wire) {}
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;
  ~RequestCount() {
    if (!taken_) Take();
  }
  void Take() {
    metrics_.requests = wire_.Stats();
    taken_ = true;
  }

 private:
  RunMetrics& metrics_;
  const kube::Transport& wire_;
  bool taken_ = false;
};

// Where the owned extensions stand after the stages, for the metrics; none
// when they cannot be listed (the run has failed then anyway, or the
// listing's warning says why).
std::optional<ExtensionCounts> CountAfterRun(kube::ObjectClient& client,
                                             const logging::Logger& run_log) {
  auto list = listOwnNamespaceExtensions(client);
  if (!list) {
    run_log.WithError(list.error()).Warn("metrics: extensions not counted");
    return std::nullopt;
  }
  return CountExtensions(*list);
}

// The run after its command line: set-up and the three stages, the exit
// status returned. What it measures goes to `metrics`; with
// `count_extensions` it lists the extensions once more at its end to count
// them.
int Pass(const Config& config, const RunOptions& options, const logging::Logger& run_log,
         base::Time started, bool count_extensions, RunMetrics& metrics) {
  std::ostream& out = options.out ? *options.out : std::cout;
  StageMarks marks(metrics, started);

  // The time budget, when the deployment sets one: the stages pace
  // themselves to end before the Job's deadline ends them. A value that is
  // not a duration is reported and leaves the run without a budget.
  RunBudget budget;
  if (auto deadline = RunDeadlineSetting(std::getenv(kRunDeadlineEnv)); !deadline) {
    run_log.WithError(deadline.error())
        .Warn(std::string("ignoring ") + kRunDeadlineEnv + ": the run has no time budget");
  } else if (*deadline) {
    budget = RunBudget(base::RealClock(), started, **deadline);
  }

  // 5. The extension resource group, into the registry that already holds
  // the built-in kinds.
  kube::Scheme& scheme = kube::DefaultScheme();
  if (auto r = AddToScheme(scheme); !r) {
    run_log.WithError(r.error()).Error("failed to add cluster v1alpha1 apis to scheme");
    return 1;
  }
  // 6. The extension integration kind.
  if (auto r = api::integration::AddToScheme(scheme); !r) {
    run_log.WithError(r.error()).Error("failed to add extension integration api to scheme");
    return 1;
  }

  // 7. The connection configuration: kubeconfig files, or in-cluster.
  auto rest_config = kube::LoadRestConfig();
  if (!rest_config) {
    run_log.WithError(rest_config.error()).Error("unable to set up client config");
    return 1;
  }

  // 8. The one client facade of the run, over a transport of our own whose
  // request count the metrics report.
  auto transport = kube::NewHttpTransport(*rest_config);
  if (!transport) {
    run_log.WithError(base::Wrap(transport.error(), "create caching client"))
        .Error("unable to create kubernetes client");
    return 1;
  }
  client::K8SClientOptions k8s_options;
  k8s_options.transport = std::move(*transport);
  if (options.transport) k8s_options.transport = options.transport(k8s_options.transport);
  const std::shared_ptr<kube::Transport> wire = k8s_options.transport;
  // However the run ends from here on, the metrics get its request count.
  RequestCount request_count(metrics, *wire);
  const char* concurrency = std::getenv(kMaxConcurrentRequestsEnv);
  if (auto bound = MaxConcurrentRequestsSetting(concurrency)) {
    k8s_options.max_concurrent_requests = *bound;
  } else {
    run_log.Warnf("ignoring %s=%s: not a whole number from 1 to %zu; using %zu",
                  kMaxConcurrentRequestsEnv, base::GoQuote(concurrency).c_str(),
                  kMaxConcurrentRequestsLimit, kube::kDefaultMaxConcurrentRequests);
  }
  auto k8s = client::NewK8SClient(&*rest_config, run_log, k8s_options);
  if (!k8s) {
    run_log.WithError(k8s.error()).Error("unable to create kubernetes client");
    return 1;
  }

  // 9. Whether the image pull secret carries registry credentials.
  auto pull_config = GetImagePullConfig((*k8s)->CachingClient(), config.ImagePullSecretConfig);
  if (!pull_config) {
    run_log.WithError(pull_config.error()).Error("failed to get image pull config");
    return 1;
  }

  // 10. The handlers' logger, from the settings as parsed.
  const logging::Logger handlers_log = config.Log.Logger(out);

  // 11. The services the reconcilers share, with the recorder of the
  // events on extensions (this run is named by its pod's name) and the
  // record of what the extension stage deploys, which the status stage
  // reads.
  const char* hostname = std::getenv("HOSTNAME");
  DeployOutcomes deployed;
  SeenWorkloads seen;
  LeftExtensions left;
  const std::unique_ptr<EventRecorder> recorder =
      NewEventRecorder((*k8s)->CachingClient(), base::RealClock(), handlers_log,
                       hostname != nullptr ? hostname : "");
  const ReconcileProvider provider{
      .FieldLogger = handlers_log,
      .Client = &(*k8s)->CachingClient(),
      .DynamicClient = &(*k8s)->DynamicClient(),
      .K8sClient = k8s->get(),
      .Scheme = &scheme,
      .ImagePullCfg = *pull_config,
      .Recorder = recorder.get(),
      .Clock = &base::RealClock(),
      .IsolateFailures = IsolateFailuresSetting(std::getenv(kIsolateFailuresEnv)),
      .Deployed = &deployed,
      .Budget = &budget,
      .Left = &left,
      .Objects = [&metrics](const operations::ObjectReport& r) { metrics.objects.Count(r); },
      .Seen = &seen,
  };
  marks.End(kStageSetUp);

  // A failed stage is logged and remembered; the later stages still run.
  bool failed = false;

  // 12. The finished Jobs of earlier runs.
  if (auto cleaned = NewJobGarbageCollector(kCronJobName, **k8s)->Clean(); !cleaned) {
    run_log.WithError(cleaned.error()).Error("failed to clean previous jobs");
    failed = true;
  }
  marks.End(kStageJobs);

  // 13. The extension handler; it fails only when the own namespace is
  // unknown, and then neither reconciler could do anything.
  auto handler = NewExtensionHandler(provider, options.newOperator);
  if (!handler) {
    run_log.WithError(handler.error()).Error("failed to create extension handler");
    return 1;
  }

  // 14. Deploy the owned extensions.
  if (auto reconciled = (*handler)->Reconcile(); !reconciled) {
    run_log.WithError(reconciled.error()).Error("failed to reconcile extensions");
    failed = true;
  }
  marks.End(kStageExtensions);

  // 15. Advance their status.
  extensionStatusHandler status_handler(provider);
  if (auto reconciled = status_handler.Reconcile(); !reconciled) {
    run_log.WithError(reconciled.error()).Error("failed to reconcile extension's status");
    failed = true;
  }
  marks.End(kStageStatus);

  // Where the extensions stand, for the metrics; the requests counted so
  // far are the run's own.
  if (count_extensions) {
    request_count.Take();
    metrics.extensions = CountAfterRun((*k8s)->CachingClient(), run_log);
  }

  // The extensions the budget left, in one event on the cron job.
  RecordLeft(*recorder, (*k8s)->DynamicClient(), left, handlers_log);

  // 16. The exit status.
  return failed ? 1 : 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, const RunOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  // The run's time budget counts from here, as near to the process start as
  // the program gets.
  const base::Time started = base::RealClock().Now();

  // 1. The configuration record and its one flag set. The parser reports
  // its own failures; it hands us its exit status instead of exiting.
  Config config;
  flags::FlagSet flag_set = config.Flags();
  flag_set.SetOutput(options.err);
  flag_set.SetStdout(&out);
  int parse_status = 0;
  flag_set.SetExitFunc([&parse_status](int status) { parse_status = status; });

  // 2. The run logger, from the settings before parsing: always the
  // default level and format, whatever the command line says.
  const logging::Logger run_log = config.Log.Logger(out);

  // 3. The client library's own log output becomes info entries.
  KubeLogRedirect kube_log(run_log);

  // 4. The command line. A parse failure or help request has been reported.
  if (!flag_set.Parse(args)) return parse_status != 0 ? parse_status : 2;

  // The module TLS runs on, reported once; a FIPS-only build ends here when
  // it is not FIPS, before any connection (the metrics push included).
  if (!CheckTlsModule(config.Log.Logger(out), options.fips_only)) return 1;

  // The pass, then its metrics, pushed whatever its outcome. A push that
  // fails is a warning: the exit status stays the pass's.
  const bool push = !config.MetricsPushURL.empty();
  RunMetrics metrics;
  const int status = Pass(config, options, run_log, started, push, metrics);
  if (push) {
    metrics.finished = base::RealClock().Now();
    metrics.duration = metrics.finished - started;
    metrics.succeeded = status == 0;
    const auto ns = GetPodNamespace();
    if (auto pushed = PushRunMetrics(config.MetricsPushURL, ns ? *ns : "", metrics); !pushed) {
      run_log.WithError(pushed.error()).Warn("failed to push the run's metrics");
    }
  }
  return status;
}

}  // namespace workload
