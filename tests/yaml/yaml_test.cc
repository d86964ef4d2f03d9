/*
 * Holds the YAML to JSON conversion to recorded results of the Go reader, and holds two readers to
 * each other: FastToJson may decline a text, but what it does return must equal the result of
 * LibyamlToJson. SameJson makes these comparisons, because plain equality is too lax about
 * numbers. The later tests take ToJsonAll through streams of several documents and push nesting
 * and aliasing past their limits. The budget tests first measure a text's cost under an unlimited
 * DecodeBudget, then repeat the conversion with limits set at or just below that cost.
 */
#include "yaml/yaml.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "yaml/fast.h"

namespace yaml {
namespace {

using Json = nlohmann::json;

// Equal values where a float never stands for an integer: "1" and "1.0"
// differ, as they do once the JSON is read back.
bool SameJson(const Json& a, const Json& b) {
  // Numbers are handled before the type comparison below, because nlohmann stores integers as
  // signed or unsigned and reports those as different types. A 1 held as signed in one value and
  // unsigned in the other must still be equal.
  if (a.is_number() && b.is_number()) {
    // Json's own == converts between integer and float, so it would call 1 and 1.0 equal; this
    // check tells them apart first.
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // The elements go back through SameJson because == on the arrays would apply the lax number
    // rule again inside them: [1] would equal [1.0].
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJson(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique within an object and the sizes are equal, so finding each key of `a` in `b`
    // is enough; `b` can then have no key left over.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameJson(it.value(), *other)) return false;
    }
    return true;
  }
  // What is left is strings, booleans and null, where plain equality is exact.
  return a == b;
}

// A row expects either a value or a refusal, and a nonempty `error` is what marks the refusal. The
// views point at string literals, which live as long as the program, so copying a Case into the
// test parameters leaves nothing dangling.
struct Case {
  std::string_view yaml;
  std::string_view json;   // the Go reader's YAMLToJSON output, when it succeeds
  std::string_view error;  // its error text otherwise
};

// Expected outputs produced with sigs.k8s.io/yaml's YAMLToJSON (see
// bench/go/yaml2json).
const Case kCases[] = {
    {"apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    certificate-authority-data: "
     "LS0tCg==\n    server: https://127.0.0.1:6443\n  name: local\ncontexts:\n- context:\n    "
     "cluster: local\n    user: admin\n    namespace: default\n  name: local\ncurrent-context: "
     "local\nusers:\n- name: admin\n  user:\n    token: abc123\n",
     "{\"apiVersion\":\"v1\",\"clusters\":[{\"cluster\":{\"certificate-authority-data\":\"LS0tCg=="
     "\",\"server\":\"https://"
     "127.0.0.1:6443\"},\"name\":\"local\"}],\"contexts\":[{\"context\":{\"cluster\":\"local\","
     "\"namespace\":\"default\",\"user\":\"admin\"},\"name\":\"local\"}],\"current-context\":"
     "\"local\",\"kind\":\"Config\",\"users\":[{\"name\":\"admin\",\"user\":{\"token\":\"abc123\"}}"
     "]}",
     ""},
    {"", "null", ""},
    {"# only a comment\n", "null", ""},
    {"---\n", "null", ""},
    {"~", "null", ""},
    {"null", "null", ""},
    {"Null", "null", ""},
    {"NULL", "null", ""},
    {"a:", "{\"a\":null}", ""},
    {"a: ~\nb: null\nc:\n", "{\"a\":null,\"b\":null,\"c\":null}", ""},
    {"[y, Y, yes, Yes, YES, true, True, TRUE, on, On, ON]",
     "[true,true,true,true,true,true,true,true,true,true,true]", ""},
    {"[n, N, no, No, NO, false, False, FALSE, off, Off, OFF]",
     "[false,false,false,false,false,false,false,false,false,false,false]", ""},
    {"[yES, tRUE, oN, nO, 'yes', \"on\"]", "[\"yES\",\"tRUE\",\"oN\",\"nO\",\"yes\",\"on\"]", ""},
    {"on: 1\nno: 2\ny: 3\n", "{\"false\":2,\"true\":3}", ""},
    {"[0, 1, -1, +1, 1_000, 0x1F, 0X1f, 0o17, 017, 0b101, -0b101, 0B11, 08, 09.5, 0x, 1__0]",
     "[0,1,-1,1,1000,31,31,15,15,5,-5,3,8,9.5,\"0x\",10]", ""},
    {"[9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809]",
     "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854776000]", ""},
    {"[18446744073709551615, 18446744073709551616, 0xFFFFFFFFFFFFFFFF, 0x1FFFFFFFFFFFFFFFF, "
     "100000000000000000000]",
     "[18446744073709551615,18446744073709552000,18446744073709551615,\"0x1FFFFFFFFFFFFFFFF\","
     "100000000000000000000]",
     ""},
    {"[1.0, 1.5, -1.5, 1e3, 1E3, 1e+3, 1.e3, .5, -.5, +.5, 1e-7, 1e20, 1e21, 1e400, 1e-400, 0.1, "
     "1_000.5, -0.0, 3.14159265358979]",
     "[1,1.5,-1.5,1000,1000,1000,1000,0.5,-0.5,0.5,1e-7,100000000000000000000,1e+21,\"1e400\",0,0."
     "1,1000.5,-0,3.14159265358979]",
     ""},
    {"[.inf]", "", "json: unsupported value: +Inf"},
    {"[-.Inf]", "", "json: unsupported value: -Inf"},
    {"[.NaN]", "", "json: unsupported value: NaN"},
    {"a: .nan", "", "json: unsupported value: NaN"},
    {"[.Nan, .INf, +.inf]", "", "json: unsupported value: +Inf"},
    {"[1.7976931348623157e308, 5e-324, 123456789012345678, 1.5e15]",
     "[1.7976931348623157e+308,5e-324,123456789012345678,1500000000000000]", ""},
    {"[2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10, 2002-02-30, 1.2.3, 12:30, "
     "1:20, v1, '1', \"true\", '~']",
     "[\"2001-12-14\",\"2001-12-14t21:59:43.10-05:00\",\"2001-12-14 "
     "21:59:43.10\",\"2002-02-30\",\"1.2.3\",\"12:30\",\"1:20\",\"v1\",\"1\",\"true\",\"~\"]",
     ""},
    {"[_1, 1_, -, +, ., '.', ..., 0.0.0, 1e, e3, 0x_1F]",
     "[\"_1\",1,\"-\",\"+\",\".\",\".\",\"...\",\"0.0.0\",\"1e\",\"e3\",31]", ""},
    {"- !!str 1\n- !!str true\n- !!int '12'\n- !!int 0x10\n- !!float 1\n- !!float 0x10\n- !!float "
     "'2.5'\n- !!bool yes\n- !!null ''\n- !!timestamp 2001-01-01\n- !!str\n- !foo bar\n- ! 12\n- "
     "!!str ~\n",
     "[\"1\",\"true\",12,16,1,16,2.5,true,null,\"2001-01-01\",\"\",\"bar\",\"12\",\"~\"]", ""},
    {"!!int abc", "", "yaml: cannot decode !!str as a !!int"},
    {"!!bool 1", "", "yaml: cannot decode !!int as a !!bool"},
    {"!!null a", "", "yaml: cannot decode !!str as a !!null"},
    {"!!float abc", "", "yaml: cannot decode !!str as a !!float"},
    {"!!timestamp 12", "", "yaml: cannot decode !!int as a !!timestamp"},
    {"!!int 1.5", "", "yaml: cannot decode !!float as a !!int"},
    {"!!float 18446744073709551615", "",
     "yaml: cannot decode !!int as a !!float"},
    {"!!binary aGVsbG8=", "\"hello\"", ""},
    {"!!binary |\n  aGVs\n  bG8=\n", "\"hello\"", ""},
    {"!!binary /w==", "\"\\ufffd\"", ""},
    {"!!binary abc", "", "yaml: !!binary value contains invalid base64 data"},
    {"!!map {a: 1}", "{\"a\":1}", ""},
    {"!!seq [1]", "[1]", ""},
    {"!foo {a: 1}", "{\"a\":1}", ""},
    {"a: 'single ''quoted'''\nb: \"double \\\"q\\\" \\t \\u00e9 \\x41\"\nc: |\n  line1\n  "
     "line2\nd: >\n  folded\n  text\ne: |-\n  strip\nf: plain\n  continued\n",
     "{\"a\":\"single 'quoted'\",\"b\":\"double \\\"q\\\" \\t \xc3"
     "\xa9"
     " A\",\"c\":\"line1\\nline2\\n\",\"d\":\"folded text\\n\",\"e\":\"strip\",\"f\":\"plain "
     "continued\"}",
     ""},
    {"a: \"\\U0001F600 <&>\"",
     "{\"a\":\"\xf0"
     "\x9f"
     "\x98"
     "\x80"
     " \\u003c\\u0026\\u003e\"}",
     ""},
    {"a: '\xc3"
     "\xa9"
     "'",
     "{\"a\":\"\xc3"
     "\xa9"
     "\"}",
     ""},
    {"1: a\n1.5: b\n0.1: c\n1e6: d\ntrue: e\nno: f\n0x10: h\n-1: i\n.inf: j\n-.inf: k\n.nan: "
     "l\n2001-01-01: m\n123456789.0: n\n100000.0: o\n0.0001: p\n0.00001: q\n",
     "{\"-.inf\":\"k\",\"-1\":\"i\",\".inf\":\"j\",\".nan\":\"l\",\"0.0001\":\"p\",\"0.1\":\"c\","
     "\"1\":\"a\",\"1.2345679e+08\":false,\"1.5\":\"b\",\"100000\":\"o\",\"16\":\"h\",\"1e+06\":"
     "\"d\",\"1e-05\":\"q\",\"2001-01-01\":\"m\",\"false\":\"f\",\"true\":\"e\"}",
     ""},
    {"~: 1", "", "Unsupported map key of type: %!s(<nil>), key: <nil>"},
    {"null: 1", "", "Unsupported map key of type: %!s(<nil>), key: <nil>"},
    {"18446744073709551615: 1", "",
     "Unsupported map key of type: uint64, key: 0xffffffffffffffff"},
    {"? [a]\n: 1\n", "", "yaml: invalid map key: []interface {}{\"a\"}"},
    {"[a]: 1", "", "yaml: invalid map key: []interface {}{\"a\"}"},
    {"{a: 1}: 2", "", "yaml: invalid map key: map[interface {}]interface {}{\"a\":1}"},
    {"? !!str 1\n: x\n", "{\"1\":\"x\"}", ""},
    {"a: 1\na: 2\n", "{\"a\":2}", ""},
    {"a: &x 1\nb: *x\nc: &y {p: 1, q: [1, 2]}\nd: *y\n",
     "{\"a\":1,\"b\":1,\"c\":{\"p\":1,\"q\":[1,2]},\"d\":{\"p\":1,\"q\":[1,2]}}", ""},
    {"a: &x [1]\nb: *x\nc: &x 2\nd: *x\n", "{\"a\":[1],\"b\":[1],\"c\":2,\"d\":2}", ""},
    {"a: *x\n", "", "yaml: unknown anchor 'x' referenced"},
    {"a: &x [*x]\n", "", "yaml: anchor 'x' value contains itself"},
    {"a: &x {b: *x}\n", "", "yaml: anchor 'x' value contains itself"},
    {"&x a: *x", "{\"a\":\"a\"}", ""},
    {"base: &b {a: 1, b: 2}\nchild:\n  <<: *b\n  b: 3\n  c: 4\n",
     "{\"base\":{\"a\":1,\"b\":2},\"child\":{\"a\":1,\"b\":3,\"c\":4}}", ""},
    {"base: &b {a: 1, b: 2}\nchild:\n  b: 3\n  <<: *b\n",
     "{\"base\":{\"a\":1,\"b\":2},\"child\":{\"a\":1,\"b\":2}}", ""},
    {"x: &x {a: 1}\ny: &y {a: 2, b: 2}\nz:\n  <<: [*x, *y]\n  c: 3\n",
     "{\"true\":{\"a\":2,\"b\":2},\"x\":{\"a\":1},\"z\":{\"a\":1,\"b\":2,\"c\":3}}", ""},
    {"<<: {a: 1}", "{\"a\":1}", ""},
    {"'<<': {a: 1}", "{\"\\u003c\\u003c\":{\"a\":1}}", ""},
    {"!!merge <<: {a: 1}", "{\"a\":1}", ""},
    {"<<: 1", "", "yaml: map merge requires map or sequence of maps as the value"},
    {"<<: [1]", "", "yaml: map merge requires map or sequence of maps as the value"},
    {"<<: [[{a: 1}]]", "", "yaml: map merge requires map or sequence of maps as the value"},
    {"s: &s [1]\nm:\n  <<: *s\n", "",
     "yaml: map merge requires map or sequence of maps as the value"},
    {"s: &s [{a: 1}]\nm:\n  <<: [*s]\n", "",
     "yaml: map merge requires map or sequence of maps as the value"},
    {"m:\n  <<: ~\n", "", "yaml: map merge requires map or sequence of maps as the value"},
    {"a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n",
     "{\"a\":{\"x\":1},\"b\":{\"true\":2,\"x\":1},\"c\":{\"true\":2,\"x\":1,\"z\":3}}", ""},
    {"k: &k key\n*k : v\n", "{\"k\":\"key\",\"key\":\"v\"}", ""},
    {"a: <<", "{\"a\":\"\\u003c\\u003c\"}", ""},
    {"- <<", "[\"\\u003c\\u003c\"]", ""},
    {"a: 1\n---\nb: 2\n", "{\"a\":1}", ""},
    {"--- a\n", "\"a\"", ""},
    {"--- |\n  text\n", "\"text\\n\"", ""},
    {"...\n", "", "yaml: did not find expected node content"},
    {"a: 1\n...\n", "{\"a\":1}", ""},
    {"{a: 1}}", "{\"a\":1}", ""},
    {"a: 1\n--- [\n", "{\"a\":1}", ""},
    {"- - - x\n  - z\n- {a: [1, {b: 2}]}\n", "[[[\"x\"],\"z\"],{\"a\":[1,{\"b\":2}]}]", ""},
    {"[]", "[]", ""},
    {"{}", "{}", ""},
    {"a: []\nb: {}\n", "{\"a\":[],\"b\":{}}", ""},
    {"- \n- a\n", "[null,\"a\"]", ""},
    {"[a, , b]", "", "yaml: did not find expected node content"},
    {"{a, b: c}", "{\"a\":null,\"b\":\"c\"}", ""},
    {"? a\n? b\n", "{\"a\":null,\"b\":null}", ""},
    {"a: b: c\n", "", "yaml: mapping values are not allowed in this context"},
    {"a: 1\n  b: 2\n", "", "yaml: line 2: mapping values are not allowed in this context"},
    {"x: [1, 2\n", "", "yaml: line 1: did not find expected ',' or ']'"},
    {"- a\nb: c\n", "", "yaml: line 1: did not find expected '-' indicator"},
    {"key: \"unterminated\n", "", "yaml: line 2: found unexpected end of stream"},
    {"\t- a", "", "yaml: found character that cannot start any token"},
    {"a:\n\t- b", "", "yaml: line 2: found character that cannot start any token"},
    {"@foo", "", "yaml: found character that cannot start any token"},
    {"a: `x`", "", "yaml: found character that cannot start any token"},
    {"a: {b: 1", "", "yaml: line 1: did not find expected ',' or '}'"},
    {"%YAML 1.1\n%YAML 1.1\n---\na", "", "yaml: line 1: found duplicate %YAML directive"},
    {"a:\n  - 1\n - 2\n", "", "yaml: line 2: did not find expected key"},
    {"a: 'x\n", "", "yaml: line 2: found unexpected end of stream"},
    {"a: \"\\q\"", "", "yaml: found unknown escape character"},
    {"- a\n -b\n  c: d\n", "", "yaml: line 3: mapping values are not allowed in this context"},
    {"&a", "null", ""},
    {"*", "", "yaml: did not find expected alphabetic or numeric character"},
    {"!<x", "", "yaml: did not find the expected '>'"},
    {"a: |\n  x\n b\n", "", "yaml: line 2: did not find expected key"},
    {"a\n---\nb: [\n", "\"a\"", ""},
    {"a:\n  b:\n    c: 1\n   d: 2\n", "", "yaml: line 3: did not find expected key"},
    {"[a, b]: c: d", "", "yaml: mapping values are not allowed in this context"},
    {"foo: bar\n\nbaz: - 1\n", "",
     "yaml: line 3: block sequence entries are not allowed in this context"},
    {"x:\n- a\n  - b\n", "{\"x\":[\"a - b\"]}", ""},
    {"%TAG ! tag:x,2000:\n---\n!a b", "\"b\"", ""},
    {"%FOO bar\n--- a", "", "yaml: found unknown directive name"},
    {"a: !<tag:yaml.org,2002:int> 7", "{\"a\":7}", ""},
    {"\xef"
     "\xbb"
     "\xbf"
     "a: 1",
     "{\"a\":1}", ""},
    {"a: \"\\ud800\"", "", "yaml: found invalid Unicode character escape code"},
    {"a:\n- 1\n- 2\nb: 3\n", "{\"a\":[1,2],\"b\":3}", ""},
    {"- a: 1\n  b: 2\n- c: 3\n", "[{\"a\":1,\"b\":2},{\"c\":3}]", ""},
    {"-   a: 1\n    b: [x, 'y', \"z\"]\n", "[{\"a\":1,\"b\":[\"x\",\"y\",\"z\"]}]", ""},
    {"a: # c\n  b: 1\n", "{\"a\":{\"b\":1}}", ""},
    {"a:\n  # c\n  b: 1\n", "{\"a\":{\"b\":1}}", ""},
    {"'quoted key': 1\n\"dq\": 2\n", "{\"dq\":2,\"quoted key\":1}", ""},
    {"a: {b: [1, {c: d}], e: ''}\n", "{\"a\":{\"b\":[1,{\"c\":\"d\"}],\"e\":\"\"}}", ""},
    {"a: b # comment\nc: 'd' # x\n", "{\"a\":\"b\",\"c\":\"d\"}", ""},
    {"key:   spaced   \n", "{\"key\":\"spaced\"}", ""},
    {"a:\n\nb:\n", "{\"a\":null,\"b\":null}", ""},
    {"-\n  a: 1\n-\n- x\n", "[{\"a\":1},null,\"x\"]", ""},
    {"a:b: c\n", "{\"a:b\":\"c\"}", ""},
    {"a: -1\nb: -x\n", "{\"a\":-1,\"b\":\"-x\"}", ""},
    {"a: 'it''s'\n", "{\"a\":\"it's\"}", ""},
    {"  a: 1\n  b: 2\n", "{\"a\":1,\"b\":2}", ""},
    {"a:\n  - 1\n  - 2\n", "{\"a\":[1,2]}", ""},
    {"a: [ ]\nb: { }\n", "{\"a\":[],\"b\":{}}", ""},
    {"a: [1, 2, ]\n", "{\"a\":[1,2]}", ""},
    {"a: x:y\n", "{\"a\":\"x:y\"}", ""},
    {"a: http://x.y/z?q=1\n", "{\"a\":\"http://x.y/z?q=1\"}", ""},
    {"a: ~\nb: null\nc: yes\nd: 0x1F\ne: 1e3\nf: 1.0\ng: 012\n",
     "{\"a\":null,\"b\":null,\"c\":true,\"d\":31,\"e\":1000,\"f\":1,\"g\":10}", ""},
    {"-1: a\ntrue: b\n1.5: c\n", "{\"-1\":\"a\",\"1.5\":\"c\",\"true\":\"b\"}", ""},
    {"a:\n  b:\n    c:\n      d: 1\n  e: 2\n", "{\"a\":{\"b\":{\"c\":{\"d\":1}},\"e\":2}}", ""},
    {"a: [a b, c d]\n", "{\"a\":[\"a b\",\"c d\"]}", ""},
    {"a: {k: v w, 'q': \"r\"}\n", "{\"a\":{\"k\":\"v w\",\"q\":\"r\"}}", ""},
    {"---\na: 1\n", "{\"a\":1}", ""},
    {"x: 'a'b\n", "", "yaml: did not find expected key"},
    {"a: 'x'#c\n", "{\"a\":\"x\"}", ""},
    {"a: b#c\n", "{\"a\":\"b#c\"}", ""},
    {"a: [b: c]\n", "{\"a\":[{\"b\":\"c\"}]}", ""},
    {"a: {b}\n", "{\"a\":{\"b\":null}}", ""},
    {"a: {b: }\n", "{\"a\":{\"b\":null}}", ""},
    {"a: [a, [b, [c]]]\n", "{\"a\":[\"a\",[\"b\",[\"c\"]]]}", ""},
    {"a:\n-\n- b\n", "{\"a\":[null,\"b\"]}", ""},
    {"a: 1\nb:\n  - x\n  -\nc: 2\n", "{\"a\":1,\"b\":[\"x\",null],\"c\":2}", ""},
    {"- a\n  - b\n", "[\"a - b\"]", ""},
    {"a:\n  b: 1\n c: 2\n", "", "yaml: line 2: did not find expected key"},
    {"a: \"x\\ty\"\n", "{\"a\":\"x\\ty\"}", ""},
    {"key: value:\n", "", "yaml: mapping values are not allowed in this context"},
    {"key: a: b\n", "", "yaml: mapping values are not allowed in this context"},
    {"{a: 1}\n", "{\"a\":1}", ""},
    {"[1, 2]\n", "[1,2]", ""},
    {"a: [1\n", "", "yaml: line 1: did not find expected ',' or ']'"},
    {"a: 'b\n", "", "yaml: line 2: found unexpected end of stream"},
    {"- a: 1\n  - b\n", "", "yaml: line 1: did not find expected key"},
    {"a: -\n", "", "yaml: block sequence entries are not allowed in this context"},
    {"a: ? b\n", "", "yaml: mapping keys are not allowed in this context"},
    {"a: :b\n", "{\"a\":\":b\"}", ""},
    // Escapes of double-quoted scalars where libyaml and the Go reader
    // differ: the Go reader takes \' (which the template function js
    // writes) and refuses \/.
    {"a: \"it\\'s\"\n", "{\"a\":\"it's\"}", ""},
    {"a: \"\\'\\'\"", "{\"a\":\"''\"}", ""},
    {"a: \"x\\\\\\'\"", "{\"a\":\"x\\\\'\"}", ""},
    {"a: \"\\'\\x27\\u0027\"\n", "{\"a\":\"'''\"}", ""},
    {"a: \"\u00e9\\'\"\n", "{\"a\":\"\u00e9'\"}", ""},
    {"\xEF\xBB\xBF"
     "a: \"\\'\"\n",
     "{\"a\":\"'\"}", ""},
    {"# it\\'s \"\\/\"\na: \"\\\"\\'\"\n", "{\"a\":\"\\\"'\"}", ""},
    // Lines stay where they were after \' is read.
    {"a: \"line one\n  \\'two\\' \\x41\"\nb: [1\n", "",
     "yaml: line 3: did not find expected ',' or ']'"},
    {"a: \"\\/\"", "", "yaml: found unknown escape character"},
    {"a: 1\nb: \"x\\/y\"\n", "", "yaml: line 2: found unknown escape character"},
    {"a: \"ok\"\nb: \"x\n  \\/\"\n", "", "yaml: line 3: found unknown escape character"},
    {"- \"\\'\"\n- '\\'''\n- \"\\/\"\n", "", "yaml: line 3: found unknown escape character"},
    {"a: 'x\\/'\n", "{\"a\":\"x\\\\/\"}", ""},
    {"a: x\\/\n", "{\"a\":\"x\\\\/\"}", ""},
    {"a: \"\\\\/\"\n", "{\"a\":\"\\\\/\"}", ""},
    {"a: \"\\q\"\n", "", "yaml: found unknown escape character"},
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Case. It makes a failing row show its YAML text; without it the parameter would be printed as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.yaml));
}

