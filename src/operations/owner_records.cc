// The extension's ownership records: its ExtensionResourceOwner and its
// ExtensionIntegration.
#include "api/extension_integration.h"
#include "kube/errors.h"
#include "kube/rest_mapper.h"
#include "operations/k8sutil.h"
#include "operations/keys.h"
#include "operations/listed_records.h"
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

// A record whose create met an existing one, read: by a list selecting its
// name when the pass's lists worked (their right is the one the pass
// holds), else by a get.
template <typename T, typename ListOne>
base::Result<T> ReadAgain(kube::ObjectClient& client, const std::string& namespace_,
                          const std::string& name, bool listed, const ListOne& listOne) {
  T record;
  if (!listed) {
    if (auto got = client.Get({namespace_, name}, record); !got) return base::Fail(got.error());
    return record;
  }
  auto found = listOne();
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(name + " exists, but a list does not show it");
  return std::move(**found);
}

}  // namespace

base::Result<api::ExtensionResourceOwner> k8sutil::extensionResourceOwner(
    api::Extension& extension, std::optional<api::ExtensionResourceOwner> read) {
  auto name = ExtensionResourceOwnerName(extension.GetNamespace(), extension.GetName());
  if (!name) return base::Fail(name.error());

  api::ExtensionResourceOwner owner;
  owner.SetName(*name);
  kube::ObjectClient& typed = k8sClient.CachingClient();
  if (!read && listedOwner.known) read = std::move(listedOwner.record);
  // Not listed, as far as the lists know: created without a read.
  bool absent = listedOwner.known && !read;
  if (read) {
    owner = std::move(*read);
  } else if (!absent) {
    auto got = typed.Get({"", *name}, owner);
    if (!got) {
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
      absent = true;
    }
  }
  if (absent) {
    owner = api::ExtensionResourceOwner();
    owner.SetName(*name);
    owner.SetLabels({{std::string(kExtensionNameLabel), extension.GetName()},
                     {std::string(kExtensionNamespaceLabel), extension.GetNamespace()}});
    if (auto created = typed.Create(owner); created) {
      ownerCreated = true;
    } else {
      if (!kube::IsAlreadyExists(created.error())) {
        return base::Fail(base::Wrap(created.error(), "create extension resource owner"));
      }
      // Created meanwhile, or another extension's of the same name: read,
      // and checked below.
      auto found = ReadAgain<api::ExtensionResourceOwner>(typed, "", *name, listedOwner.known, [&] {
        return ListedRecords::ListOwner(typed, *name);
      });
      if (!found) return base::Fail(base::Wrap(found.error(), "get extension resource owner"));
      owner = std::move(*found);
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
  const std::string what = "extension integration cr for extension " + extension.GetName();
  bool absent = listedIntegration.known && !listedIntegration.record;
  if (listedIntegration.known && listedIntegration.record) {
    integration = std::move(*listedIntegration.record);
  } else if (!absent) {
    if (auto got = typed.Get({extension.GetNamespace(), extension.GetName()}, integration); !got) {
      if (!kube::IsNotFound(got.error())) return base::Fail(base::Wrap(got.error(), "get " + what));
      absent = true;
    }
  }
  if (absent) {
    // Created with its owner reference: one write instead of a create and
    // an update.
    integration = api::integration::ExtensionIntegration();
    integration.SetName(extension.GetName());
    integration.SetNamespace(extension.GetNamespace());
    if (auto r = SetController(extnResOwner, integration, scheme); !r) {
      return base::Fail(base::Wrap(r.error(), "set extension integration's owner reference"));
    }
    auto created = typed.Create(integration);
    if (created) return base::Ok();
    if (!kube::IsAlreadyExists(created.error())) {
      return base::Fail(base::Wrap(created.error(), "create " + what));
    }
    // Created meanwhile: read, and given the reference below if it lacks it.
    auto found = ReadAgain<api::integration::ExtensionIntegration>(
        typed, extension.GetNamespace(), extension.GetName(), listedIntegration.known, [&] {
          return ListedRecords::ListIntegration(typed, extension.GetNamespace(),
                                                extension.GetName());
        });
    if (!found) return base::Fail(base::Wrap(found.error(), "get " + what));
    integration = std::move(*found);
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
