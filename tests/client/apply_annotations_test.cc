/*
 * Checks how an object's configuration is stored in, and read back from, its own last-applied
 * annotation. CreateApplyAnnotation encodes the object and puts the text on it;
 * GetModifiedConfiguration returns the encoding, with or without that text inside, and on success
 * gives the object its former text back. GetOriginalConfiguration reads the text and returns an
 * empty optional when the key is absent. The encoder is passed in, so a test can make a chosen
 * call fail and look at the state the object is left in.
 */
#include "client/apply_annotations.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace client {
namespace {

using Json = nlohmann::json;

kube::Unstructured Obj(std::string_view text) { return kube::Unstructured(*json::Parse(text)); }

// The annotation has to exist, since the lookup is not checked and the result is converted
// straight to a string.
std::string Annotation(const kube::Unstructured& obj) {
  return obj.Object()["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)];
}

TEST(ApplyAnnotationsTest, CreateApplyAnnotationHoldsTheCanonicalEncoding) {
  // Expected texts are what kubectl 1.32 stored for the same manifests with
  // `kubectl apply` (schemaless path) against a v1.20 API server.
  struct Case {
    std::string_view object;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"x","namespace":"ns"},"data":{"k":"<v> & w","n":"a\nb","f":"1.0"}})",
       "{\"apiVersion\":\"v1\",\"data\":{\"f\":\"1.0\",\"k\":\"\\u003cv\\u003e \\u0026 "
       "w\",\"n\":\"a\\nb\"},"
       "\"kind\":\"ConfigMap\",\"metadata\":{\"annotations\":{},\"name\":\"x\",\"namespace\":"
       "\"ns\"}}\n"},
      {R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"s","namespace":"ns","annotations":{"team":"é"}},"spec":{"ports":[{"port":80,"targetPort":8080.0}]}})",
       "{\"apiVersion\":\"v1\",\"kind\":\"Service\",\"metadata\":{\"annotations\":{\"team\":"
       "\"\xc3\xa9\"},"
       "\"name\":\"s\",\"namespace\":\"ns\"},\"spec\":{\"ports\":[{\"port\":80,\"targetPort\":8080}"
       "]}}\n"},
  };
  for (const auto& c : cases) {
    kube::Unstructured obj = Obj(c.object);
    ASSERT_TRUE(CreateApplyAnnotation(obj, SchemalessJSONEncoder()).has_value());
    EXPECT_EQ(Annotation(obj), c.want);
    auto original = GetOriginalConfiguration(obj);
    ASSERT_TRUE(original.has_value());
    // The fallback text tells a missing annotation from one that is stored but empty.
    EXPECT_EQ(original->value_or("<none>"), c.want);
  }
}

TEST(ApplyAnnotationsTest, CreateApplyAnnotationReplacesAnOlderOne) {
  kube::Unstructured obj = Obj(R"({"kind":"ConfigMap","metadata":{"name":"x","annotations":{
      "kubectl.kubernetes.io/last-applied-configuration":"{\"old\":true}\n","keep":"me"}}})");
  // The old text must not be part of the new one, otherwise each apply would nest the one before
  // it; keep stays both on the object and in the text.
  ASSERT_TRUE(CreateApplyAnnotation(obj, SchemalessJSONEncoder()).has_value());
  EXPECT_EQ(
      Annotation(obj),
      "{\"kind\":\"ConfigMap\",\"metadata\":{\"annotations\":{\"keep\":\"me\"},\"name\":\"x\"}}\n");
  EXPECT_EQ(obj.Object()["metadata"]["annotations"]["keep"], "me");
}

// The object is encoded twice: first without the annotation's text to get inner, then with inner
// stored in it to get the returned text.
TEST(ApplyAnnotationsTest, GetModifiedConfigurationAnnotated) {
  kube::Unstructured obj = Obj(R"({"kind":"ConfigMap","metadata":{"name":"x"}})");
  auto modified = GetModifiedConfiguration(obj, true, SchemalessJSONEncoder());
  ASSERT_TRUE(modified.has_value());
  const std::string inner =
      "{\"kind\":\"ConfigMap\",\"metadata\":{\"annotations\":{},\"name\":\"x\"}}\n";
  Json want = {
      {"kind", "ConfigMap"},
      {"metadata", {{"name", "x"}, {"annotations", {{kLastAppliedConfigAnnotation, inner}}}}}};
  EXPECT_EQ(*modified, json::Encode(want));
  // The object keeps the key, with the empty text it had.
  EXPECT_EQ(Annotation(obj), "");
  auto original = GetOriginalConfiguration(obj);
  ASSERT_TRUE(original.has_value());
  // Present but empty, which is different from the empty optional of an object without the key.
  EXPECT_EQ(*original, std::optional<std::string>(""));
}

