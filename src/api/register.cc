/*
 * Names the API group and registers its kinds in a scheme. AddToScheme runs one shared builder,
 * whose functions each add a kind together with its list type under the same group version.
 */
#include "api/register.h"

#include "api/agent.h"
#include "api/extension.h"
#include "base/system.h"

namespace api {
namespace {

template <typename T>
base::Result<void> AddKinds(kube::Scheme& scheme, const std::string& kind) {
  const kube::GroupVersion gv = SchemeGroupVersion();
  if (auto r = scheme.AddKnownType<T>(gv.WithKind(kind)); !r) return r;
  if (auto r = scheme.AddKnownType<kube::TypedList<T>>(gv.WithKind(kind + "List")); !r) return r;
  // Runs once per kind, so a full registration repeats it for the same group version.
  scheme.AddStandardKinds(gv);
  return base::Ok();
}

}  // namespace

const std::string& GroupName() {
  // Never freed, so the returned reference stays valid while other static objects are destroyed at
  // exit.
  static const std::string* name = new std::string("clusters." + std::string(base::kSystemDomain));
  return *name;
}

kube::GroupVersion SchemeGroupVersion() { return {GroupName(), kVersion}; }

const kube::SchemeBuilder& SchemeBuilder() {
  static const kube::SchemeBuilder* builder = [] {
    auto* b = new kube::SchemeBuilder(SchemeGroupVersion());
    b->Register([](kube::Scheme& s) { return AddKinds<Agent>(s, "Agent"); });
    b->Register([](kube::Scheme& s) { return AddKinds<Extension>(s, "Extension"); });
    b->Register([](kube::Scheme& s) {
      return AddKinds<ExtensionResourceOwner>(s, "ExtensionResourceOwner");
    });
    return b;
  }();
  return *builder;
}

base::Result<void> AddToScheme(kube::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace api
