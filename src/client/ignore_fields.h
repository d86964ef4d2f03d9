// Fields of an object that its configuration leaves to other writers.
//
// Some fields of a deployed object are written by someone else on purpose: a
// HorizontalPodAutoscaler sets a Deployment's replicas, cert-manager's CA
// injector fills in a webhook's caBundle. Applying the configuration would
// put the configured value back on every run and start a write fight. An
// object opts out field by field with the annotation IgnoreFieldsAnnotation()
// in its manifest: a list of JSON pointers (RFC 6901), separated by commas
// or line breaks, in which a token "*" stands for every index of a list:
//
//   quillon.dev/ignore-fields: /spec/replicas, /webhooks/*/clientConfig/caBundle
//
// Before the three-way patch is computed, each named field takes its live
// value in both the new and the last-applied configuration, so the patch
// neither sets nor removes it; a field the live object lacks is taken out of
// both. A field in a list element the live object does not have (a webhook
// added by this configuration) has no live value and is sent as configured,
// as is every field of an object that is created.
#ifndef QUILLON_CLIENT_IGNORE_FIELDS_H_
#define QUILLON_CLIENT_IGNORE_FIELDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/system.h"
#include "kube/object.h"

namespace client {

// The annotation that lists the fields left to other writers.
inline std::string IgnoreFieldsAnnotation() {
  return std::string(base::kSystemDomain) + "/ignore-fields";
}

// Whether `pointer` is a JSON pointer (see IgnoredFields) that may name a
// field left to other writers. What makes an object the extension's stays
// the program's, whatever an author lists:
// its type (/apiVersion, /kind), its identity and ownership (/metadata and
// everything under it but one label or annotation: name, namespace, owner
// references, finalizers, ...), and the labels and annotations the program
// writes itself (the extension's name and version labels, the managed mark,
// every key of the system domain, kubectl's last-applied record). Fields
// elsewhere (/spec, /data, /stringData, /rules, /webhooks, ...) and other
// writers' labels and annotations (/metadata/labels/<key>) are taken. A
// refusal names the pointer.
[[nodiscard]] base::Result<void> CheckIgnoredField(std::string_view pointer);

// The JSON pointers listed by the object's ignore-fields annotation, in the
// order written; empty when it has none. Fails, naming the entry, on an
// entry that is not a JSON pointer to a field (it must start with "/", and
// "~" must be followed by "0" or "1"), or that CheckIgnoredField refuses.
[[nodiscard]] base::Result<std::vector<std::string>> IgnoredFields(const kube::Unstructured& obj);

// Gives every field that `pointers` name the value it has in `live`, in
// `modified` and in `original` (the last-applied configuration; null when
// there is none), as described above. Returns the concrete pointers (list
// indices filled in) of the fields whose configured value differs from the
// live one: the fields the patch would have changed and now keeps.
std::vector<std::string> KeepLiveFields(const std::vector<std::string>& pointers,
                                        const nlohmann::json& live, nlohmann::json& modified,
                                        nlohmann::json& original);

}  // namespace client

#endif  // QUILLON_CLIENT_IGNORE_FIELDS_H_
