// The extension's ownership records: its ExtensionResourceOwner and its
// ExtensionIntegration.
#include "api/extension_integration.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/ownership.h"

namespace operations {
namespace {

// Sets `owner` as the controller of `object`; true when the references
// changed, so that an unchanged record costs no write.
base::Result<bool> SetController(const kube::RuntimeObject& owner, kube::Object& object,
                                 const kube::Scheme& scheme) {
  const auto before = object.GetOwnerReferences();
  if (auto r = UpdateControllerReference(owner, object, scheme); !r) return base::Fail(r.error());
  return object.GetOwnerReferences() != before;
}

}  // namespace

base::Result<api::ExtensionResourceOwner> k8sutil::extensionResourceOwner(
    api::Extension& extension, std::optional<api::ExtensionResourceOwner> read) {
  auto name = ExtensionResourceOwnerName(extension.GetNamespace(), extension.GetName());
  if (!name) return base::Fail(name.error());

  api::ExtensionResourceOwner owner;
  owner.SetName(*name);
  kube::ObjectClient& typed = k8sClient.CachingClient();
  if (read) {
    owner = std::move(*read);
  } else if (auto got = typed.Get({"", *name}, owner); !got) {
    const base::Error& err = got.error();
    if (kube::IsExactNoMatch(err) && extension.GetName() == kKeelsonExtension) {
      // A cluster without the ownership kind: the bare owner, and the
      // extension is left as it is.
      api::ExtensionResourceOwner bare;
      bare.SetName(*name);
      return bare;
    }
    if (!kube::IsNotFound(err)) {
      return base::Fail(base::Wrap(err, "get extension resource owner"));
    }
    owner = api::ExtensionResourceOwner();
    owner.SetName(*name);
    owner.SetLabels({{std::string(kExtensionNameLabel), extension.GetName()},
                     {std::string(kExtensionNamespaceLabel), extension.GetNamespace()}});
    api::ExtensionResourceOwner built = owner;
    if (auto created = typed.Create(owner); !created) {
      if (!kube::IsAlreadyExists(created.error())) {
        return base::Fail(base::Wrap(created.error(), "create extension resource owner"));
      }
      owner = std::move(built);
    }
  }

  const auto labels = owner.GetLabels();
  if (labels.empty()) return base::Fail("extension resource owner labels empty");
  auto label = [&](std::string_view key) {
    auto it = labels.find(std::string(key));
    return it == labels.end() ? std::string() : it->second;
  };
  if (label(kExtensionNameLabel) != extension.GetName() ||
      label(kExtensionNamespaceLabel) != extension.GetNamespace()) {
    return base::Fail("name collision while creating extension resource owner");
  }

  auto changed = SetController(owner, extension, scheme);
  if (!changed) return base::Fail(base::Wrap(changed.error(), "set extension's owner reference"));
  if (*changed) {
    if (auto updated = k8sClient.DynamicClient().Update(extension); !updated) {
      return base::Fail(base::Wrap(updated.error(), "update extension's owner reference"));
    }
  }
  return owner;
}

base::Result<void> k8sutil::createExtnIntegrationIfAbsent(
    const api::Extension& extension, const api::ExtensionResourceOwner& extnResOwner) {
  api::integration::ExtensionIntegration integration;
  integration.SetName(extension.GetName());
  integration.SetNamespace(extension.GetNamespace());
  kube::ObjectClient& typed = k8sClient.CachingClient();
  if (auto got = typed.Get({extension.GetNamespace(), extension.GetName()}, integration); !got) {
    if (!kube::IsNotFound(got.error())) {
      return base::Fail(base::Wrap(
          got.error(), "get extension integration cr for extension " + extension.GetName()));
    }
    integration = api::integration::ExtensionIntegration();
    integration.SetName(extension.GetName());
    integration.SetNamespace(extension.GetNamespace());
    if (auto created = typed.Create(integration); !created) {
      if (kube::IsAlreadyExists(created.error())) return base::Ok();
      return base::Fail(base::Wrap(
          created.error(), "create extension integration cr for extension " + extension.GetName()));
    }
  }

  auto changed = SetController(extnResOwner, integration, scheme);
  if (!changed) {
    return base::Fail(base::Wrap(changed.error(), "set extension integration's owner reference"));
  }
  if (*changed) {
    if (auto updated = k8sClient.DynamicClient().Update(integration); !updated) {
      return base::Fail(
          base::Wrap(updated.error(), "update extension integration's owner reference"));
    }
  }
  return base::Ok();
}

}  // namespace operations