// The class adds nothing to its base; it exists so that both parameterized tests below share one
// table and a new row is run by each of them.
class GoReaderTest : public testing::TestWithParam<Case> {};

TEST_P(GoReaderTest, MatchesGoReader) {
  // The row is tested through ToJson, the entry point callers use, whichever reader ends up doing
  // the work.
  const Case& c = GetParam();
  auto got = ToJson(c.yaml);
  if (!c.error.empty()) {
    // Should a value come back where an error is due, the dump shows what was wrongly accepted.
    // The ASSERT also keeps the next line from asking a successful result for its error.
    ASSERT_FALSE(got.has_value()) << "input: " << c.yaml << "\ngot: " << got->dump();
    EXPECT_EQ(got.error().Message(), c.error) << "input: " << c.yaml;
    // Error rows have no JSON text, and Json::parse throws on empty input, so the test has to end
    // before the parsing below.
    return;
  }
  ASSERT_TRUE(got.has_value()) << "input: " << c.yaml << "\nerror: " << got.error().Message();
  // Json::parse decides here which numbers are floats: 18446744073709551615 still fits an unsigned
  // integer, while 100000000000000000000 does not and becomes a float. SameJson then requires the
  // reader to have made the same choice.
  Json want = Json::parse(c.json);
  EXPECT_TRUE(SameJson(*got, want))
      << "input: " << c.yaml << "\nwant: " << want.dump() << "\ngot:  " << got->dump();
}

