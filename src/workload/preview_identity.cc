/*
 * Works out, from a CronJob's pod template alone, the service account and pull secret its pods
 * would use. The container's env is first resolved into a table; the command and args are then
 * expanded against that table and scanned for the two pull-secret flags, with defaults filling
 * what they leave open. A variable whose value the template does not hold does no harm until an
 * argument or a default needs it, and then the whole derivation fails. Fetching the CronJob from
 * the API is a separate step that feeds the same derivation.
 */
#include "workload/preview_identity.h"

#include <map>
#include <optional>
#include <vector>

#include "client/client.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "workload/jobgc.h"

namespace workload {
namespace {

using Json = kube::Json;

constexpr std::string_view kNameFlag = "imagepull-secret-name";
constexpr std::string_view kNamespaceFlag = "imagepull-secret-namespace";

// Walks nested objects key by key and yields a JSON null as soon as a key is missing or the value
// on the way is not an object, so callers test the type of the result instead of each level. The
// result refers into `j`, which must outlive it.
const Json& At(const Json& j, std::initializer_list<const char*> path) {
  // Static because it is returned by reference and has to outlive the call.
  static const Json kNull;
  const Json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return kNull;
    const auto it = cur->find(key);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// A missing value, a value of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string StringAt(const Json& j, std::initializer_list<const char*> path) {
  const Json& v = At(j, path);
  return v.is_string() ? v.get<std::string>() : "";
}

// The container's environment as the kubelet builds it: a literal value
// (itself expanded), the pod's namespace from the downward API, or
// nullopt for a value the pod template does not hold (a Secret, a
// ConfigMap, another field).
class podEnv {
 public:
  podEnv(const Json& container, std::string pod_namespace) {
    // Set before the loop below, because Expand consults it through Get while the table is still
    // being filled.
    env_from_ = At(container, {"envFrom"}).is_array() && !At(container, {"envFrom"}).empty();
    const Json& env = At(container, {"env"});
    if (!env.is_array()) return;
    // Order matters: an entry is expanded against the entries before it. With A=x followed by
    // B=$(A)1, B becomes x1; with B listed first and no envFrom, B keeps the text $(A)1. A
    // repeated name overwrites the earlier entry.
    for (const Json& e : env) {
      const std::string name = StringAt(e, {"name"});
      if (name.empty()) continue;
      // An entry with neither value nor valueFrom counts as set to the empty string.
      if (At(e, {"value"}).is_string() || !e.contains("valueFrom")) {
        auto expanded = Expand(StringAt(e, {"value"}));
        // A value built on an unforeseeable variable becomes unforeseeable itself; the error
        // surfaces only if something later asks for this name.
        vars_[name] = expanded ? std::optional<std::string>(*expanded) : std::nullopt;
      } else if (StringAt(e, {"valueFrom", "fieldRef", "fieldPath"}) == "metadata.namespace") {
        vars_[name] = pod_namespace;
      } else {
        vars_[name] = std::nullopt;
      }
    }
  }

  // nullopt: not set; an error: set, but not from the pod template.
  base::Result<std::optional<std::string>> Get(const std::string& name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end()) {
      // With envFrom present, a name missing from the table may still be set in the pod, so it
      // cannot be reported as unset.
      if (env_from_) return base::Fail(Unforeseeable(name));
      return std::optional<std::string>();
    }
    if (!it->second) return base::Fail(Unforeseeable(name));
    return it->second;
  }

  // "$(NAME)" replaced by the variable's value, "$$" by "$"; a reference
  // to a variable that is not set stays as written.
  base::Result<std::string> Expand(std::string_view in) const {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '$' || i + 1 == in.size()) {
        out += in[i];
        continue;
      }
      // Tested before the parenthesis, so "$$(A)" yields a literal "$(A)" and not a reference.
      if (in[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      // A "$" without "(" after it, or with no closing ")", is copied as plain text and scanning
      // goes on with the next character.
      const size_t close = in[i + 1] == '(' ? in.find(')', i + 2) : std::string_view::npos;
      if (close == std::string_view::npos) {
        out += in[i];
        continue;
      }
      const std::string name(in.substr(i + 2, close - i - 2));
      auto value = Get(name);
      if (!value) return base::Fail(value.error());
      out += *value ? **value : "$(" + name + ")";
      // The loop's own increment then steps past the ")".
      i = close;
    }
    return out;
  }

 private:
  static base::Error Unforeseeable(const std::string& name) {
    return base::Error("the environment variable " + name +
                       " of the workload's container is not set in the pod template (it comes "
                       "from a Secret, a ConfigMap or another field)");
  }

