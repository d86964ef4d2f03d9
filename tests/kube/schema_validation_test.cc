// The offline schema check against hand-written schemas: each keyword once,
// with the path the API server would name. Its use on the Extension schema
// of deploy/crds is tested through quillon-render (tests/cmd) and against a
// real API server (tests/deploy).
#include "kube/schema_validation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// Feeds small hand-written JSON schemas and values to the schema check and compares what it
// reports. Each table row holds both documents as text, and one parameterized test body parses
// them, validates from the root and matches the findings by position: the field exactly, the
// detail by substring. A row with no findings states what has to be accepted. The SPEC macro wraps
// one property's schema in an object, so rows built with it report at spec.x or just around it.
struct Case {
  // Becomes part of the gtest name through the lambda at the end of the table, so it has to be
  // unique and hold nothing but letters, digits and underscores.
  const char* name;
  const char* schema;
  // Parsed in the test body like the schema. Malformed text makes the parser throw, which fails
  // that row instead of showing up as a finding.
  const char* value;
  // (field, part of the detail) of each finding, in order.
  std::vector<std::pair<std::string, std::string>> findings;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SchemaValidationTest : public ::testing::TestWithParam<Case> {};

TEST_P(SchemaValidationTest, FindsWhatTheServerWould) {
  const Case& c = GetParam();
  // The empty path stands for the document root, so nested fields come back as "spec.x" with
  // nothing in front.
  const auto found =
      kube::ValidateAgainstSchema(Json::parse(c.schema), Json::parse(c.value), /*path=*/"");
  // Joins the findings into one text that goes with each failed check, since a wrong count alone
  // would not tell which finding is extra or absent.
  std::string all;
  for (const kube::FieldError& f : found) all += f.String() + "\n";
  // Has to be an ASSERT: the loop below indexes both lists with one counter and would read past
  // the end of the expected ones if more were found.
  ASSERT_EQ(found.size(), c.findings.size()) << all;
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].field, c.findings[i].first) << all;
    // A substring is enough, so a row can quote just the words that identify the rule.
    EXPECT_NE(found[i].detail.find(c.findings[i].second), std::string::npos) << all;
  }
}

// An object with one property of `prop` (a JSON schema), as spec.x.
#define SPEC(prop) \
  R"({"type":"object","properties":{"spec":{"type":"object","properties":{"x":)" prop "}}}}"

