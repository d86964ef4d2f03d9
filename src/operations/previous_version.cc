// The objects of an extension's previous version, and their removal once
// the current version has been deployed.
#include <cctype>
#include <optional>
#include <vector>

#include "json/json.h"
#include "kube/errors.h"
#include "operations/deployed_record.h"
#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/manifest.h"
#include "yaml/yaml.h"

namespace operations {

base::Result<api::Extension> DecodeConfiguration(std::string_view text) {
  bool isJson = false;
  for (size_t i = 0; i < text.size() && i < 100; ++i) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) continue;
    isJson = text[i] == '{';
    break;
  }
  auto parsed = isJson ? json::Parse(text) : yaml::ToJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail("cannot decode " + std::string(parsed->type_name()) + " into an Extension");
  }
  api::Extension extension;
  if (auto read = extension.FromJson(*parsed); !read) return base::Fail(read.error());
  return extension;
}

std::string typeKey::String() const {
  std::string out = GroupKind.kind;
  if (!GroupKind.group.empty()) out += "." + GroupKind.group;
  out += " ";
  if (!namespace_.empty()) out += namespace_ + "/";
  return out + name;
}

base::Result<PreviousVersionObjects> k8sutil::getPreviousVersionObjects(
    const api::Extension& extension) {
  const auto annotations = extension.GetAnnotations();
  auto found = annotations.find(kPreviousConfigurationAnnotation);
  if (found == annotations.end()) {
    if (!extension.Status.PreviousVersion.empty()) {
      return base::Fail("previous-configuration not found for extension");
    }
    return PreviousVersionObjects{};
  }
  if (found->second.empty() && extension.Status.PreviousVersion.empty()) {
    return PreviousVersionObjects{};
  }

  auto previous = DecodeConfiguration(found->second);
  if (!previous) {
    return base::Fail(base::Wrap(previous.error(), "decode previous-configuration for extension"));
  }
  // A previous configuration recorded without its namespace (as a deployer's
  // last-applied copy often is) belongs to this same extension: render it
  // for the extension's namespace, or objects whose names or namespaces are
  // templated would be keyed under names that never existed and outlive
  // the version that dropped them.
  std::string previousNamespace = previous->GetNamespace();
  if (previousNamespace.empty()) previousNamespace = extension.GetNamespace();
  auto objects = getKubernetesObjectsFromString(previous->Spec.Objects,
                                                previous->Spec.ImageRegistry, previousNamespace);
  if (!objects) {
    return base::Fail(
        base::Wrap(objects.error(), "parse yamls definitions for previous configuration"));
  }

  PreviousVersionObjects out;
  for (const kube::Unstructured& obj : *objects) {
    // Keyed by the kind as the server resolves it, so that the current
    // version's object meets its key however either text spells the kind.
    auto resolved = resolveKind(obj.GetGVK());
    if (!resolved) {
      return base::Fail(
          base::Wrap(resolved.error(), "identify whether object is namespace scoped"));
    }
    std::string ns = obj.GetNamespace();
    // A cluster-scoped object has no namespace, whatever its text names: the
    // current version's object of the same name must meet this key.
    if (!resolved->namespaced) {
      ns.clear();
    } else if (ns.empty()) {
      ns = extension.GetNamespace();
    }
    out[typeKey{resolved->gvk.GK(), obj.GetName(), std::move(ns)}] = resolved->gvk;
  }
  return out;
}

namespace {

std::string ObjectsText(size_t n) { return std::to_string(n) + (n == 1 ? " object" : " objects"); }

// "A, B, C and 2 more".
std::string FirstNames(const std::vector<std::string>& names) {
  constexpr size_t kShown = 3;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

}  // namespace

// Whether the cleanup may delete `live`, the object of `key` as read; the
// reason when not. The previous configuration is the author's text like
// the current one: it may name anything, so what decides is the live object.
std::optional<std::string> k8sutil::pruneRefusal(const typeKey& key, const kube::Unstructured& live,
                                                 const api::Extension& extension,
                                                 std::string_view ownerUID) {
  if (IsProgramObject(key.GroupKind, live, key.namespace_, program) ||
      (key.GroupKind == kube::GroupKind{"", "Namespace"} && key.name == program.namespace_)) {
    return "it is the program's own";
  }
  if (!RefuseReservedKind(key.GroupKind, live)) return "no extension deploys its kind";
  if (!DeployedByExtension(live, ownerUID, extension.Spec.Name)) {
    if (auto controller = ControllerOf(live)) {
      return "it is controlled by " + controller->kind + " " + controller->name;
    }
    return "it carries neither this extension's owner reference nor its labels";
  }
  return std::nullopt;
}

base::Result<void> k8sutil::deletePreviousVersionObjects(const api::Extension& extension,
                                                         kube::ObjectClient& c,
                                                         const PreviousVersionObjects& objects,
                                                         std::string_view ownerUID) {
  std::vector<std::string> refused;
  for (const auto& [key, gvk] : objects) {
    const std::string& kind = key.GroupKind.kind;
    const logging::Logger log = logger.WithFields(
        {{"resource_name", key.name}, {"kind", kind}, {"extension_name", extension.GetName()}});
    const auto report = [&](ObjectAction action) {
      if (observer) observer({action, gvk, key.namespace_, key.name});
    };

    kube::Unstructured deleteObj;
    std::string readNamespace = key.namespace_;
    if (!readNamespace.empty()) deleteObj.SetNamespace(readNamespace);
    deleteObj.SetGVK(gvk);

    if (auto got = c.Get({readNamespace, key.name}, deleteObj); !got) {
      // Someone removed it already: what this step exists to do is done.
      if (kube::IsNotFound(got.error())) {
        log.Info("resource already deleted");
        report(ObjectAction::kAlreadyDeleted);
        continue;
      }
      return base::Fail(base::Wrap(got.error(), "get object " + key.name + " of kind " + kind +
                                                    " from previous version of extension"));
    }
    if (auto why = pruneRefusal(key, deleteObj, extension, ownerUID)) {
      log.WithField("reason", *why)
          .Warn("not deleting an object of the previous version: not deployed by this extension");
      refused.push_back(ObjectName(key.GroupKind, key.namespace_, key.name));
      report(ObjectAction::kNotOwned);
      continue;
    }
    const auto annotations = deleteObj.GetAnnotations();
    if (auto keep = annotations.find(kDoNotDeleteAnnotation);
        keep != annotations.end() && IsTrueText(keep->second)) {
      log.Info("preserving as it is annotated with do-not-delete");
      report(ObjectAction::kKept);
      continue;
    }
    // Deleted only while it is still the object judged above: a uid
    // precondition, so that one made anew meanwhile by someone else stays.
    kube::DeleteOptions options;
    options.precondition_uid = deleteObj.GetUID();
    if (auto deleted = c.Delete(deleteObj, options); !deleted) {
      // Gone between the read and the delete: done all the same.
      if (kube::IsNotFound(deleted.error())) {
        log.Info("resource already deleted");
        report(ObjectAction::kAlreadyDeleted);
        continue;
      }
      return base::Fail(base::Wrap(
          deleted.error(), "delete object " + key.name + " of kind " + kind +
                               " from previous version of extension " + extension.GetName()));
    }
    log.Info("deleted resource");
    report(ObjectAction::kDeleted);
  }
  if (!refused.empty() && warn) {
    warn(kReasonNotDeployedByExtension,
         "kept " + ObjectsText(refused.size()) + " that the previous configuration names: " +
             FirstNames(refused) + "; not deployed by this extension");
  }
  return base::Ok();
}

}  // namespace operations
