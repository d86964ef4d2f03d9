#include "operations/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace operations {
namespace {

using Json = nlohmann::json;

std::vector<Json> Objects(const std::vector<kube::Unstructured>& list) {
  std::vector<Json> out;
  for (const auto& u : list) out.push_back(u.Object());
  return out;
}

struct DecodeCase {
  std::string name;
  std::string yamls;
  std::vector<std::string> want;  // JSON of each object, in order
  std::string error;              // the whole error text when it fails
};

// Cases print as their names, not as bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class FromStringTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(FromStringTest, Decodes) {
  const DecodeCase& c = GetParam();
  auto got = FromString(c.yamls);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value()) << Json(Objects(*got)).dump();
    EXPECT_EQ(got.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<Json> want;
  for (const auto& w : c.want) want.push_back(Json::parse(w));
  EXPECT_EQ(Objects(*got), want);
}

const std::string kA = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n";
const std::string kB = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: b\n";
const std::string kAJson = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}})";
const std::string kBJson = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"b"}})";

INSTANTIATE_TEST_SUITE_P(
    Table, FromStringTest,
    testing::Values(
        DecodeCase{"Empty", "", {}, ""},
        DecodeCase{"OnlySeparatorsAndBlankLines", "\n---\n  \n---\n\t\n---", {}, ""},
        // NBSP, an em space and an ideographic space are white space too.
        DecodeCase{
            "UnicodeSpacePiecesAreBlank", kA + "---\n\u00a0\u2003\n---\n\u3000\n", {kAJson}, ""},
        DecodeCase{"TwoObjectsInOrder", kA + "---\n" + kB, {kAJson, kBJson}, ""},
        DecodeCase{"TrailingSeparatorAddsNothing", kA + "---\n" + kB + "---", {kAJson, kBJson}, ""},
        DecodeCase{"LeadingMarkerIsADocumentStart", "---\n" + kA, {kAJson}, ""},
        DecodeCase{"CommentAfterSeparatorStays", kA + "--- # next\n" + kB, {kAJson, kBJson}, ""},
        DecodeCase{
            "BlankPiecesSkipped", "\n---\n" + kA + "\n---\n\n---\n" + kB, {kAJson, kBJson}, ""},
        DecodeCase{"YamlBooleansAndNumbers",
                   "kind: X\nspec:\n  enabled: on\n  quoted: 'on'\n  replicas: 3\n  ratio: 1.0\n",
                   {R"({"kind":"X","spec":{"enabled":true,"quoted":"on","replicas":3,"ratio":1}})"},
                   ""},
        DecodeCase{"CommentOnlyPieceIsNull",
                   kA + "---\n# nothing here\n",
                   {},
                   "unmarshal kubernetes json: Object 'Kind' is missing in document 2"},
        DecodeCase{"TopLevelList",
                   "- kind: A\n",
                   {},
                   "unmarshal kubernetes json: json: cannot unmarshal array into Go value of type "
                   "map[string]interface {}"},
        DecodeCase{"TopLevelScalar",
                   "just text\n",
                   {},
                   "unmarshal kubernetes json: json: cannot unmarshal string into Go value of type "
                   "map[string]interface {}"},
        DecodeCase{"MissingKind",
                   "apiVersion: v1\nmetadata: {name: a}\n",
                   {},
                   "unmarshal kubernetes json: Object 'Kind' is missing in document 1"},
        DecodeCase{"EmptyKind",
                   "kind: ''\n",
                   {},
                   "unmarshal kubernetes json: Object 'Kind' is missing in document 1"},
        DecodeCase{"KindNotText",
                   "kind: 1\n",
                   {},
                   "unmarshal kubernetes json: Object 'Kind' is missing in document 1"},
        DecodeCase{"FourHyphensLeaveOne",
                   kA + "----\n" + kB,
                   {},
                   "convert kubernetes yaml to json: yaml: line 1: did not find expected node "
                   "content"},
        DecodeCase{"BadYamlStopsEverything",
                   kA + "---\nkind: A\n  bad: 1\n---\n" + kB,
                   {},
                   "convert kubernetes yaml to json: yaml: line 3: mapping values are not allowed "
                   "in this context"},
        DecodeCase{"InfinityCannotBeJson",
                   "kind: A\nx: .inf\n",
                   {},
                   "convert kubernetes yaml to json: json: unsupported value: +Inf"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

struct RenderCase {
  std::string name;
  std::string objects;
  std::string registry;
  std::string namespace_;
  std::string want_image;      // spec.image of the single object
  std::string want_namespace;  // its metadata.namespace
  std::string error_prefix;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, Renders) {
  const RenderCase& c = GetParam();
  auto got = getKubernetesObjectsFromString(c.objects, c.registry, c.namespace_);
  if (!c.error_prefix.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.error_prefix)) << got.error().Message();
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Object()["spec"]["image"], c.want_image);
  EXPECT_EQ((*got)[0].GetNamespace(), c.want_namespace);
}

const std::string kTemplate =
    "kind: Pod\nmetadata:\n  name: p\n  namespace: {{ .Namespace }}\n"
    "spec:\n  image: {{.ImageRegistry}}/app:1.0\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RenderTest,
    testing::Values(
        RenderCase{"DefaultRegistry", kTemplate, "", "team-a", "registry.quillon.dev/app:1.0",
                   "team-a", ""},
        RenderCase{"OwnRegistry", kTemplate, "my.registry:5000", "team-b",
                   "my.registry:5000/app:1.0", "team-b", ""},
        RenderCase{"EmptyNamespace", kTemplate, "r", "", "r/app:1.0", "", ""},
        RenderCase{
            "BuiltinsWork",
            "kind: Pod\nspec:\n  image: {{ printf \"%s/x\" .ImageRegistry | printf \"%q\" }}\n",
            "r", "ns", "r/x", "", ""},
        RenderCase{"UnknownField", "kind: Pod\nspec:\n  image: {{ .Foo }}\n", "", "ns", "", "",
                   "template execute: "},
        RenderCase{"UnclosedAction", "kind: Pod\nspec:\n  image: {{ .ImageRegistry\n", "", "ns", "",
                   "", "template parse: "},
        RenderCase{"RenderedTextDecodedLikeFromString", "kind: Pod\n---\n{{ .Namespace }}: x\n", "",
                   "ns", "", "", "unmarshal kubernetes json: "}),
    [](const testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace operations
