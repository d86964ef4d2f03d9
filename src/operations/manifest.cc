#include "operations/manifest.h"

#include <string>
#include <utility>

#include "base/quote.h"
#include "base/system.h"
#include "gotmpl/template.h"
#include "yaml/yaml.h"

namespace operations {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSeparator = "\n---";

// Go's strings.TrimSpace idea of blank: Unicode white space (ASCII white
// space, NEL, NBSP, the Ogham, typographic and ideographic spaces, the line
// and paragraph separators).
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsSpaceRune(r.rune)) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// What the schemaless decoder of the client library accepts: an object with
// a non-empty string kind. A document that reads as null has no kind either.
// The document itself is not quoted in the error: manifests carry secrets.
base::Result<kube::Unstructured> DecodeObject(Json j, size_t document) {
  if (!j.is_object() && !j.is_null()) {
    return base::Fail("json: cannot unmarshal " + JsonTypeName(j) +
                      " into Go value of type map[string]interface {}");
  }
  auto kind = j.is_object() ? j.find("kind") : j.end();
  if (!j.is_object() || kind == j.end() || !kind->is_string() ||
      kind->get_ref<const std::string&>().empty()) {
    return base::Fail("Object 'Kind' is missing in document " + std::to_string(document));
  }
  return kube::Unstructured(std::move(j));
}

}  // namespace

base::Result<std::vector<kube::Unstructured>> FromString(std::string_view yamls) {
  return FromString(yamls, kManifestLimits.decoded_bytes);
}

base::Result<std::vector<kube::Unstructured>> FromString(std::string_view yamls,
                                                         uint64_t decodedBytes) {
  std::vector<kube::Unstructured> objects;
  yaml::DecodeBudget budget(decodedBytes);
  size_t document = 0;
  while (true) {
    size_t cut = yamls.find(kSeparator);
    std::string_view piece = yamls.substr(0, cut);
    ++document;
    if (!IsBlank(piece)) {
      // The object's place in the list, three times over as for the
      // elements of a decoded list (yaml/cost.h).
      budget.Charge(3 * sizeof(kube::Unstructured));
      auto json = yaml::ToJson(piece, budget);
      if (!json) return base::Fail(base::Wrap(json.error(), "convert kubernetes yaml to json"));
      auto object = DecodeObject(std::move(*json), document);
      if (!object) return base::Fail(base::Wrap(object.error(), "unmarshal kubernetes json"));
      objects.push_back(std::move(*object));
    }
    if (cut == std::string_view::npos) break;
    yamls.remove_prefix(cut + kSeparator.size());
  }
  return objects;
}

base::Result<std::vector<kube::Unstructured>> getKubernetesObjectsFromString(
    std::string_view objects, std::string_view imageRegistry, std::string_view namespace_) {
  return getKubernetesObjectsFromString(objects, imageRegistry, namespace_, kManifestLimits);
}

base::Result<std::vector<kube::Unstructured>> getKubernetesObjectsFromString(
    std::string_view objects, std::string_view imageRegistry, std::string_view namespace_,
    const ManifestLimits& limits) {
  gotmpl::Limits bounds;
  bounds.max_nodes = limits.template_nodes;
  bounds.max_output = limits.rendered_bytes;
  bounds.max_function_bytes = limits.rendered_bytes;
  bounds.max_stack = limits.template_stack;
  bounds.max_steps = limits.template_steps;
  // The parsed template is dropped before decoding: only the text is needed.
  auto text = [&]() -> base::Result<std::string> {
    auto tmpl = gotmpl::Template::Parse("extension", objects, bounds);
    if (!tmpl) return base::Fail(base::Wrap(tmpl.error(), "template parse"));
    std::string registry(imageRegistry.empty() ? base::kDefaultImageRegistry : imageRegistry);
    gotmpl::Value data =
        gotmpl::StructValue("operations.extensionMetaData",
                            {{"ImageRegistry", gotmpl::StringValue(std::move(registry))},
                             {"Namespace", gotmpl::StringValue(std::string(namespace_))}});
    auto out = tmpl->Execute(data, bounds);
    if (!out) return base::Fail(base::Wrap(out.error(), "template execute"));
    return out;
  }();
  if (!text) return base::Fail(text.error());
  return FromString(*text, limits.decoded_bytes);
}

}  // namespace operations
