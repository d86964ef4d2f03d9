// The objects of an extension's previous version, and their removal once
// the current version has been deployed.
#include <cctype>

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
    const kube::GroupVersionKind gvk = obj.GetGVK();
    std::string ns = obj.GetNamespace();
    auto namespaced = k8sClient.IsNamespaceScoped(gvk);
    if (!namespaced) {
      return base::Fail(
          base::Wrap(namespaced.error(), "identify whether object is namespace scoped"));
    }
    // A cluster-scoped object has no namespace, whatever its text names: the
    // current version's object of the same name must meet this key.
    if (!*namespaced) {
      ns.clear();
    } else if (ns.empty()) {
      ns = extension.GetNamespace();
    }
    out[typeKey{gvk.GK(), obj.GetName(), std::move(ns)}] = gvk;
  }
  return out;
}

base::Result<void> k8sutil::deletePreviousVersionObjects(const api::Extension& extension,
                                                         kube::ObjectClient& c,
                                                         const PreviousVersionObjects& objects) {
  for (const auto& [key, gvk] : objects) {
    const std::string& kind = key.GroupKind.kind;
    const logging::Logger log = logger.WithFields(
        {{"resource_name", key.name}, {"kind", kind}, {"extension_name", extension.GetName()}});
    const auto report = [&](ObjectAction action) {
      if (observer) observer({action, gvk, key.namespace_, key.name});
    };

    kube::Unstructured deleteObj;
    auto namespaced = k8sClient.IsNamespaceScoped(gvk);
    if (!namespaced) {
      return base::Fail(base::Wrap(
          namespaced.error(),
          "identify whether object " + key.name + " of kind " + kind + " is namespace scoped"));
    }
    std::string readNamespace;
    if (*namespaced) {
      readNamespace = key.namespace_;
      deleteObj.SetNamespace(key.namespace_);
    }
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
    const auto annotations = deleteObj.GetAnnotations();
    if (auto keep = annotations.find(kDoNotDeleteAnnotation);
        keep != annotations.end() && IsTrueText(keep->second)) {
      log.Info("preserving as it is annotated with do-not-delete");
      report(ObjectAction::kKept);
      continue;
    }
    if (auto deleted = c.Delete(deleteObj); !deleted) {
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
  return base::Ok();
}

}  // namespace operations
