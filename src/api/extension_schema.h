// The schema that the API server applies to an Extension, built into the
// program from the resource definition that deploy/ installs
// (deploy/crds/clusters.quillon.dev.yaml, read when the build is
// configured): one text is the source of what the cluster refuses and of
// what `quillon-render` reports offline, so a CI job can check an extension
// file before it reaches a cluster.
//
// Thread safety: the built-in text is parsed once, on first use, under a
// function-local static; the functions may be called from any thread.
#ifndef QUILLON_API_EXTENSION_SCHEMA_H_
#define QUILLON_API_EXTENSION_SCHEMA_H_

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/schema_validation.h"

namespace api {

// The resource definitions of deploy/crds as built in, verbatim.
std::string_view BuiltInResourceDefinitions();

// The openAPIV3Schema of the stored version of the Extension definition;
// an error only when the built-in text holds none (a broken build).
[[nodiscard]] base::Result<nlohmann::json> ExtensionSchema();

// The findings of an Extension object (as YAML or JSON decodes it) against
// that schema; empty when the API server would take it. Its status is left
// out: the server drops a status sent with the object on create and update
// (it is written through the status sub-resource). Fields that the schema
// does not declare are findings (see kube::ValidateAgainstSchema).
[[nodiscard]] base::Result<std::vector<kube::FieldError>> ValidateExtension(
    const nlohmann::json& extension);

}  // namespace api

#endif  // QUILLON_API_EXTENSION_SCHEMA_H_
