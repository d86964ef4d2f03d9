/*
 * Extracts the Extension schema from the built-in resource definitions and checks objects against
 * it. Validation asks for the schema, which is searched for on the first call and then kept for
 * the life of the process.
 */
#include "api/extension_schema.h"

#include <utility>

#include "yaml/yaml.h"

namespace api {
namespace {

using Json = nlohmann::json;

base::Result<Json> Find() {
  auto docs = yaml::ToJsonAll(BuiltInResourceDefinitions());
  if (!docs) return base::Fail(base::Wrap(docs.error(), "read the built-in resource definitions"));
  for (const Json& d : *docs) {
    if (!d.is_object() || d.value("kind", "") != "CustomResourceDefinition") continue;
    const Json spec = d.value("spec", Json::object());
    if (spec.value("names", Json::object()).value("kind", "") != "Extension") continue;
    for (const Json& v : spec.value("versions", Json::array())) {
      // A definition may list several versions, but only one is the stored one; the others are
      // skipped.
      if (!v.value("storage", false)) continue;
      const Json schema = v.value("schema", Json::object()).value("openAPIV3Schema", Json(nullptr));
      if (schema.is_object()) return schema;
    }
  }
  return base::Fail("the built-in resource definitions hold no schema for Extension");
}

}  // namespace

base::Result<Json> ExtensionSchema() {
  // A failure is kept as well, so later calls return the same error without parsing again.
  static const base::Result<Json> schema = Find();
  return schema;
}

base::Result<std::vector<kube::FieldError>> ValidateExtension(const Json& extension) {
  auto schema = ExtensionSchema();
  if (!schema) return base::Fail(schema.error());
  Json sent = extension;
  // Erasing by key throws on JSON that is not an object, so such input goes to the validator
  // unchanged.
  if (sent.is_object()) sent.erase("status");
  return kube::ValidateAgainstSchema(*schema, sent);
}

}  // namespace api