// The quick reader either declines or gives exactly what the full one does.
TEST_P(GoReaderTest, QuickReaderAgreesOrDeclines) {
  const Case& c = GetParam();
  auto quick = FastToJson(c.yaml);
  // Declining passes, so these rows alone would accept a quick reader that never answers. The
  // count at the end of the random test and the list of plain manifests rule that out.
  if (!quick) return;
  // The full reader is called by its own name because ToJson may itself answer through the quick
  // one, and the comparison would then prove nothing.
  auto full = LibyamlToJson(c.yaml);
  // An input that only the quick reader accepts is a failure in its own right, since the error due
  // to the caller would be lost.
  ASSERT_TRUE(full.has_value()) << "quick reader took an input the full one refuses: " << c.yaml;
  EXPECT_TRUE(SameJson(*quick, *full)) << c.yaml;
}

// ValuesIn copies the rows, and each row becomes one run of MatchesGoReader and one of
// QuickReaderAgreesOrDeclines.
INSTANTIATE_TEST_SUITE_P(Table, GoReaderTest, testing::ValuesIn(kCases));

// Random documents made of the pieces manifests use, in random indentation:
// whatever the quick reader takes must read the same with the full reader.
TEST(QuickReaderTest, AgreesWithTheFullReaderOnRandomDocuments) {
  // The keys mix plain names with ones whose text changes on reading: "on" becomes true, "0x1F"
  // becomes 16 + 15 = 31, "<<" asks for a merge, and "- a" is no key at all but the start of a
  // list item.
  const std::vector<std::string> keys = {"a",   "b",   "name", "on",  "1", "1.5", "'q k'", "\"dq\"",
                                         "x:y", "- a", "-1",   "a b", "~", "<<",  "0x1F"};
  // Some values are broken by intent, such as "[" and "'open", and "a: b" is refused after a key
  // on the same line. They produce many invalid documents, on which the quick reader has to
  // decline.
  const std::vector<std::string> values = {"",         "v",
                                           "yes",      "1",
                                           "0x1F",     "1.5",
                                           "1e3",      "012",
                                           "-",        "~",
                                           "a b",      "x:y",
                                           "a: b",     "#c",
                                           "v #c",     "'s'",
                                           "'it''s'",  "\"d\"",
                                           "[a, b]",   "{k: v}",
                                           "[1, [2]]", "{a: [b], 'c': d}",
                                           "[a,]",     "[",
                                           "'open",    "- x",
                                           "-x",       "a#b",
                                           ":x",       "2001-01-01",
                                           "[a b, c]", "{k: v w}",
                                           "[b: c]",   "{b}",
                                           "null",     "[ ]"};
  // The seed is a constant, so a failure comes back on the next run with the same document instead
  // of vanishing.
  std::mt19937 rng(20240607);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // Counts the documents the quick reader accepted, which are the only ones that compare anything.
  int taken = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string doc;
    // Gives 1 to 6 lines: the remainder is 0 to 5, and the 1 added keeps a document from being
    // empty.
    int lines = 1 + static_cast<int>(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      // Each line draws its own indentation of 0 to 4 spaces without regard to the line before, so
      // valid nesting, sudden dedents and continuation lines all turn up.
      doc += std::string(rng() % 5, ' ');
      // The four shapes are equally likely: a list item with a value, a list item that opens a
      // mapping, a key with nothing after it, and a key with a value. A bare key matters because
      // the next line may become its child, or leave it null.
      switch (rng() % 4) {
        case 0:
          doc += "- " + pick(values);
          break;
        case 1:
          doc += "- " + pick(keys) + ": " + pick(values);
          break;
        case 2:
          doc += pick(keys) + ":";
          break;
        default:
          doc += pick(keys) + ": " + pick(values);
          break;
      }
      doc += "\n";
    }
    // Each reader counts what it builds against a budget (DecodeBudget):
    // the same document must cost the same in both.
    DecodeBudget quick_budget(UINT64_MAX), full_budget(UINT64_MAX);
    // Each reader has its own meter and its own budget, so neither count can leak into the other.
    // The budgets are at the largest value, so that no conversion is refused for its size.
    internal::Meter quick_meter(&quick_budget), full_meter(&full_budget);
    auto quick = FastToJson(doc, &quick_meter);
    // A declined document is left before any count is compared: the quick reader may have given up
    // halfway, and what it had counted by then means nothing.
    if (!quick) continue;
    ++taken;
    auto full = LibyamlToJson(doc, &full_meter);
    // ASSERT ends the whole test at the first mismatch, as thousands of similar failures would
    // bury the one document worth looking at.
    ASSERT_TRUE(full.has_value()) << "quick reader took an input the full one refuses:\n" << doc;
    ASSERT_TRUE(SameJson(*quick, *full))
        << doc << "quick: " << quick->dump() << "\nfull:  " << full->dump();
    // Both meters are committed before used() is read, so that the budgets hold the complete
    // counts. Tests that pass a budget to ToJson have no meter of their own to commit.
    quick_meter.Commit();
    full_meter.Commit();
    ASSERT_EQ(quick_budget.used(), full_budget.used()) << doc;
  }
  // At least 1001 of the 20000 documents, about one in twenty, must have been accepted. Otherwise
  // a quick reader that declined nearly everything would pass without being tested.
  EXPECT_GT(taken, 1000);
}

