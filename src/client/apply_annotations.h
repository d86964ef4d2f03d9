// The last-applied configuration that apply keeps on each object, in the
// annotation kubectl uses, so that kubectl and this system read each other's
// apply history.
//
// The configuration is the object's canonical JSON encoding (the schemaless
// JSON encoder: sorted keys, Go's escapes, one trailing newline) taken
// without the annotation itself.
#ifndef QUILLON_CLIENT_APPLY_ANNOTATIONS_H_
#define QUILLON_CLIENT_APPLY_ANNOTATIONS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/object.h"

namespace client {

inline constexpr std::string_view kLastAppliedConfigAnnotation =
    "kubectl.kubernetes.io/last-applied-configuration";

// Turns an object into configuration bytes.
using Encoder = std::function<base::Result<std::string>(const kube::Unstructured&)>;

// The schemaless JSON encoder: json::Encode of the object's JSON.
Encoder SchemalessJSONEncoder();

// The text of the last-applied annotation; nullopt when the object has none
// (an empty annotation gives empty text).
base::Result<std::optional<std::string>> GetOriginalConfiguration(const kube::Unstructured& obj);

// Sets the last-applied annotation to `original`; empty text changes nothing.
base::Result<void> setOriginalConfiguration(kube::Unstructured& obj, std::string_view original);

// The encoding of the object without its last-applied annotation; with
// `annotate`, the encoding of the object whose annotation holds that first
// encoding. Afterwards the object carries the annotation it had (empty text
// when it had none) and an annotation map, possibly empty, which the
// encoding also shows. A failed encoding leaves the object without the key.
base::Result<std::string> GetModifiedConfiguration(kube::Unstructured& obj, bool annotate,
                                                   const Encoder& encoder);

// Sets the last-applied annotation to the encoding of the object without it.
base::Result<void> CreateApplyAnnotation(kube::Unstructured& obj, const Encoder& encoder);

}  // namespace client

#endif  // QUILLON_CLIENT_APPLY_ANNOTATIONS_H_
