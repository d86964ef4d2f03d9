// quillon-render: what will an extension deploy? Renders an objects text (or
// the objects of an Extension resource) the way the workload does and
// prints each resulting object as one line of JSON, in document order.
//
//   quillon-render [--image-registry HOST] [--namespace NAME] [FILE]
//
// FILE (or standard input when absent or "-") holds either an objects text
// or an Extension in YAML or JSON; an Extension gives the registry and the
// namespace, and the flags override them. An Extension is first checked
// against the schema of its resource definition, offline: one that the API
// server would refuse ends with status 1, each field at fault named on
// standard error. Rendering and decoding are bounded as in the workload
// (operations::kManifestLimits).
//
//   quillon-render --diff [--namespace NAME] [--extension NAME]
//                  [--as USER [--as-group GROUP]...] [--output diff|json]
//
// previews, against the cluster of KUBECONFIG (or ~/.kube/config, or the
// pod's service account), what the next pass of quillon-workload would do
// to each object of the owned extensions of the namespace (NAME, else
// POD_NAMESPACE), or of one of them (see workload/preview.h): per object a
// line with its verdict and, when it would change, the unified diff of the
// live object and the server's dry-run answer; with --output=json one line
// of JSON per object instead. It stores nothing: every write goes out as a
// server dry run. It acts as the workload's pods would: as the ServiceAccount
// of the CronJob quillon-workload, reading the pull secret its flags name
// (workload/preview_identity.h); --as (with --as-group) impersonates another
// identity, --as= (empty) acts as the caller.
//
// Exit statuses, as kubectl diff's: 0 nothing would change, 1 something
// would; 2 the preview could not be made (command line, connection, the
// CronJob, an unknown extension); 3 the pass would fail (the error on
// standard error, after the objects it would have handled).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/extension_schema.h"
#include "base/error.h"
#include "json/json.h"
#include "kube/config.h"
#include "kube/errors.h"
#include "log/logger.h"
#include "operations/boundary.h"
#include "operations/manifest.h"
#include "workload/jobgc.h"
#include "workload/namespace.h"
#include "workload/preview.h"
#include "workload/preview_identity.h"
#include "yaml/yaml.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillon-render [--image-registry HOST] [--namespace NAME] [FILE]\n"
    "       quillon-render --diff [--namespace NAME] [--extension NAME]\n"
    "                      [--as USER [--as-group GROUP]...] [--output diff|json]\n";

// What --help prints after the usage: an operator meets this program at a
// terminal or in a CI job, so the modes, the exit statuses and whom the
// preview acts as are stated here, not only in the README.
constexpr std::string_view kHelp =
    "\n"
    "Render (offline, no cluster needed):\n"
    "  Renders FILE (standard input when absent or -) as quillon-workload renders an\n"
    "  extension's objects and prints each object as one line of JSON, in document\n"
    "  order. FILE holds an Extension (YAML or JSON), checked first against the schema\n"
    "  of its resource definition, or an objects text alone.\n"
    "  --image-registry HOST  .ImageRegistry (default: the Extension's\n"
    "                         spec.imageRegistry, else registry.quillon.dev)\n"
    "  --namespace NAME       .Namespace (default: the Extension's namespace)\n"
    "  Exit status: 0 rendered; 1 invalid Extension (each field at fault on standard\n"
    "  error), template or decoding error, unreadable file; 2 command line.\n"
    "\n"
    "Preview (--diff, against the cluster of KUBECONFIG, ~/.kube/config or the pod):\n"
    "  Shows what the extension stage of quillon-workload's next run would do to\n"
    "  each object of the namespace's extensions owned by quillon: its verdict and,\n"
    "  when it would change, a unified diff of the live object and the server's\n"
    "  dry-run answer.\n"
    "  Stores nothing: every write is sent as a server dry run. Secret values are\n"
    "  masked.\n"
    "  --namespace NAME       the program's namespace (default: POD_NAMESPACE)\n"
    "  --extension NAME       one extension only\n"
    "  --as USER              impersonate USER instead of the workload's ServiceAccount\n"
    "  --as-group GROUP       with --as, a group of USER (repeatable)\n"
    "  --as=                  act as yourself (no impersonation)\n"
    "  --output diff|json     diff (default): a verdict line per object, then its diff;\n"
    "                         json: one JSON object per line per object\n"
    "  By default the preview reads the CronJob quillon-workload of that namespace and\n"
    "  impersonates its ServiceAccount, so that a write a run may not do shows as the\n"
    "  run's failure; that needs the verb impersonate on the ServiceAccount.\n"
    "  Exit status, as kubectl diff's: 0 nothing would change; 1 something would;\n"
    "  2 no preview (command line, connection, the CronJob, an unknown extension);\n"
    "  3 the run would fail (the error on standard error, after the objects).\n"
    "\n"
    "  -h, --help             this text\n";