TEST(QuickReaderTest, TakesPlainManifestsAndDeclinesTheRest) {
  // This is the kind of text the quick reader exists for: block mappings and lists, flow
  // collections, quoted scalars without escapes and a trailing comment. If it declined this,
  // results would still be right but the quick path would be lost.
  EXPECT_TRUE(FastToJson("apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: a\n"
                         "  labels: {app: a, tier: web}\nspec:\n  template:\n    spec:\n"
                         "      containers:\n      - name: c # main\n        image: 'r/x:1'\n"
                         "        args: [\"--v\", '2']\n")
                  .has_value());
  // Each text has one feature left to the full reader: an alias, a tag, a block scalar, an escape,
  // a scalar over two lines, a tab, a non-ASCII letter, a merge, a null key, an infinity, a
  // directive or a second document. Declining is no verdict on the text: the alias example is
  // valid, while the null key is refused by the full reader too.
  for (std::string_view text : {"a: &x 1\nb: *x\n", "a: !!str 1\n", "a: |\n  x\n", "a: \"\\n\"\n",
                                "a: b\n  c\n", "a:\tb\n", "a: \xc3\xa9\n", "<<: {a: 1}\n", "~: 1\n",
                                "a: .inf\n", "%YAML 1.1\n---\na: 1\n", "a: 1\n---\nb: 2\n"}) {
    EXPECT_FALSE(FastToJson(text).has_value()) << text;
  }
}

