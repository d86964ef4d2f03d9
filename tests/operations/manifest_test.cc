/*
 * Turns manifest text into objects and compares the outcome with literal expectations. FromString
 * splits multi-document YAML and decodes each piece; getKubernetesObjectsFromString first renders
 * the text as a template for a registry and a namespace, then decodes the result in the same way.
 * Two tables of named rows cover ordinary input and failures. The tests after them reach the
 * bounds of ManifestLimits, either by lowering one field in a copy of kManifestLimits or by
 * feeding text that is too much for the defaults. Most error texts are compared whole, so a change
 * of wording in the library shows up here.
 */
#include "operations/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace operations {
namespace {

using Json = nlohmann::json;

// Unwraps the list so that gtest compares, and on a mismatch prints, plain JSON values.
std::vector<Json> Objects(const std::vector<kube::Unstructured>& list) {
  std::vector<Json> out;
  for (const auto& u : list) out.push_back(u.Object());
  return out;
}

// A non-empty error makes the row a failure and leaves want unread; with both empty the row
// expects success with no objects. The name becomes part of the test's name, so it must be unique
// in its table and hold only letters, digits and underscores.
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
    // The streamed text is built only when the assertion fails, and then got does hold a list to
    // dereference.
    ASSERT_FALSE(got.has_value()) << Json(Objects(*got)).dump();
    EXPECT_EQ(got.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<Json> want;
  for (const auto& w : c.want) want.push_back(Json::parse(w));
  // Both sides are parsed JSON, so key order and spacing do not count, and numbers compare by
  // value: a ratio of 1 equals 1.0.
  EXPECT_EQ(Objects(*got), want);
}

// Each text ends in a newline, so that a separator appended to it starts a line of its own.
const std::string kA = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n";
const std::string kB = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: b\n";
const std::string kAJson = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}})";
const std::string kBJson = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"b"}})";

// Blank pieces are dropped, but a piece with just a comment is not blank: after kA it is document
// 2, decodes to null and so has no kind. One bad piece fails the whole call, even between the
// valid kA and kB. Four hyphens are taken as a separator of three, with the last hyphen left to
// the next piece, which then does not parse. A kind that is absent, empty or not text gives the
// same error.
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

// A non-empty error_prefix makes the row a failure, and the two want fields are then unread. Only
// the start of the message is compared, which tells the stage that failed: template parse,
// template execute or the decoding.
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
  // This has to be fatal, since the checks below index the first object.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Object()["spec"]["image"], c.want_image);
  EXPECT_EQ((*got)[0].GetNamespace(), c.want_namespace);
}

// The actions are written with and without inner spaces, and both forms must render. An empty
// namespace leaves "namespace: " with no value, which reads back as an empty name.
const std::string kTemplate =
    "kind: Pod\nmetadata:\n  name: p\n  namespace: {{ .Namespace }}\n"
    "spec:\n  image: {{.ImageRegistry}}/app:1.0\n";

// An empty registry is replaced by the default one, while an empty namespace stays empty. In
// BuiltinsWork the first printf makes r/x, and the pipe hands it to the second as its last
// argument; %q puts it in double quotes, which YAML takes off again. In the last row the second
// document renders to "ns: x", which has no kind, so the call fails with the decoder's error
// although the template ran.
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

// Bounds on rendering and decoding (kManifestLimits): each is reached with
// the error that names it, and the extension then fails like any other
// whose text does not render.

std::string ErrorOf(const base::Result<std::vector<kube::Unstructured>>& got) {
  // Success becomes text as well, so one EXPECT_EQ covers both outcomes and a call that wrongly
  // succeeds prints its object count.
  return got ? "no error, " + std::to_string(got->size()) + " objects" : got.error().Message();
}

std::string Limit(uint64_t n) { return std::to_string(n) + " bytes"; }