// The exit statuses of --diff.
constexpr int kNoChanges = 0;
constexpr int kChanges = 1;
constexpr int kPreviewFailed = 2;
constexpr int kPassWouldFail = 3;

struct Options {
  std::optional<std::string> image_registry;
  std::optional<std::string> namespace_;
  std::optional<std::string> extension;
  std::optional<std::string> as;
  std::vector<std::string> as_groups;
  std::optional<std::string> output;
  bool diff = false;
  std::string file = "-";
};

// Parses the command line; on a usage error returns its text.
std::optional<std::string> ParseArgs(int argc, char** argv, Options& opts, bool& help) {
  bool have_file = false;
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!flags_done && arg == "--") {
      flags_done = true;
      continue;
    }
    if (!flags_done && (arg == "-h" || arg == "--help")) {
      help = true;
      return std::nullopt;
    }
    if (!flags_done && arg == "--diff") {
      opts.diff = true;
      continue;
    }
    if (!flags_done && arg.starts_with("-") && arg != "-") {
      std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
      std::optional<std::string> value;
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      std::optional<std::string>* target = nullptr;
      std::optional<std::string> group;
      if (name == "image-registry") target = &opts.image_registry;
      if (name == "namespace") target = &opts.namespace_;
      if (name == "extension") target = &opts.extension;
      if (name == "as") target = &opts.as;
      if (name == "as-group") target = &group;
      if (name == "output") target = &opts.output;
      if (target == nullptr) return "unknown flag: " + std::string(arg);
      if (!value) {
        if (i + 1 >= argc) return "flag needs an argument: " + std::string(arg);
        value = argv[++i];
      }
      *target = std::move(*value);
      if (group) opts.as_groups.push_back(std::move(*group));
      continue;
    }
    if (opts.diff) return "--diff takes no input file";
    if (have_file) return "more than one input file";
    opts.file = std::string(arg);
    have_file = true;
  }
  if (opts.diff && (have_file || opts.image_registry)) {
    return "--diff takes no input file and no --image-registry";
  }
  if (!opts.diff && (opts.extension || opts.as || !opts.as_groups.empty() || opts.output)) {
    return "--extension, --as, --as-group and --output need --diff";
  }
  if (!opts.as_groups.empty() && opts.as.value_or("").empty()) {
    return "--as-group needs --as with a user";
  }
  if (opts.output && *opts.output != "diff" && *opts.output != "json") {
    return "--output takes diff or json, not " + *opts.output;
  }
  return std::nullopt;
}

base::Result<std::string> ReadAll(const std::string& file) {
  FILE* f = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (f == nullptr) return base::Fail(base::ErrnoError(errno, "open", file));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  if (f != stdin) std::fclose(f);
  if (failed)
    return base::Fail(base::ErrnoError(err, "read", file == "-" ? "standard input" : file));
  return text;
}

const std::string* StringAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur->is_string() ? &cur->get_ref<const std::string&>() : nullptr;
}

int Report(const base::Error& err) {
  std::fprintf(stderr, "quillon-render: %s\n", err.Message().c_str());
  return 1;
}

// An Extension the API server would refuse (api/extension_schema.h) is not
// rendered: each finding goes to standard error, with its field's path, and
// the status is 1.
int CheckExtension(const nlohmann::json& ext) {
  auto findings = api::ValidateExtension(ext);
  if (!findings) return Report(findings.error());
  for (const kube::FieldError& f : *findings) {
    std::fprintf(stderr, "quillon-render: invalid Extension: %s\n", f.String().c_str());
  }
  return findings->empty() ? 0 : 1;
}

}  // namespace