// Keys that read differently but give the same text (1, 1.0 and "1") are
// one JSON member; the later entry wins, as for any repeated key.
TEST(KeysTest, KeysWithTheSameTextCollapseLaterWins) {
  // The integer 1, the string '1' and the float 1.0 all turn into the key text "1", so the member
  // is set to "a", then "b", then "c", and the last stays.
  auto got = ToJson("1: a\n'1': b\n1.0: c\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Json::parse(R"({"1":"c"})"));
}

TEST(ToJsonAllTest, EveryDocumentInOrder) {
  // The stream shows four ways to hold content: a mapping, a list, an explicit null on the marker
  // line and a plain boolean word. The null counts as a document of its own, so the result has 4
  // entries and not 3.
  auto docs = ToJsonAll("a: &x 1\n---\n- 2\n--- ~\n---\nb: yes\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  // The size is asserted before any indexing, as reading past the end of the result would be
  // undefined behavior.
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_EQ((*docs)[0], Json::parse(R"({"a":1})"));
  EXPECT_EQ((*docs)[1], Json::parse("[2]"));
  EXPECT_TRUE((*docs)[2].is_null());
  EXPECT_EQ((*docs)[3], Json::parse(R"({"b":true})"));
}

TEST(ToJsonAllTest, AnchorsBelongToTheirDocument) {
  // `x` is defined in the first document and used in the second, where it is unknown. The call
  // then fails as a whole, and the first document, though valid, is not handed out.
  auto docs = ToJsonAll("a: &x 1\n---\nb: *x\n");
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().Message(), "yaml: unknown anchor 'x' referenced");
}

TEST(ToJsonAllTest, EmptyStreamHasNoDocuments) {
  // ToJson turns empty or comment-only input into null, as the table above shows, but here it
  // gives an empty list. A caller looping over the documents therefore meets no null object for an
  // empty file.
  for (std::string_view text : {"", "# comment\n", "\n\n"}) {
    auto docs = ToJsonAll(text);
    ASSERT_TRUE(docs.has_value());
    EXPECT_TRUE(docs->empty()) << text;
  }
}

TEST(ToJsonAllTest, GoEscapesInEveryDocument) {
  // The third document is the trap: in "\\'" the first backslash escapes the second, so the quote
  // is an ordinary character and the value is a backslash followed by a quote. Treating each
  // backslash before a quote as an escape would lose the backslash.
  auto docs = ToJsonAll("a: \"\\'\"\n---\nb: \"x\\'y\\'\"\n---\nc: \"\\\\'\"\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0], Json::parse(R"({"a":"'"})"));
  EXPECT_EQ((*docs)[1], Json::parse(R"({"b":"x'y'"})"));
  EXPECT_EQ((*docs)[2], Json::parse(R"({"c":"\\'"})"));
  // Many such scalars are read too.
  std::string many;
  // Each of the 500 items has one such escape. Checking the last item, v499', would show a shift
  // that had built up over the 499 before it.
  for (int i = 0; i < 500; ++i) many += "- \"v" + std::to_string(i) + "\\'\"\n";
  auto list = ToJson(many);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ((*list)[499], "v499'");
}

TEST(ToJsonAllTest, ErrorInALaterDocument) {
  // ToJson stops after the first document and would accept this text, but ToJsonAll has to read on
  // and so meets the unclosed bracket. The valid first document does not rescue the call.
  auto docs = ToJsonAll("a: 1\n---\nb: [\n");
  ASSERT_FALSE(docs.has_value());
  EXPECT_NE(docs.error().Message().find("did not find expected"), std::string::npos);
}

TEST(LimitsTest, DeepNestingIsAnErrorNotACrash) {
  // Lists and mappings are both tried, because each kind of nesting has to be counted. 10001
  // levels is one more than the limit of 10000 named in the message.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{a: ", "}"}}) {
    std::string text;
    for (int i = 0; i < 10001; ++i) text += open;
    for (int i = 0; i < 10001; ++i) text += close;
    auto got = ToJson(text);
    // Getting here at all is half of the test: a reader that recursed without a limit could
    // exhaust the stack, which no test could report as a failure.
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("exceeded max depth of 10000"), std::string::npos)
        << got.error().Message();
  }
  std::string block;
  // Block lists nest without closing marks: each "- " on the same line opens one more level, so
  // this reaches 10001 levels through indentation and not through brackets.
  for (int i = 0; i < 10001; ++i) block += "- ";
  auto got = ToJson(block + "x\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("exceeded max depth"), std::string::npos);
}

TEST(LimitsTest, NestingWithinTheLimitIsRead) {
  // 2000 levels are a fifth of the limit, deep enough to show that the limit does not cut off
  // nesting that is merely unusual.
  std::string text(2000, '[');
  text += std::string(2000, ']');
  auto got = ToJson(text);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The depth is measured by a loop that follows the first element down, so the check itself needs
  // no recursion.
  const Json* v = &*got;
  int depth = 0;
  while (v->is_array() && !v->empty()) v = &(*v)[0], ++depth;
  // The innermost of the 2000 lists is empty and ends the loop, so there are 1999 steps down from
  // the outermost.
  EXPECT_EQ(depth, 1999);
}

// The "billion laughs": each level doubles the size of the one before.
TEST(LimitsTest, AliasBombIsRefused) {
  // a0 holds 10 scalars, and each later level refers 10 times to the one before. Expanded, a1 has
  // 100 scalars, a2 has 1000, and a29 has 10 to the power of 30, from a text of just 30 lines.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // `prev` is already in the list once, so nine more make the ten references.
    for (int j = 0; j < 9; ++j) text += ", " + prev;
    text += "]\n";
  }
  auto got = ToJson(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "yaml: document contains excessive aliasing");
}

// Few nodes but a large text behind each alias: refused before it is copied.
TEST(LimitsTest, LargeTextAliasedManyTimesIsRefused) {
  // The anchored text has 100000 bytes and is referenced 501 times, 500 in the loop and once after
  // it, so the copies would take about 50 MB. The nodes number only a few hundred, so a limit on
  // nodes alone would let this through.
  std::string text = "a: &a '" + std::string(100000, 'x') + "'\nb: [";
  for (int i = 0; i < 500; ++i) text += "*a, ";
  text += "*a]\n";
  auto got = ToJson(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "yaml: document contains excessive aliasing");
}

TEST(LimitsTest, ModerateAliasingIsRead) {
  std::string text = "base: &b {image: x, pull: Always}\nitems:\n";
  // Merging a two-entry mapping 200 times copies 400 entries, which is how people do share
  // defaults between items. The aliasing limit has to leave room for it.
  for (int i = 0; i < 200; ++i) text += "- {<<: *b, name: n" + std::to_string(i) + "}\n";
  auto got = ToJson(text);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)["items"].size(), 200u);
  // The last item has the two merged entries beside its own name, so the merge still works at the
  // end and is not just tolerated.
  EXPECT_EQ((*got)["items"][199], Json::parse(R"({"image":"x","pull":"Always","name":"n199"})"));
}