// The rendered text is 21 bytes long: 8 for the kind and 13 for the name, newlines included. A
// limit of 21 must pass and 20 must fail, so the bound is inclusive.
TEST(ManifestLimitsTest, RenderedTextAtTheEdge) {
  const std::string text = "kind: A\nname: {{ .Namespace }}\n";
  const size_t rendered = std::string("kind: A\nname: team-a\n").size();
  ManifestLimits limits = kManifestLimits;
  limits.rendered_bytes = rendered;
  auto got = getKubernetesObjectsFromString(text, "", "team-a", limits);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)[0].Object()["name"], "team-a");
  limits.rendered_bytes = rendered - 1;
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(text, "", "team-a", limits)),
            "template execute: template output exceeds the limit of " + Limit(rendered - 1));
}

TEST(ManifestLimitsTest, NestedRangeBombFails) {
  // Would render 100 MB.
  const std::string text =
      "kind: A\nx: '{{range 1000}}{{range 1000}}{{range 10}}0123456789{{end}}{{end}}{{end}}'\n";
  // The source is under 100 bytes, so only a bound on the output, checked while the loops run, can
  // stop this.
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(text, "", "ns")),
            "template execute: template output exceeds the limit of " +
                Limit(kManifestLimits.rendered_bytes));
}

TEST(ManifestLimitsTest, TextMadeByFunctionsIsBounded) {
  // Doubled in a variable 40 times and never written.
  const std::string text =
      R"({{$s := "0123456789abcdef"}}{{range 40}}{{$s = printf "%s%s" $s $s}}{{end}}kind: A)";
  // Sixteen bytes doubled 40 times would be 2^44 bytes. As nothing is written, the count of output
  // alone would miss it; text built by functions has its own count against the same limit. Column
  // 47 is the offset of printf from zero: 28 bytes of assignment, 12 of range and 7 before the
  // word.
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(text, "", "ns")),
            R"(template execute: template: extension:1:47: executing "extension" at )"
            R"(<printf "%s%s" $s $s>: error calling printf: the text made by functions exceeds )"
            "the limit of " +
                Limit(kManifestLimits.rendered_bytes));
}

TEST(ManifestLimitsTest, EndlessTemplateRecursionFailsCleanly) {
  // A template that calls itself last runs to Go's depth limit, holding
  // nothing; one that calls itself inside an {{if}} holds its callers and
  // stops at the stack bound.
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(
                R"({{define "a"}}{{template "a" .}}{{end}}{{template "a" .}})", "", "ns")),
            R"(template execute: template: extension:1:25: executing "a" at <{{template "a" .}}>: )"
            "exceeded maximum template depth (100000)");
  // The {{if 1}} adds eight bytes ahead of the inner call, which moves the reported column from 25
  // to 33.
  EXPECT_EQ(
      ErrorOf(getKubernetesObjectsFromString(
          R"({{define "a"}}{{if 1}}{{template "a" .}}{{end}}{{end}}{{template "a" .}})", "", "ns")),
      R"(template execute: template: extension:1:33: executing "a" at <{{template "a" .}}>: )"
      "templates nest too deeply: their calls hold more than the limit of " +
          std::to_string(kManifestLimits.template_stack) + " bytes of stack");
}

TEST(ManifestLimitsTest, LoopWithoutOutputFails) {
  // An empty body writes nothing and builds no text, so neither byte count grows; the number of
  // steps is what ends the loop.
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString("{{range 1000000000000}}{{end}}", "", "ns")),
            R"(template execute: template: extension:1:8: executing "extension" at )"
            R"(<{{range 1000000000000}}{{end}}>: execution exceeds the limit of )" +
                std::to_string(kManifestLimits.template_steps) + " steps");
}

