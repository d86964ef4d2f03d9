// Manifest rendering and decoding: an extension's objects text is a text
// template whose output is a stream of YAML documents, one Kubernetes object
// each. Nothing here touches a cluster.
#ifndef QUILLON_OPERATIONS_MANIFEST_H_
#define QUILLON_OPERATIONS_MANIFEST_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/object.h"

namespace operations {

// Splits `yamls` at every newline followed by "---", skips blank pieces and
// decodes each other piece into one object, in document order. Every piece
// must be a YAML mapping with a non-empty `kind`. Errors read
// "convert kubernetes yaml to json: ..." or "unmarshal kubernetes json: ...";
// the first failing piece ends the call.
base::Result<std::vector<kube::Unstructured>> FromString(std::string_view yamls);

// Renders `objects` as the template "extension" with the fields
// ImageRegistry (`imageRegistry`, or the default registry when empty) and
// Namespace, then decodes the output with FromString. Template errors read
// "template parse: ..." or "template execute: ...".
base::Result<std::vector<kube::Unstructured>> getKubernetesObjectsFromString(
    std::string_view objects, std::string_view imageRegistry, std::string_view namespace_);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_MANIFEST_H_