// What a text costs to decode, in DecodeBudget's bytes.
uint64_t CostOf(std::string_view text) {
  // The largest possible limit never refuses, so used() afterwards is the full cost. The tests
  // build their tight budgets from this measurement instead of fixed numbers, which would break
  // whenever the accounting changed.
  DecodeBudget budget(UINT64_MAX);
  auto got = ToJson(text, budget);
  // A failed conversion marks the test as failed but still returns what had been used up to then,
  // so the caller's later checks may fail as well.
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return budget.used();
}

// The edge is tested from both sides for each text: a budget of exactly the cost suffices, and one
// byte less is refused. The texts cover both readers and a document that is a lone scalar.
TEST(DecodeBudgetTest, AtTheEdge) {
  const std::string texts[] = {
      // Read by the quick reader.
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a-rather-long-name\n"
      "  labels: {app: a, tier: web}\ndata:\n  k: [1, 2, {x: y}]\n  empty:\n",
      // By the full one: anchors, aliases, merge keys, block scalars.
      "base: &b {image: x, pull: Always}\nitems:\n- {<<: *b, name: n1}\n- *b\n"
      "text: |\n  a long block of text\n  over two lines\n",
      "just a scalar that is long enough\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const uint64_t cost = CostOf(text);
    // A cost of zero would make `cost - 1` below wrap round to the largest unsigned value, and the
    // short budget would then be unlimited.
    ASSERT_GT(cost, 0u);
    DecodeBudget enough(cost);
    auto got = ToJson(text, enough);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The budget only counts and must not alter the outcome, so the result is compared with that
    // of a conversion without one.
    EXPECT_EQ(*got, *ToJson(text));
    // The budget was used to the last byte, which shows that the cost is the same on a second run
    // and that the limit is inclusive.
    EXPECT_EQ(enough.used(), cost);
    DecodeBudget short_by_one(cost - 1);
    auto refused = ToJson(text, short_by_one);
    ASSERT_FALSE(refused.has_value());
    // The message gives the limit that was set, not the amount asked for, so it can be predicted
    // from the budget alone.
    EXPECT_EQ(refused.error().Message(), "yaml: decoded documents exceed the memory limit of " +
                                             std::to_string(cost - 1) + " bytes");
  }
}

