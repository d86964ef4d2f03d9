// The ignore-fields annotation: how its list is read, and how the fields it
// names take their live value before the three-way patch is computed, so
// that the patch leaves them alone. What the server makes of it is tested
// against the control plane in writers_test.cc.
#include "client/ignore_fields.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/merge_patch.h"

namespace client {
namespace {

using Json = nlohmann::json;

// Dereferences the parse result unchecked, so pass only text known to be valid JSON.
Json J(std::string_view text) { return *::json::Parse(text); }

// Which fields an author may leave to other writers: what makes the object
// the extension's (its type, identity, ownership, the program's labels and
// annotations) stays the program's, whatever the annotation lists. Each
// refusal names the pointer.
TEST(IgnoredFieldsTest, LeavesOnlyFieldsThatAreNotTheProgramsToOtherWriters) {
  // The domain is set at build time, so the expected pointers are put together from it rather than
  // spelled out.
  const std::string domain = QUILLON_SYSTEM_DOMAIN;
  // In a pointer ~1 stands for a slash, so /data/a~1b names the key a/b. A single foreign label or
  // annotation may be given away, but not the whole map, which would take the program's own keys
  // with it, nor a path below a label, whose value is a string.
  struct Case {
    std::string pointer;
    bool allowed;
  } cases[] = {
      {"/spec/replicas", true},
      {"/spec", true},
      {"/data/a~1b", true},
      {"/stringData/password", true},
      {"/rules", true},
      {"/webhooks/*/clientConfig/caBundle", true},
      {"/metadata/labels/team", true},
      {"/metadata/annotations/cert-manager.io~1inject-ca-from", true},
      {"/metadata/labels/" + domain + "~1managed", false},
      {"/metadata/labels/corva-extension-name", false},
      {"/metadata/labels/corva-extension-version", false},
      {"/metadata/annotations/" + domain + "~1extension-version", false},
      {"/metadata/annotations/" + domain + "~1ignore-fields", false},
      {"/metadata/annotations/" + domain + "~1do-not-delete", false},
      {"/metadata/annotations/kubectl.kubernetes.io~1last-applied-configuration", false},
      {"/metadata/labels", false},
      {"/metadata/annotations", false},
      {"/metadata/labels/team/x", false},
      {"/apiVersion", false},
      {"/kind", false},
      {"/metadata", false},
      {"/metadata/name", false},
      {"/metadata/namespace", false},
      {"/metadata/ownerReferences", false},
      {"/metadata/ownerReferences/0/uid", false},
      {"/metadata/finalizers", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    kube::Unstructured obj(J(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})"));
    // An allowed pointer comes first each time, so a refusal must be due to c.pointer, and one
    // refused entry fails the whole list.
    obj.SetAnnotations({{IgnoreFieldsAnnotation(), "/spec/replicas, " + c.pointer}});
    auto got = IgnoredFields(obj);
    EXPECT_EQ(got.has_value(), c.allowed);
    if (!got) {
      // The message must quote the offending pointer as it was written, escapes included, and not
      // the valid one before it.
      EXPECT_TRUE(got.error().Message().starts_with("annotation " + IgnoreFieldsAnnotation() +
                                                    ": \"" + c.pointer + "\" names "))
          << got.error().Message();
    }
  }
}

TEST(IgnoredFieldsTest, ReadsPointersSeparatedByCommasOrLines) {
  // Entries are trimmed, blank ones are dropped and the order is kept: the text with line breaks,
  // a tab and a trailing comma gives just two pointers. In the bad escape case, ~2 is refused
  // because JSON pointers know only ~0 and ~1.
  struct Case {
    const char* name;
    std::optional<std::string> annotation;  // none: no annotation
    std::vector<std::string> want;
    std::string error;  // "" for success
  } cases[] = {
      {"no annotation", std::nullopt, {}, ""},
      {"commas",
       "/spec/replicas, /webhooks/*/clientConfig/caBundle",
       {"/spec/replicas", "/webhooks/*/clientConfig/caBundle"},
       ""},
      {"lines, blanks and empty entries",
       "\n  /spec/replicas\r\n\n\t/data/a~1b ,\n",
       {"/spec/replicas", "/data/a~1b"},
       ""},
      {"empty", "", {}, ""},
      {"not a pointer",
       "/spec/replicas, spec/template",
       {},
       "annotation quillon.dev/ignore-fields: \"spec/template\" is not a JSON pointer to a field"},
      {"bad escape",
       "/metadata/annotations/a~2b",
       {},
       "annotation quillon.dev/ignore-fields: \"/metadata/annotations/a~2b\" is not a JSON "
       "pointer to a field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured obj(J(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})"));
    // A missing annotation and an empty one are different inputs with the same result: success
    // with no pointers.
    if (c.annotation) obj.SetAnnotations({{IgnoreFieldsAnnotation(), *c.annotation}});
    auto got = IgnoredFields(obj);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(KeepLiveFieldsTest, NamedFieldsTakeTheLiveValueOnBothSides) {
  // In the first case live has 5 replicas and both other sides say 3. Both are rewritten to 5, so
  // the patch sees nothing to set or delete there, while paused, which is not named, still goes
  // from false to true. Where live lacks the field, it is taken out of both sides instead.
  struct Case {
    const char* name;
    std::vector<std::string> pointers;
    // A null original must stay null: the live value is not written into a configuration that does
    // not exist.
    std::string live, modified, original;  // original "null" when there is none
    std::string want_modified, want_original;
    // Lists only the fields where the configuration differed from live, with each star replaced by
    // the index it matched. The third webhook is left out because live has no element 2 to take a
    // value from, so the configured one stands.
    std::vector<std::string> want_kept;
  } cases[] = {
      {"a scalar another writer changed",
       {"/spec/replicas"},
       R"({"spec":{"replicas":5,"paused":false}})",
       R"({"spec":{"replicas":3,"paused":true}})",
       R"({"spec":{"replicas":3,"paused":true}})",
       R"({"spec":{"replicas":5,"paused":true}})",
       R"({"spec":{"replicas":5,"paused":true}})",
       {"/spec/replicas"}},
      {"a scalar as configured is not reported",
       {"/spec/replicas"},
       R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3}})",
       {}},
      {"every element of a list; one only the configuration has",
       {"/webhooks/*/clientConfig/caBundle"},
       R"({"webhooks":[{"name":"a","clientConfig":{"caBundle":"QQ==","url":"u"}},
                       {"name":"b","clientConfig":{"caBundle":"Qg=="}}]})",
       R"({"webhooks":[{"name":"a","clientConfig":{"url":"u"}},{"name":"b","clientConfig":{}},
                       {"name":"c","clientConfig":{"caBundle":"Qw=="}}]})",
       R"({"webhooks":[{"name":"a","clientConfig":{"url":"u"}}]})",
       R"({"webhooks":[{"name":"a","clientConfig":{"caBundle":"QQ==","url":"u"}},
                       {"name":"b","clientConfig":{"caBundle":"Qg=="}},
                       {"name":"c","clientConfig":{"caBundle":"Qw=="}}]})",
       R"({"webhooks":[{"name":"a","clientConfig":{"caBundle":"QQ==","url":"u"}}]})",
       {"/webhooks/0/clientConfig/caBundle", "/webhooks/1/clientConfig/caBundle"}},
      {"one index of a list",
       {"/webhooks/1/clientConfig/caBundle"},
       R"({"webhooks":[{"clientConfig":{"caBundle":"QQ=="}},{"clientConfig":{"caBundle":"Qg=="}}]})",
       R"({"webhooks":[{"clientConfig":{}},{"clientConfig":{}}]})",
       "null",
       R"({"webhooks":[{"clientConfig":{}},{"clientConfig":{"caBundle":"Qg=="}}]})",
       "null",
       {"/webhooks/1/clientConfig/caBundle"}},
      {"a field the live object lacks is neither set nor removed",
       {"/spec/replicas"},
       R"({"spec":{"paused":false}})",
       R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3}})",
       R"({"spec":{}})",
       R"({"spec":{}})",
       {"/spec/replicas"}},
      {"an escaped key; a parent the configuration lacks",
       {"/metadata/annotations/example.com~1owner"},
       R"({"metadata":{"name":"x","annotations":{"example.com/owner":"ops"}}})",
       R"({"metadata":{"name":"x"}})",
       R"({"metadata":{"name":"x","annotations":{"example.com/owner":"dev"}}})",
       R"({"metadata":{"name":"x","annotations":{"example.com/owner":"ops"}}})",
       R"({"metadata":{"name":"x","annotations":{"example.com/owner":"ops"}}})",
       {"/metadata/annotations/example.com~1owner"}},
      {"a star names no key of a map",
       {"/data/*"},
       R"({"data":{"a":"1"}})",
       R"({"data":{"a":"2"}})",
       "null",
       R"({"data":{"a":"2"}})",
       "null",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Constant because live is only read; modified and original are rewritten in place.
    const Json live = J(c.live);
    Json modified = J(c.modified);
    Json original = J(c.original);
    const std::vector<std::string> kept = KeepLiveFields(c.pointers, live, modified, original);
    EXPECT_EQ(modified, J(c.want_modified));
    EXPECT_EQ(original, J(c.want_original));
    EXPECT_EQ(kept, c.want_kept);
    // The patch computed afterwards leaves the named fields alone: applied
    // to the live object, it keeps their live values.
    auto patch = ::json::CreateThreeWayMergePatch(original, modified, live);
    ASSERT_TRUE(patch.has_value()) << patch.error().Message();
    // A merge patch replaces lists whole, so for the webhooks the patch itself has to carry the
    // live caBundle values, which it gets from the rewritten modified.
    auto after = ::json::MergePatch(live, *patch);
    ASSERT_TRUE(after.has_value());
    for (const std::string& pointer : kept) {
      // This works because the kept pointers are concrete; a star would be taken as a literal key
      // here.
      const Json::json_pointer at(pointer);
      // Comparing presence first covers the field that live lacks: it must be absent from the
      // result as well.
      EXPECT_EQ(after->contains(at), live.contains(at)) << pointer;
      // at() throws on a missing path, so values are compared only where live has the field.
      if (live.contains(at)) {
        EXPECT_EQ(after->at(at), live.at(at)) << pointer;
      }
    }
  }
}

}  // namespace
}  // namespace client