TEST(ManifestLimitsTest, TemplateNodesAreBounded) {
  // 1.5 MiB of parentheses, two nodes per byte.
  const std::string unit =
      "{{if " + std::string(200, '(') + "0" + std::string(200, ')') + "}}{{end}}";
  // One unit is 415 bytes, so the loop stops at 3,790 units, 14 bytes under 1.5 MiB. The error
  // comes from parsing, before anything runs.
  std::string text;
  while (text.size() + unit.size() <= 1536 * 1024) text += unit;
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(text, "", "ns")),
            "template parse: template: extension:1: the template exceeds the limit of " +
                std::to_string(kManifestLimits.template_nodes) + " nodes");
}

TEST(ManifestLimitsTest, DecodedObjectsAtTheEdge) {
  const std::string yamls = kA + "---\n" + kB;
  // The least budget that decodes both objects; a byte less fails at the
  // second.
  uint64_t low = 1, high = 1 << 20;
  // Binary search: budgets below low have failed, and high is taken to succeed, which the
  // assertion after the loop confirms. The midpoint rounds down and so stays below high, which
  // makes each turn shrink the range.
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (FromString(yamls, mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  auto got = FromString(yamls, low);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Objects(*got), (std::vector<Json>{Json::parse(kAJson), Json::parse(kBJson)}));
  EXPECT_EQ(ErrorOf(FromString(yamls, low - 1)),
            "convert kubernetes yaml to json: yaml: decoded documents exceed the memory limit "
            "of " +
                Limit(low - 1));
  // The first object alone fits the budget that failed for two, so the budget is shared by all
  // documents of a call and not renewed for each.
  EXPECT_TRUE(FromString(kA, low - 1).has_value());
  // The same bound holds for rendered text.
  ManifestLimits limits = kManifestLimits;
  limits.decoded_bytes = low - 1;
  // The text has no template actions, so rendering leaves it as it is and both ways must end in
  // the same error.
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(yamls, "", "ns", limits)),
            ErrorOf(FromString(yamls, low - 1)));
}

TEST(ManifestLimitsTest, AliasedDocumentsFail) {
  // Each document expands a list of 1,000 items 60 times: within the YAML
  // reader's own rules for one document, 680 MB for 1.5 MiB of them.
  std::string doc = "kind: A\na: &a [0";
  // The anchored list gets 1 + 999 items and is named 1 + 59 times. A document is 2,205 bytes of
  // text, so 713 of them fit below, and together they expand to about 43 million numbers.
  for (int i = 1; i < 1000; ++i) doc += ",0";
  doc += "]\nb: [*a";
  for (int i = 1; i < 60; ++i) doc += ",*a";
  doc += "]\n---\n";
  std::string text;
  while (text.size() + doc.size() <= 1536 * 1024) text += doc;
  EXPECT_EQ(ErrorOf(getKubernetesObjectsFromString(text, "", "ns")),
            "convert kubernetes yaml to json: yaml: decoded documents exceed the memory limit of " +
                Limit(kManifestLimits.decoded_bytes));
}

TEST(ManifestLimitsTest, LargestBenignTextRenders) {
  // 1.5 MiB (the most an Extension can hold) of small templated objects,
  // an action every 100 bytes.
  std::string text;
  // An object takes at most 197 bytes while its number has up to four digits, so stopping 200
  // bytes early keeps the text within 1.5 MiB. That gives nearly 8,000 objects, hence the floor of
  // 7,500 below.
  for (int i = 0; text.size() < 1536 * 1024 - 200; ++i) {
    text += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg-" + std::to_string(i) +
            "\n  namespace: {{ .Namespace }}\n  labels: {app: a, tier: web}\ndata:\n"
            "  image: {{ .ImageRegistry }}/app:1.0\n  enabled: \"on\"\n  level: debug\n";
  }
  auto got = getKubernetesObjectsFromString(text, "registry.example.com:5000", "team-a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_GT(got->size(), 7500u);
  // Looking at the last object shows that rendering and decoding went on to the end of the text.
  EXPECT_EQ(got->back().Object()["data"]["image"], "registry.example.com:5000/app:1.0");
}

}  // namespace
}  // namespace operations
