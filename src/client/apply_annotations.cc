/*
 * Keeps an object's own encoding as text in one of its annotations. Readers use a lookup that
 * leaves the object alone; writers use one that first creates the missing maps.
 * GetModifiedConfiguration takes the key out, encodes the object and puts a text back under the
 * key. CreateApplyAnnotation runs it without `annotate` and stores the result, so a stored
 * configuration does not contain the one before it.
 */
#include "client/apply_annotations.h"

#include "json/json.h"

namespace client {
namespace {

using Json = nlohmann::json;

const std::string kKey(kLastAppliedConfigAnnotation);

// The metadata.annotations map for reading: nullptr when there is none.
base::Result<const Json*> ReadAnnotations(const kube::Unstructured& obj) {
  const Json& root = obj.Object();
  if (!root.is_object()) return base::Fail("object is not a JSON object");
  auto meta = root.find("metadata");
  if (meta == root.end() || meta->is_null()) return nullptr;
  if (!meta->is_object()) return base::Fail("metadata is not a map");
  auto annotations = meta->find("annotations");
  if (annotations == meta->end() || annotations->is_null()) return nullptr;
  if (!annotations->is_object()) return base::Fail("metadata.annotations is not a map");
  return &*annotations;
}

// The metadata.annotations map for writing, created empty when missing. An
// empty map stays in the object (and in its encoding), as Go's schemaless
// objects keep a set empty map.
base::Result<Json*> MutableAnnotations(kube::Unstructured& obj) {
  // The shapes are checked before the writes below, because operator[] with a string key throws on
  // JSON that is neither a map nor null. With metadata "x" the caller gets an error and the object
  // is unchanged.
  if (auto read = ReadAnnotations(obj); !read) return base::Fail(read.error());
  Json& meta = obj.Object()["metadata"];
  if (meta.is_null()) meta = Json::object();
  Json& annotations = meta["annotations"];
  if (annotations.is_null()) annotations = Json::object();
  return &annotations;
}

}  // namespace

Encoder SchemalessJSONEncoder() {
  return [](const kube::Unstructured& obj) -> base::Result<std::string> {
    return json::Encode(obj.Object());
  };
}

base::Result<std::optional<std::string>> GetOriginalConfiguration(const kube::Unstructured& obj) {
  auto annotations = ReadAnnotations(obj);
  if (!annotations) return base::Fail(annotations.error());
  if (*annotations == nullptr) return std::optional<std::string>();
  auto it = (*annotations)->find(kKey);
  if (it == (*annotations)->end()) return std::optional<std::string>();
  if (!it->is_string()) return base::Fail("annotation " + kKey + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<void> setOriginalConfiguration(kube::Unstructured& obj, std::string_view original) {
  // Returning before MutableAnnotations keeps an empty text from leaving an empty annotations map
  // behind.
  if (original.empty()) return base::Ok();
  auto annotations = MutableAnnotations(obj);
  if (!annotations) return base::Fail(annotations.error());
  (**annotations)[kKey] = std::string(original);
  return base::Ok();
}

base::Result<std::string> GetModifiedConfiguration(kube::Unstructured& obj, bool annotate,
                                                   const Encoder& encoder) {
  auto annotations = MutableAnnotations(obj);
  if (!annotations) return base::Fail(annotations.error());
  std::string original;
  if (auto it = (*annotations)->find(kKey); it != (*annotations)->end() && it->is_string()) {
    // A copy is needed, since the erase below destroys the stored string.
    original = it->get<std::string>();
  }
  (*annotations)->erase(kKey);

  // First without the annotation, so that the configuration never nests an
  // older one.
  auto modified = encoder(obj);
  if (!modified) return base::Fail(modified.error());
  if (annotate) {
    (**MutableAnnotations(obj))[kKey] = *modified;
    // For {"a":1} the first encoding is {"a":1,"metadata":{"annotations":{}}} and a newline; this
    // second one holds that whole text, escaped, as the value of the key.
    modified = encoder(obj);
    if (!modified) {
      (**MutableAnnotations(obj)).erase(kKey);
      return base::Fail(modified.error());
    }
  }
  (**MutableAnnotations(obj))[kKey] = original;
  // The object has its earlier text again, or an empty one. A caller that wants the new text on
  // the object sets it, as CreateApplyAnnotation does.
  return modified;
}

base::Result<void> CreateApplyAnnotation(kube::Unstructured& obj, const Encoder& encoder) {
  auto modified = GetModifiedConfiguration(obj, false, encoder);
  if (!modified) return base::Fail(modified.error());
  return setOriginalConfiguration(obj, *modified);
}

}  // namespace client