TEST(ApplyAnnotationsTest, GetModifiedConfigurationRestoresTheOldText) {
  kube::Unstructured obj = Obj(R"({"metadata":{"annotations":{
      "kubectl.kubernetes.io/last-applied-configuration":"old"}}})");
  auto modified = GetModifiedConfiguration(obj, false, SchemalessJSONEncoder());
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(*modified, "{\"metadata\":{\"annotations\":{}}}\n");
  EXPECT_EQ(Annotation(obj), "old");
}

TEST(ApplyAnnotationsTest, EncoderFailureLeavesTheObjectWithoutTheKey) {
  int calls = 0;
  // Fails when the count reaches 2, so a count that starts at 0 lets one encoding through and
  // breaks the next.
  Encoder fail_second = [&calls](const kube::Unstructured& o) -> base::Result<std::string> {
    if (++calls == 2) return base::Fail("encoder broke");
    return json::Encode(o.Object());
  };
  for (bool annotate : {false, true}) {
    calls = annotate ? 0 : 1;  // without annotate, the first call fails
    kube::Unstructured obj = Obj(R"({"metadata":{"annotations":{
        "kubectl.kubernetes.io/last-applied-configuration":"old","x":"y"}}})");
    auto modified = GetModifiedConfiguration(obj, annotate, fail_second);
    ASSERT_FALSE(modified.has_value());
    EXPECT_EQ(modified.error().Message(), "encoder broke");
    EXPECT_EQ(obj.Object()["metadata"]["annotations"], (Json{{"x", "y"}})) << annotate;
    EXPECT_FALSE(
        CreateApplyAnnotation(obj, [](const kube::Unstructured&) -> base::Result<std::string> {
          return base::Fail("no");
        }).has_value());
  }
}

TEST(ApplyAnnotationsTest, OriginalConfiguration) {
  auto none = GetOriginalConfiguration(Obj(R"({"metadata":{"name":"x"}})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(GetOriginalConfiguration(Obj("{}"))->has_value());

  kube::Unstructured obj = Obj(R"({"metadata":{"name":"x"}})");
  // Storing an empty text here adds nothing, not even an empty annotations object.
  ASSERT_TRUE(setOriginalConfiguration(obj, "").has_value());
  EXPECT_EQ(json::Marshal(obj.Object()), R"({"metadata":{"name":"x"}})");
  ASSERT_TRUE(setOriginalConfiguration(obj, "{\"a\":1}\n").has_value());
  EXPECT_EQ(GetOriginalConfiguration(obj)->value_or(""), "{\"a\":1}\n");
}

TEST(ApplyAnnotationsTest, MalformedMetadataIsAnError) {
  const std::string_view cases[] = {
      R"({"metadata":"x"})",
      R"({"metadata":{"annotations":["a"]}})",
      R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":1}}})",
  };
  for (auto text : cases) {
    kube::Unstructured obj = Obj(text);
    EXPECT_FALSE(GetOriginalConfiguration(obj).has_value()) << text;
  }
  // The third text is left out: its metadata and annotations have the right shape, only the stored
  // value is not a string. The inputs are written compactly so that Marshal can reproduce them
  // exactly.
  for (auto text : {cases[0], cases[1]}) {
    kube::Unstructured obj = Obj(text);
    EXPECT_FALSE(setOriginalConfiguration(obj, "x").has_value()) << text;
    EXPECT_FALSE(CreateApplyAnnotation(obj, SchemalessJSONEncoder()).has_value()) << text;
    EXPECT_EQ(json::Marshal(obj.Object()), text) << "unchanged";
  }
}

}  // namespace
}  // namespace client