bool WriteOut(const std::string& out) {
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

int ReportDiff(const base::Error& err, int status) {
  std::fprintf(stderr, "quillon-render: %s\n", err.Message().c_str());
  return status;
}

// Whom the preview acts as (the RestConfig's impersonation) and which pull
// secret it reads: the CronJob's, unless --as names another identity; then
// the CronJob is still read for its pull-secret flags, and the default
// secret taken when there is none.
base::Result<workload::ImagePullSecretConfig> ActAs(const Options& opts, const std::string& ns,
                                                    const logging::Logger& log,
                                                    kube::RestConfig& config) {
  auto identity = workload::ReadWorkloadIdentity(config, log, ns);
  if (!opts.as) {
    if (!identity) {
      return base::Fail(base::Wrap(identity.error(),
                                   "cannot preview as the workload's ServiceAccount (name an "
                                   "identity with --as, or act as yourself with --as=)"));
    }
    config.impersonate = {};
    config.impersonate.user = identity->User();
    std::fprintf(stderr, "quillon-render: previewing as %s, the ServiceAccount of cronjob %s\n",
                 identity->User().c_str(), workload::kCronJobName);
    return identity->pull_secret;
  }
  if (!opts.as->empty()) {
    config.impersonate = {};
    config.impersonate.user = *opts.as;
    config.impersonate.groups = opts.as_groups;
  }
  if (identity) return identity->pull_secret;
  if (!kube::IsNotFound(identity.error())) return base::Fail(identity.error());
  return workload::DefaultImagePullSecretConfig();
}

// The preview of the next pass; warnings and errors of the stage go to
// standard error as text.
int Diff(const Options& opts) {
  if (opts.namespace_ && setenv("POD_NAMESPACE", opts.namespace_->c_str(), 1) != 0) {
    return ReportDiff(base::ErrnoError(errno, "setenv", "POD_NAMESPACE"), kPreviewFailed);
  }
  auto ns = workload::GetPodNamespace();
  if (!ns) return ReportDiff(ns.error(), kPreviewFailed);
  auto config = kube::LoadRestConfig();
  if (!config) {
    return ReportDiff(base::Wrap(config.error(), "unable to set up client config"), kPreviewFailed);
  }
  const logging::Logger log(std::make_shared<logging::Output>(std::cerr), logging::Level::kWarning,
                            std::make_shared<logging::TextFormatter>());
  workload::PreviewOptions options;
  options.only = opts.extension.value_or("");
  auto pull_secret = ActAs(opts, *ns, log, *config);
  if (!pull_secret) return ReportDiff(pull_secret.error(), kPreviewFailed);
  options.pull_secret = *pull_secret;
  auto preview = workload::PreviewPass(*config, log, options);
  if (!preview) return ReportDiff(preview.error(), kPreviewFailed);
  const bool as_json = opts.output.value_or("diff") == "json";
  std::string out;
  for (const workload::PreviewEntry& e : preview->entries) {
    if (as_json) {
      out += json::Encode(e.ToJson());
      continue;
    }
    out += e.extension + ": " + e.gvk.kind + " " +
           (e.namespace_.empty() ? "" : e.namespace_ + "/") + e.name + ": " + e.Verdict() + "\n";
    out += e.diff;
  }
  if (!WriteOut(out)) {
    return ReportDiff(base::ErrnoError(errno, "write", "standard output"), kPreviewFailed);
  }
  if (preview->error) {
    return ReportDiff(base::Wrap(*preview->error, "the next pass would fail"), kPassWouldFail);
  }
  return preview->Changes() ? kChanges : kNoChanges;
}

int main(int argc, char** argv) {
  Options opts;
  bool help = false;
  if (auto usage_error = ParseArgs(argc, argv, opts, help)) {
    std::fprintf(stderr, "quillon-render: %s\n%s", usage_error->c_str(), kUsage.data());
    return 2;
  }
  if (help) {
    std::fputs(kUsage.data(), stdout);
    std::fputs(kHelp.data(), stdout);
    return 0;
  }

  if (opts.diff) return Diff(opts);

  auto input = ReadAll(opts.file);
  if (!input) return Report(input.error());

  // An Extension resource is one document of kind Extension whose
  // spec.objects is text; anything else is taken as an objects text. The
  // look is bounded as the decoding of rendered objects is: a text that
  // decodes to more is no Extension the API server would have stored.
  std::string objects_storage;
  std::string_view objects = *input;
  std::string registry, namespace_;
  yaml::DecodeBudget budget(operations::kManifestLimits.decoded_bytes);
  if (auto doc = yaml::ToJsonAll(*input, budget); doc && doc->size() == 1 &&
                                                  StringAt((*doc)[0], {"kind"}) != nullptr &&
                                                  *StringAt((*doc)[0], {"kind"}) == "Extension") {
    const nlohmann::json& ext = (*doc)[0];
    if (int status = CheckExtension(ext); status != 0) return status;
    const std::string* text = StringAt(ext, {"spec", "objects"});
    if (text == nullptr) return Report(base::Error("the Extension has no spec.objects text"));
    objects_storage = *text;
    objects = objects_storage;
    if (const std::string* r = StringAt(ext, {"spec", "imageRegistry"})) registry = *r;
    if (const std::string* ns = StringAt(ext, {"metadata", "namespace"})) namespace_ = *ns;
  }
  if (opts.image_registry) registry = *opts.image_registry;
  if (opts.namespace_) namespace_ = *opts.namespace_;

  auto rendered = operations::getKubernetesObjectsFromString(objects, registry, namespace_);
  if (!rendered) return Report(rendered.error());
  // What a run would refuse before writing anything, refused here too.
  for (const kube::Unstructured& obj : *rendered) {
    if (auto allowed = operations::RefuseReserved(obj); !allowed) return Report(allowed.error());
  }
  std::string out;
  for (const kube::Unstructured& obj : *rendered) out += json::Encode(obj.Object());
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return Report(base::ErrnoError(errno, "write", "standard output"));
  }
  return 0;
}
