// JSON to YAML: the layout kubectl prints (exact text for an object of the
// usual shape), and values that read back as themselves through this
// module's reader, among them strings that a careless writer would leave
// plain and that then read back as booleans, numbers, null or a timestamp.
#include "yaml/emit.h"

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace yaml {
namespace {

using Json = nlohmann::json;

// Whole-text comparison pins down what a round trip cannot see: indentation, quoting and order.
// Keys come out sorted because nlohmann's default object is an ordered map, so "data" precedes
// "kind" although the input has it later.
TEST(Emit, LaysOutAnObjectAsKubectlPrintsIt) {
  const Json deployment = Json::parse(R"({
    "apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "web", "labels": {"app": "web"}, "annotations": {}},
    "spec": {"replicas": 2, "template": {"spec": {
      "containers": [{"name": "app", "image": "registry.quillon.dev/app:1.0",
                      "args": ["--port=8080", "-v"], "env": []}],
      "nodeSelector": {"kubernetes.io/os": "linux"}}}},
    "data": {"script": "line one\nline two\n"},
    "matrix": [[1, 2], []]})");
  // List items start in the column of their parent key, as "- args:" does under "containers:". A
  // list within a list shares the line of its dash, empty collections stay in flow form, and text
  // ending in one newline becomes a literal block whose lines are indented by two.
  EXPECT_EQ(Emit(deployment),
            "apiVersion: apps/v1\n"
            "data:\n"
            "  script: |\n"
            "    line one\n"
            "    line two\n"
            "kind: Deployment\n"
            "matrix:\n"
            "- - 1\n"
            "  - 2\n"
            "- []\n"
            "metadata:\n"
            "  annotations: {}\n"
            "  labels:\n"
            "    app: web\n"
            "  name: web\n"
            "spec:\n"
            "  replicas: 2\n"
            "  template:\n"
            "    spec:\n"
            "      containers:\n"
            "      - args:\n"
            "        - --port=8080\n"
            "        - -v\n"
            "        env: []\n"
            "        image: registry.quillon.dev/app:1.0\n"
            "        name: app\n"
            "      nodeSelector:\n"
            "        kubernetes.io/os: linux\n");
}

// Layout is left open here; what counts is that ToJson gives back an equal value, which for
// strings means that they are still strings.
TEST(Emit, EveryValueReadsBackAsItself) {
  // The strings fall into groups: words that YAML 1.1 reads as booleans or null, forms of numbers
  // and timestamps, text that begins with or contains an indicator, and text whose spaces, line
  // breaks or control characters are easily lost. "a\nb", "a\nb\n" and "a\nb\n\n" differ only in
  // their final newlines, which a block scalar has to record in its header.
  const char* const strings[] = {"",
                                 " ",
                                 "plain",
                                 "yes",
                                 "no",
                                 "on",
                                 "Off",
                                 "y",
                                 "n",
                                 "true",
                                 "null",
                                 "~",
                                 "1",
                                 "0x1f",
                                 "0755",
                                 "1_000",
                                 "1.5",
                                 ".inf",
                                 "-.Inf",
                                 ".NaN",
                                 "1e3",
                                 "2001-12-14",
                                 "2001-12-14t21:59:43.10-05:00",
                                 "a: b",
                                 "a #b",
                                 "a:",
                                 "#x",
                                 "- x",
                                 "-x",
                                 "[x]",
                                 "{x}",
                                 "&a",
                                 "*a",
                                 "!t",
                                 "|",
                                 ">",
                                 "'q'",
                                 "\"q\"",
                                 "%d",
                                 "@x",
                                 "`x`",
                                 "<<",
                                 "=",
                                 "?",
                                 "tab\there",
                                 "ends with space ",
                                 "ümlaut",
                                 "a\nb",
                                 "a\nb\n",
                                 "a\nb\n\n",
                                 "\nleading newline",
                                 " leading space\nline",
                                 "trailing\n  \n",
                                 "control\x01",
                                 "cr\r\nlf",
                                 "a\n\n\nb",
                                 "key: |\n  nested block\n"};
  for (const char* s : strings) {
    // The string is tried as a mapping value, a list item, a value inside a list item and a key,
    // as each place has its own quoting and indentation needs. The empty string is replaced by
    // "empty" in the key position only.
    const Json doc = {{"value", s}, {"list", {s, {{"k", s}}}}, {s[0] == 0 ? "empty" : s, 1}};
    const std::string text = Emit(doc);
    auto back = ToJson(text);
    // ASSERT stops the test before `*back` is read from a failed result. The streamed text, with
    // its call to error(), is evaluated only when the check fails.
    ASSERT_TRUE(back.has_value()) << s << "\n" << text << back.error().Message();
    EXPECT_EQ(*back, doc) << "[" << s << "]\n" << text;
  }
  // 18446744073709551615 is the largest unsigned 64-bit integer and would lose digits if it passed
  // through a double. 1.25 is exact in binary, so comparing it with == is sound.
  for (const Json& v : {Json(nullptr), Json(true), Json(-7), Json(18446744073709551615ull),
                        Json(1.25), Json(Json::object()), Json(Json::array()), Json("top")}) {
    auto back = ToJson(Emit(v));
    ASSERT_TRUE(back.has_value()) << v;
    EXPECT_EQ(*back, v) << Emit(v);
    // Null, empty collections and scalars can need a different layout below a key or a dash than
    // at the top level, so each value is tried again in both places.
    auto nested = ToJson(Emit({{"k", v}, {"l", {v, v}}}));
    ASSERT_TRUE(nested.has_value()) << v;
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(*nested, (Json{{"k", v}, {"l", {v, v}}})) << Emit({{"k", v}, {"l", {v, v}}});
  }
}

}  // namespace
}  // namespace yaml