  std::map<std::string, std::optional<std::string>> vars_;
  bool env_from_ = false;
};

// The workload's flags as the container passes them.
std::vector<std::string> FlagArgs(const Json& container) {
  std::vector<std::string> out;
  const Json& command = At(container, {"command"});
  if (command.is_array()) {
    // Starts at 1 because element 0 is the program itself; args has no such element and is taken
    // from its start.
    for (size_t i = 1; i < command.size(); ++i) {
      if (command[i].is_string()) out.push_back(command[i]);
    }
  }
  const Json& args = At(container, {"args"});
  if (args.is_array()) {
    for (const Json& a : args) {
      if (a.is_string()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace

std::string WorkloadIdentity::User() const {
  return "system:serviceaccount:" + namespace_ + ":" + service_account;
}

base::Result<WorkloadIdentity> WorkloadIdentityOf(const Json& cronjob) {
  WorkloadIdentity id;
  id.namespace_ = StringAt(cronjob, {"metadata", "namespace"});
  const std::string what =
      "cronjob " + StringAt(cronjob, {"metadata", "name"}) + " in namespace " + id.namespace_;
  const Json& pod = At(cronjob, {"spec", "jobTemplate", "spec", "template", "spec"});
  id.service_account = StringAt(pod, {"serviceAccountName"});
  // serviceAccount is the older, deprecated spelling of the same pod field, so it counts only when
  // serviceAccountName is absent or empty.
  if (id.service_account.empty()) id.service_account = StringAt(pod, {"serviceAccount"});
  if (id.service_account.empty()) id.service_account = "default";

  const Json& containers = At(pod, {"containers"});
  if (!containers.is_array() || containers.empty()) {
    return base::Fail(base::Error(what + " has no containers"));
  }
  // Points into `cronjob`. The first container stands unless one below carries the expected name.
  const Json* container = &containers[0];
  for (const Json& c : containers) {
    if (StringAt(c, {"name"}) == kCronJobName) container = &c;
  }
  const podEnv env(*container, id.namespace_);
  const auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "read the image pull secret flags of " + what));
  };

  std::optional<std::string> name, namespace_;
  const std::vector<std::string> args = FlagArgs(*container);
  for (size_t i = 0; i < args.size(); ++i) {
    // Expansion comes before any parsing, since a variable may supply the flag name, the "=" or
    // the "--" terminator as well as a value.
    auto arg = env.Expand(args[i]);
    if (!arg) return fail(arg.error());
    if (*arg == "--") break;
    if (!arg->starts_with("--")) continue;
    std::string_view flag = std::string_view(*arg).substr(2);
    std::optional<std::string> value;
    // "--imagepull-secret-name=foo" splits into the flag name and "foo"; the cut is at the first
    // "=", so a value may contain more of them. "--imagepull-secret-name=" sets an empty value,
    // which still counts as given.
    if (const size_t eq = flag.find('='); eq != std::string_view::npos) {
      value = std::string(flag.substr(eq + 1));
      flag = flag.substr(0, eq);
    }
    if (flag != kNameFlag && flag != kNamespaceFlag) continue;
    if (!value) {
      if (i + 1 == args.size()) {
        return fail(base::Error("flag needs an argument: --" + std::string(flag)));
      }
      // The following argument is consumed as the value, even if it starts with "--". It is kept
      // in its own variable because `flag` is still a view into `arg`.
      auto next = env.Expand(args[++i]);
      if (!next) return fail(next.error());
      value = *next;
    }
    (flag == kNameFlag ? name : namespace_) = *value;
  }

  id.pull_secret.Name = name.value_or("corva-imagepull-secret");
  // A namespace flag settles the matter, even with an empty value, and POD_NAMESPACE is then not
  // consulted, so an unforeseeable POD_NAMESPACE fails the call only without the flag.
  if (namespace_) {
    id.pull_secret.Namespace = *namespace_;
  } else {
    auto pod_namespace = env.Get("POD_NAMESPACE");
    if (!pod_namespace) return fail(pod_namespace.error());
    // Unset and empty are treated alike here: both lead to the default system namespace.
    id.pull_secret.Namespace = pod_namespace->value_or("");
    if (id.pull_secret.Namespace.empty()) id.pull_secret.Namespace = kDefaultSystemNamespace;
  }
  return id;
}

base::Result<WorkloadIdentity> ReadWorkloadIdentity(const kube::RestConfig& config,
                                                    const logging::Logger& log,
                                                    std::string_view namespace_) {
  auto k8s = client::NewK8SClient(&config, log);
  if (!k8s) return base::Fail(base::Wrap(k8s.error(), "unable to create kubernetes client"));
  const kube::NamespacedName key{std::string(namespace_), kCronJobName};
  const std::string context =
      "get " + std::string(kCronJobName) + " cronjob in namespace " + std::string(namespace_);
  kube::Unstructured cron;
  cron.SetGVK({"batch", "v1", "CronJob"});
  auto got = (*k8s)->DynamicClient().Get(key, cron);
  // Just this error leads to a second attempt; any other failure of the first read is returned as
  // it is.
  if (!got && kube::IsExactNoMatch(got.error())) {
    // Servers before 1.21 serve CronJob only as batch/v1beta1.
    cron.SetGVK({"batch", "v1beta1", "CronJob"});
    got = (*k8s)->DynamicClient().Get(key, cron);
  }
  if (!got) return base::Fail(base::Wrap(got.error(), context));
  return WorkloadIdentityOf(cron.Object());
}

}  // namespace workload
