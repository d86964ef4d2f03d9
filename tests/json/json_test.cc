// The canonical encoder is checked against outputs captured from Go's
// encoding/json (Go 1.19, json.Marshal of string, float64 and interface{}
// values), so the annotation text matches what kubectl writes byte for byte.
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {
namespace {

using namespace std::string_view_literals;

// One input and the exact bytes expected for it, shared by the string table, where the input is a
// raw string value, and the document table, where it is JSON text. The views carry their own
// length, so a zero byte inside an input is part of the case and does not end it.
struct TextCase {
  std::string_view input;
  std::string_view want;
};

// Go string values (raw bytes) and json.Marshal of them.
constexpr TextCase kStringCases[] = {
    {""sv, "\"\""sv},
    {"plain"sv, "\"plain\""sv},
    {"<a&b>"sv, "\"\\u003ca\\u0026b\\u003e\""sv},
    {"quote\"back\\slash/"sv, "\"quote\\\"back\\\\slash/\""sv},
    {"\x08\x0c\x0a\x0d\x09\x00\x1f\x7f"sv, "\"\\u0008\\u000c\\n\\r\\t\\u0000\\u001f\x7f\""sv},
    {"line\xe2\x80\xa8para\xe2\x80\xa9"sv, "\"line\\u2028para\\u2029\""sv},
    {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"sv, "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""sv},
    {"\xff"sv, "\"\\ufffd\""sv},
    {"a\xc3"sv, "\"a\\ufffd\""sv},
    {"\xed\xa0\x80"sv, "\"\\ufffd\\ufffd\\ufffd\""sv},
    {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
    {"\xc0\xaf"sv, "\"\\ufffd\\ufffd\""sv},
    {"x\xf4\x90\x80\x80y"sv, "\"x\\ufffd\\ufffd\\ufffd\\ufffdy\""sv},
};

TEST(MarshalTest, StringsAsGoWritesThem) {
  for (const auto& c : kStringCases) {
    EXPECT_EQ(Marshal(Json(std::string(c.input))), c.want) << testing::PrintToString(c.input);
  }
}

// The value is held as its bit pattern so that each case names one exact double, including
// negative zero and the smallest subnormal, whose bits are just 1.
struct FloatCase {
  uint64_t bits;
  std::string_view want;
};

// float64 values (as IEEE bits) and json.Marshal of them.
constexpr FloatCase kFloatCases[] = {
    {0ull, "0"sv},                                          // 0
    {9223372036854775808ull, "-0"sv},                       // -0
    {4607182418800017408ull, "1"sv},                        // 1
    {4613937818241073152ull, "3"sv},                        // 3
    {13854479828675198976ull, "-42"sv},                     // -42
    {4591870180066957722ull, "0.1"sv},                      // 0.1
    {4602678819172646912ull, "0.5"sv},                      // 0.5
    {4517329193108106637ull, "0.000001"sv},                 // 1e-06
    {4517324470741623768ull, "9.99e-7"sv},                  // 9.99e-07
    {4502148214488346440ull, "1e-7"sv},                     // 1e-07
    {4504762867522569078ull, "1.5e-7"sv},                   // 1.5e-07
    {13683234912258346572ull, "-1.5e-10"sv},                // -1.5e-10
    {4921056587992461136ull, "1e+21"sv},                    // 1e+21
    {14144428624847236944ull, "-1e+21"sv},                  // -1e+21
    {4921055825053008011ull, "999900000000000000000"sv},    // 9.999e+20
    {4906019910204099648ull, "100000000000000000000"sv},    // 1e+20
    {4728057454355411894ull, "123456789.123"sv},            // 1.23456789123e+08
    {118622047889322841ull, "1e-300"sv},                    // 1e-300
    {1ull, "5e-324"sv},                                     // 5e-324
    {9218868437227405311ull, "1.7976931348623157e+308"sv},  // 1.7976931348623157e+308
    {4877398396442247168ull, "1152921504606847000"sv},      // 1.152921504606847e+18
    {4636737291354636288ull, "100"sv},                      // 100
    {6103021453049119613ull, "1e+100"sv},                   // 1e+100
    {4537999922764202797ull, "0.000025"sv},                 // 2.5e-05
    {4892433759222981601ull, "12345678901234567000"sv},     // 1.2345678901234567e+19
    {4599676419421066581ull, "0.3333333333333333"sv},       // 0.3333333333333333
    {4230183936202309264ull, "6.666666666666666e-26"sv},    // 6.666666666666666e-26
    {4548686775598520385ull, "0.000123456789"sv},           // 0.000123456789
};

// The table pins where the notation switches. 0.000001 is still written in plain digits while
// 9.99e-7 takes an exponent, and 999900000000000000000 is plain while 1e+21 is not. A negative
// exponent has no leading zero (1e-7, not 1e-07), and a positive one keeps its plus sign.
TEST(MarshalTest, FloatsAsGoWritesThem) {
  for (const auto& c : kFloatCases) {
    double f = std::bit_cast<double>(c.bits);
    EXPECT_EQ(Marshal(Json(f)), c.want) << c.bits;
  }
}

// JSON text, and json.Marshal of what json.Unmarshal into interface{} read.
constexpr TextCase kDocumentCases[] = {
    {"{}"sv, "{}"sv},
    {"[]"sv, "[]"sv},
    {"null"sv, "null"sv},
    {"true"sv, "true"sv},
    {"\"s\""sv, "\"s\""sv},
    {"{\"b\":1,\"a\":[1,-2,{\"d\":null,\"c\":true}],\"B\":false}"sv,
     "{\"B\":false,\"a\":[1,-2,{\"c\":true,\"d\":null}],\"b\":1}"sv},
    {"{\"\xc3\xa9\":1,\"z\":2,\"a<b\":\"x>y\",\"\":{}}"sv,
     "{\"\":{},\"a\\u003cb\":\"x\\u003ey\",\"z\":2,\"\xc3\xa9\":1}"sv},
    {"[[[]],{},[{}]]"sv, "[[[]],{},[{}]]"sv},
    {"{\"n\":[0,-1,2.5,1e3,1E-9,100000000000000000000,1.0]}"sv,
     "{\"n\":[0,-1,2.5,1000,1e-9,100000000000000000000,1]}"sv},
    {"{ \"spaced\" : [ 1 , 2 ] , \"k\\u00e9y\" : \"\\u0041\\ud83d\\ude00\" }"sv,
     "{\"k\xc3\xa9y\":\"A\xf0\x9f\x98\x80\",\"spaced\":[1,2]}"sv},
};

// Members come out sorted by the bytes of their keys, whatever their order in the input: the empty
// key first, "B" before "a", and a key starting with byte c3 after "z". Numbers are rewritten too,
// so 1.0 becomes 1 and 1E-9 becomes 1e-9.
TEST(MarshalTest, DocumentsAsGoWritesThem) {
  for (const auto& c : kDocumentCases) {
    auto parsed = Parse(c.input);
    // This has to be an ASSERT, because the next line dereferences the result, which holds no
    // value after a failed parse.
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().Message();
    EXPECT_EQ(Marshal(*parsed), c.want) << c.input;
  }
}

TEST(MarshalTest, IntegersKeepFullPrecision) {
  // Go would have rounded these through float64; integers read from the
  // cluster (resource versions, generations, quantities) must survive as is.
  EXPECT_EQ(Marshal(Json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // The largest uint64_t is above the int64_t range, so it needs the unsigned representation to be
  // written correctly.
  EXPECT_EQ(Marshal(Json(uint64_t{18446744073709551615u})), "18446744073709551615");
  // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through double
  // would print 9007199254740992.
  EXPECT_EQ(Marshal(Json(int64_t{9007199254740993})), "9007199254740993");
}

// Apart from the newline the text follows the same rules as Marshal: sorted keys, escaped angle
// brackets, and 1.0 written as 1.
TEST(MarshalTest, EncodeEndsWithOneNewline) {
  EXPECT_EQ(Encode(Json::parse(R"({"b":"<x>","a":1.0})")), "{\"a\":1,\"b\":\"\\u003cx\\u003e\"}\n");
}

// The depth limit belongs to Parse, so a value assembled in code can be nested far deeper, and
// Marshal has to cope with it.
TEST(MarshalTest, DeepValueBuiltInCodeDoesNotExhaustStack) {
  constexpr int kDepth = 200000;
  Json root = Json::array();
  // Points at the innermost array. Once it has moved inwards the outer arrays are not touched
  // again, so the element it points to is not relocated by a later push_back.
  Json* cur = &root;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  std::string out = Marshal(root);
  // The root plus 200000 nested arrays make 200001 pairs of brackets, so 400002 bytes and no
  // commas.
  EXPECT_EQ(out.size(), 2u * (kDepth + 1));
  EXPECT_EQ(out.substr(0, 3), "[[[");
}

struct NumberCase {
  std::string_view input;
  Json::value_t type;
};

// An integer takes the first representation that holds it: int64_t, then uint64_t, then double.
// 9223372036854775807 is signed, one more is unsigned, and 18446744073709551616 is a float. Below
// the int64_t minimum there is only the double. A fraction or an exponent makes a float even when
// the value is whole, as with 1.0 and 1e3.
TEST(ParseTest, NumberTypes) {
  const NumberCase cases[] = {
      {"0", Json::value_t::number_integer},
      {"42", Json::value_t::number_integer},
      {"-7", Json::value_t::number_integer},
      {"9223372036854775807", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"9223372036854775808", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"2.5", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    EXPECT_EQ(v->type(), c.type) << c.input;
  }
  EXPECT_EQ(Parse("9223372036854775807")->get<int64_t>(), INT64_MAX);
  EXPECT_EQ(Parse("18446744073709551615")->get<uint64_t>(), UINT64_MAX);
}

// Besides broken syntax this covers text after a complete document, a byte that is not UTF-8, and
// numbers beyond the range of double, which are errors and do not turn into infinity.
TEST(ParseTest, RefusesInvalidInputWithPosition) {
  const std::string_view cases[] = {"",    "{",        "{\"a\":}", "[1,]",  "{\"a\":1} x",
                                    "tru", "\"\xff\"", "1e400",    "-1e400"};
  for (auto text : cases) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    // A search with rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(v.error().Message().rfind("invalid JSON: ", 0), 0u) << v.error().Message();
  }
  auto v = Parse("{\"a\":\n  [1,,2]}");
  ASSERT_FALSE(v.has_value());
  // Lines and columns count from 1. In the second line, "  [1,,2]}", the bracket is column 3 and
  // the second comma, where a value was due, is column 6.
  EXPECT_NE(v.error().Message().find("line 2, column 6"), std::string::npos) << v.error().Message();
}

TEST(ParseTest, ErrorsDoNotQuoteTheInput) {
  // The input may be a Secret's data.
  for (std::string_view text : {"{\"pw\":\"hunter2\x01\"}", "{\"pw\": hunter2}",
                                "{\"pw\":\"hunter2\"", "[\"hunter2\" \"x\"]"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Message().find("hunter2"), std::string::npos) << v.error().Message();
    EXPECT_NE(v.error().Message().find("line 1, column"), std::string::npos) << v.error().Message();
  }
}

// Objects and arrays count alike towards the depth and scalars do not: [[[1]]] needs 3, and
// {"a":{"b":[{}]}} needs 4, the empty object included.
TEST(ParseTest, DepthLimit) {
  EXPECT_TRUE(Parse("[[[1]]]", 3).has_value());
  EXPECT_TRUE(Parse(R"({"a":{"b":[{}]}})", 4).has_value());
  auto shallow = Parse("[[[1]]]", 2);
  ASSERT_FALSE(shallow.has_value());
  EXPECT_NE(shallow.error().Message().find("exceeded max nesting depth of 2"), std::string::npos);

  // Far deeper than the default limit: an error, not a stack overflow.
  constexpr int kDeep = 100000;
  // The brackets are balanced, so depth is the only reason this text can be refused.
  std::string arrays(kDeep, '[');
  arrays.append(kDeep, ']');
  EXPECT_FALSE(Parse(arrays).has_value());
  std::string objects;
  for (int i = 0; i < kDeep; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(kDeep, '}');
  EXPECT_FALSE(Parse(objects).has_value());
  // Unterminated deep input fails on depth first, also without recursion.
  EXPECT_FALSE(Parse(std::string(kDeep, '[')).has_value());

  // The default limit is inclusive: exactly kMaxDepth levels are accepted and written back
  // unchanged.
  std::string at_limit(kMaxDepth, '[');
  at_limit.append(kMaxDepth, ']');
  auto ok = Parse(at_limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Marshal(*ok), at_limit);
}

// A repeated key is not an error; the later value replaces the earlier one and a single member is
// left.
TEST(ParseTest, DuplicateKeysKeepTheLast) {
  EXPECT_EQ(Marshal(*Parse(R"({"a":1,"a":2})")), R"({"a":2})");
}

}  // namespace
}  // namespace json