// The budget holds across conversions: together they may take no more.
TEST(DecodeBudgetTest, SharedByConversions) {
  const std::string doc = "kind: A\nitems: [a, b, c]\n";
  const uint64_t cost = CostOf(doc);
  // Room for exactly two conversions: the first leaves `cost`, the second leaves nothing, and the
  // third is refused although the document alone is small.
  DecodeBudget budget(2 * cost);
  EXPECT_TRUE(ToJson(doc, budget).has_value());
  EXPECT_TRUE(ToJson(doc, budget).has_value());
  EXPECT_FALSE(ToJson(doc, budget).has_value());
  // Two documents in one stream fit the same 2 * cost, so the separator and the list that holds
  // the results are not charged.
  DecodeBudget all(2 * cost);
  EXPECT_TRUE(ToJsonAll(doc + "---\n" + doc, all).has_value());
  // One byte less than three documents need. The first two fit and the third does not, yet the
  // caller gets an error and not the two that were read.
  DecodeBudget short_of_three(3 * cost - 1);
  auto three = ToJsonAll(doc + "---\n" + doc + "---\n" + doc, short_of_three);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().Message(), "yaml: decoded documents exceed the memory limit of " +
                                         std::to_string(3 * cost - 1) + " bytes");
}

// The two readers count a document the same, so that whether it fits does
// not depend on which one read it.
TEST(DecodeBudgetTest, BothReadersCountAlike) {
  // These texts stress places where counts could drift apart: items and keys with no value, empty
  // collections, lists inside lists and quoted text. They keep to what the quick reader takes, as
  // the ASSERT below insists, so no row is skipped as in the random test.
  const std::string texts[] = {
      "a: 1\nb:\n- x\n- {c: d, e: [f, g]}\n-\n  - nested\n  - list\nc:\nd: 'quoted text here!'\n",
      "- a\n-\n- b: c\n  d:\n",
      "k: [[], {}, [1, [2, [3]]], {a: {b: {}}}]\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    DecodeBudget quick_budget(UINT64_MAX), full_budget(UINT64_MAX);
    internal::Meter quick_meter(&quick_budget), full_meter(&full_budget);
    auto quick = FastToJson(text, &quick_meter);
    ASSERT_TRUE(quick.has_value());
    auto full = LibyamlToJson(text, &full_meter);
    ASSERT_TRUE(full.has_value());
    quick_meter.Commit();
    full_meter.Commit();
    EXPECT_EQ(quick_budget.used(), full_budget.used());
  }
}