INSTANTIATE_TEST_SUITE_P(
    Keywords, SchemaValidationTest,
    ::testing::Values(
        Case{"Valid", SPEC(R"({"type":"string"})"), R"({"spec":{"x":"a"}})", {}},
        Case{
            "Required",
            R"({"type":"object","properties":{"spec":{"type":"object","required":["x"],"properties":{"x":{"type":"string"}}}}})",
            R"({"spec":{}})",
            {{"spec.x", "Required value"}}},
        Case{"Type",
             SPEC(R"({"type":"string"})"),
             R"({"spec":{"x":1.5}})",
             {{"spec.x", "spec.x in body must be of type string: \"number\""}}},
        Case{"IntegerIsNotANumberWithAFraction",
             SPEC(R"({"type":"integer"})"),
             R"({"spec":{"x":2.5}})",
             {{"spec.x", "must be of type integer"}}},
        Case{"Int32Range",
             SPEC(R"({"type":"integer","format":"int32"})"),
             R"({"spec":{"x":2147483648}})",
             {{"spec.x", "must be of type int32"}}},
        Case{"NullableNull",
             SPEC(R"({"type":"string","nullable":true})"),
             R"({"spec":{"x":null}})",
             {}},
        Case{"NullNotNullable",
             SPEC(R"({"type":"string"})"),
             R"({"spec":{"x":null}})",
             {{"spec.x", "must be of type string"}}},
        Case{"Enum",
             SPEC(R"({"type":"string","enum":["a","b"]})"),
             R"({"spec":{"x":"c"}})",
             {{"spec.x", "Unsupported value: \"c\": supported values: \"a\", \"b\""}}},
        // Lengths count characters, not bytes.
        Case{"LengthsInCharacters",
             SPEC(R"({"type":"string","minLength":3,"maxLength":3})"),
             R"({"spec":{"x":"\u00e9\u00e9\u00e9"}})",
             {}},
        Case{"MinLength",
             SPEC(R"({"type":"string","minLength":1})"),
             R"({"spec":{"x":""}})",
             {{"spec.x", "should be at least 1 chars long"}}},
        Case{"MaxLength",
             SPEC(R"({"type":"string","maxLength":2})"),
             R"({"spec":{"x":"abc"}})",
             {{"spec.x", "should be at most 2 chars long"}}},
        // A pattern matches anywhere unless anchored.
        Case{"PatternUnanchored",
             SPEC(R"({"type":"string","pattern":"b"})"),
             R"({"spec":{"x":"abc"}})",
             {}},
        Case{"Pattern",
             SPEC(R"({"type":"string","pattern":"^[a-z]+$"})"),
             R"({"spec":{"x":"a b"}})",
             {{"spec.x", "should match '^[a-z]+$'"}}},
        Case{"Minimum",
             SPEC(R"({"type":"integer","minimum":0})"),
             R"({"spec":{"x":-1}})",
             {{"spec.x", "greater than or equal to 0"}}},
        Case{"ItemsByIndex",
             SPEC(R"({"type":"array","items":{"type":"string"}})"),
             R"({"spec":{"x":["a",2]}})",
             {{"spec.x[1]", "must be of type string"}}},
        Case{"MapValues",
             SPEC(R"({"type":"object","additionalProperties":{"type":"string"}})"),
             R"({"spec":{"x":{"k":"v","n":1}}})",
             {{"spec.x.n", "must be of type string"}}},
        Case{"UnknownField",
             SPEC(R"({"type":"string"})"),
             R"({"spec":{"x":"a","y":1}})",
             {{"spec.y", "unknown field"}}},
        // Object metadata is the server's own business; preserved fields
        // are anything.
        Case{
            "OpenObjects",
            R"({"type":"object","properties":{"metadata":{"type":"object"},"spec":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}})",
            R"({"metadata":{"name":"a","labels":{"b":"c"}},"spec":{"any":{"thing":1}}})",
            {}},
        Case{"IntOrString",
             SPEC(R"({"x-kubernetes-int-or-string":true})"),
             R"({"spec":{"x":true}})",
             {{"spec.x", "must be of type integer or string"}}},
        Case{"Not",
             SPEC(R"({"type":"string","not":{"pattern":"^q"}})"),
             R"({"spec":{"x":"quilon"}})",
             {{"spec.x", "must not validate the schema (not)"}}},
        Case{"OneOf",
             SPEC(R"({"type":"string","oneOf":[{"pattern":"a"},{"pattern":"b"}]})"),
             R"({"spec":{"x":"ab"}})",
             {{"spec.x", "one and only one"}}},
        Case{"AllOf",
             SPEC(R"({"type":"string","allOf":[{"minLength":1},{"maxLength":1}]})"),
             R"({"spec":{"x":"ab"}})",
             {{"spec.x", "at most 1 chars"}}},
        // An implication "when the owner is q, x is required": the anyOf
        // names the field of the branch that came closest, the first on a
        // tie. Branch properties declare nothing: no unknown field inside
        // them.
        Case{"AnyOfNamesTheFirstOfTheClosestBranches",
             R"({"type":"object","properties":{"spec":{"type":"object",
                 "anyOf":[{"required":["x"],"properties":{"x":{"minLength":1}}},
                          {"properties":{"owner":{"not":{"enum":["q"]}}}}],
                 "properties":{"owner":{"type":"string"},"x":{"type":"string"}}}}})",
             R"({"spec":{"owner":"q"}})",
             {{"spec", "must validate at least one schema (anyOf)"}, {"spec.x", "Required value"}}},
        Case{"AnyOfNamesTheClosestBranch",
             R"({"type":"object","properties":{"spec":{"type":"object",
                 "anyOf":[{"required":["x","y"]},{"required":["y"]}],
                 "properties":{"x":{"type":"string"},"y":{"type":"string"}}}}})",
             R"({"spec":{}})",
             {{"spec", "must validate at least one schema (anyOf)"}, {"spec.y", "Required value"}}},
        Case{"AnyOfOneBranchHolds",
             R"({"type":"object","properties":{"spec":{"type":"object",
                 "anyOf":[{"properties":{"owner":{"not":{"enum":["q"]}}}},
                          {"required":["x"],"properties":{"x":{"minLength":1}}}],
                 "properties":{"owner":{"type":"string"},"x":{"type":"string"}}}}})",
             R"({"spec":{"owner":"r"}})",
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