// Aliases count for the copies they make: many small documents, each within
// the reader's own alias rules, cannot add up to more than the budget.
TEST(DecodeBudgetTest, AliasCopiesCount) {
  // `a` is a list of 1000 zeros, one here and 999 from the loop, and `b` refers to it 60 times.
  // One document of about 2 KB therefore decodes to some 61000 numbers.
  std::string doc = "a: &a [0";
  for (int i = 1; i < 1000; ++i) doc += ",0";
  doc += "]\nb: [*a";
  for (int i = 1; i < 60; ++i) doc += ",*a";
  doc += "]\n";
  // Alone the document is accepted, so the refusal below cannot come from the aliasing limit and
  // must come from the budget.
  ASSERT_TRUE(ToJson(doc).has_value());
  std::string text;
  // 200 copies make about 440 KB of text, far below the budget, but some 12 million numbers once
  // the aliases are expanded. Counting the text alone would let it pass.
  for (int i = 0; i < 200; ++i) text += doc + "---\n";
  // 16 << 20 is 16777216, the number the message has to give.
  DecodeBudget budget(16 << 20);
  auto got = ToJsonAll(text, budget);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "yaml: decoded documents exceed the memory limit of 16777216 bytes");
}

// A syntax error later in the document wins over a decoding error before it,
// as the Go reader reads the whole document before decoding it.
TEST(ErrorOrderTest, SyntaxErrorWinsOverDecodeError) {
  // The first line is valid syntax with a value that !!int cannot take, and the second leaves a
  // list open. A reader that decoded while parsing would stop at the first and report the wrong
  // one.
  auto got = ToJson("a: !!int x\nb: [\n");
  ASSERT_FALSE(got.has_value());
  // Just a part of the message is compared, as the point is which of the two errors is reported
  // and not its exact position.
  EXPECT_NE(got.error().Message().find("did not find expected"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace yaml
