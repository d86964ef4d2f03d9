/*
 * Exercises JSON merge patches: applying one, creating one from two documents, telling whether two
 * of them conflict, and building a three-way patch from an original, a modified and a current
 * document. The table tests parse short texts and mostly compare the marshalled result, so the
 * expected texts must be in canonical form, with sorted keys. The three-way builder is also
 * compared, on generated documents, with a slower construction that filters two whole two-way
 * patches and merges them. The remaining tests cover preconditions, what error messages may
 * reveal, and values nested deeper than the parse limit.
 */
#include "json/merge_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

namespace json {
namespace {

// Parses text that a test expects to be valid. The function returns a value, so it cannot use
// ASSERT; bad text is recorded as a failure and the test goes on with a null value.
Json J(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

struct ApplyCase {
  std::string_view doc;
  std::string_view patch;
  std::string_view want;
};

// A null in the patch removes a member, an object merges member by member, and anything else
// replaces what was there. A target that is not an object counts as empty when the patch is one,
// so [1,2] patched with {"a":"b","c":null} becomes {"a":"b"}. Nulls are also dropped from objects
// the patch newly creates, which leaves {"bb":{}} in the "ccc" case.
TEST(MergePatchTest, AppliesRfc7386Examples) {
  const ApplyCase cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", R"(null)", R"(null)"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      // Arrays are values: nulls inside them are kept.
      {R"({})", R"({"a":[{"b":null},null]})", R"({"a":[{"b":null},null]})"},
  };
  for (const auto& c : cases) {
    auto got = MergePatch(J(c.doc), J(c.patch));
    ASSERT_TRUE(got.has_value()) << c.doc << " + " << c.patch;
    EXPECT_EQ(Marshal(*got), c.want) << c.doc << " + " << c.patch;
  }
}

struct CreateCase {
  std::string_view original;
  std::string_view modified;
  std::string_view want;
};

// A patch holds only what differs: equal members are left out, missing ones become null, and a
// changed array is sent whole. Numbers compare by value, also inside arrays, so 1 and 1.0 need no
// patch. A null document counts as one without members, which makes {"a":1} to null the patch
// {"a":null}.
TEST(MergePatchTest, CreatesMinimalPatches) {
  const CreateCase cases[] = {
      {R"({})", R"({})", R"({})"},
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", R"({})"},
      {R"({"a":1})", R"({"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2})", R"({"b":2})", R"({"a":null})"},
      {R"({})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})", R"({"a":{"c":null}})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":1}}})", R"({})"},
      {R"({"a":[1,2]})", R"({"a":[1,2]})", R"({})"},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", R"({"a":[2,1]})"},
      {R"({"a":[{"x":1}]})", R"({"a":[{"x":1,"y":2}]})", R"({"a":[{"x":1,"y":2}]})"},
      {R"({"a":{"b":1}})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"a":"s"})", R"({"a":{}})", R"({"a":{}})"},
      {R"({"a":null})", R"({"a":null})", R"({})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1,"f":[1]})", R"({"a":1.0,"f":[1.0]})", R"({})"},
      {R"(null)", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"(null)", R"({"a":null})"},
  };
  for (const auto& c : cases) {
    Json original = J(c.original);
    Json modified = J(c.modified);
    auto patch = CreateMergePatch(original, modified);
    ASSERT_TRUE(patch.has_value()) << c.original << " -> " << c.modified;
    EXPECT_EQ(Marshal(*patch), c.want) << c.original << " -> " << c.modified;
    // The round trip is checked only when the target holds no null. In a patch null means removal,
    // so {"a":1} to {"a":null} gives a patch that, once applied, leaves {} and not the target.
    if (modified.is_object() && modified.dump().find("null") == std::string::npos) {
      auto applied = MergePatch(original.is_null() ? Json::object() : original, *patch);
      ASSERT_TRUE(applied.has_value());
      // This compares values, not text: in the 1 to 1.0 case the patch is empty, the result still
      // holds the integer 1, and it must equal 1.0.
      EXPECT_EQ(*applied, modified) << c.original << " -> " << c.modified;
    }
  }
}

// Arrays, strings and numbers are refused on either side. Null is the one exception among values
// that are not objects, as the table above shows.
TEST(MergePatchTest, CreateRefusesDocumentsThatAreNotObjects) {
  EXPECT_FALSE(CreateMergePatch(J("[1]"), J("[2]")).has_value());
  EXPECT_FALSE(CreateMergePatch(J("{}"), J("\"s\"")).has_value());
  EXPECT_FALSE(CreateMergePatch(J("3"), J("{}")).has_value());
}

struct ConflictCase {
  std::string_view left;
  std::string_view right;
  bool want;
};

// Two patches conflict when they give the same member different values; members found on one side
// only do not matter. Arrays conflict when their lengths differ, but elements are compared by the
// same rules, so [1,{"x":1}] and [1,{"y":2}] agree.
TEST(MergePatchTest, HasConflicts) {
  const ConflictCase cases[] = {
      {R"({"a":1})", R"({"a":1})", false},
      {R"({"a":1})", R"({"b":null})", false},
      {R"({"a":1})", R"({"a":null})", true},
      {R"({"a":"s"})", R"({"a":"t"})", true},
      {R"({"a":{"b":1}})", R"({"a":{"c":null}})", false},
      {R"({"a":{"b":1}})", R"({"a":null})", true},
      {R"({"a":{"b":1}})", R"({"a":{"b":null}})", true},
      {R"({"a":[1,2]})", R"({"a":[1]})", true},
      {R"({"a":[1,{"x":1}]})", R"({"a":[1,{"y":2}]})", false},
      {R"({"a":[1,2]})", R"({"a":{"b":1}})", true},
      {R"({"n":1})", R"({"n":1.0})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasConflicts(J(c.left), J(c.right)), c.want) << c.left << " vs " << c.right;
  }
}

// The three documents play different parts: original against modified decides what is removed, and
// current against modified decides what is set.
struct ThreeWayCase {
  std::string_view name;
  std::string_view original;
  std::string_view modified;
  std::string_view current;
  std::string_view want;
};

// In the "another writer" case r differs between current and modified and is set to 2, and x is in
// the original but not in the modified document, so it becomes null. The members y and other
// appear only in the current document and are left alone. A removal is sent even when the current
// document has already lost the field.
TEST(ThreeWayMergePatchTest, Cases) {
  const ThreeWayCase cases[] = {
      {"unchanged", R"({"a":1,"m":{"l":{"x":"y"}}})", R"({"a":1,"m":{"l":{"x":"y"}}})",
       R"({"a":1,"m":{"l":{"x":"y"},"resourceVersion":"7"},"status":{"ok":true}})", "{}"},
      {"removed field sent as null", R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1,"b":2})",
       R"({"b":null})"},
      {"removal of a field already gone", R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1})",
       R"({"b":null})"},
      {"field of another writer survives", R"({"spec":{"r":1,"x":"old"}})", R"({"spec":{"r":2}})",
       R"({"spec":{"r":1,"x":"old","y":"theirs"},"other":true})", R"({"spec":{"r":2,"x":null}})"},
      {"no original: nothing removed", "", R"({"a":1})", R"({"a":1,"b":2})", "{}"},
      {"no original: changes sent", "", R"({"a":2,"c":{"d":1}})", R"({"a":1,"b":2})",
       R"({"a":2,"c":{"d":1}})"},
      {"drift on the live object is undone", R"({"a":1})", R"({"a":1})", R"({"a":5})",
       R"({"a":1})"},
      {"lists replaced whole", R"({"l":[1,2]})", R"({"l":[1,3]})", R"({"l":[1,2]})",
       R"({"l":[1,3]})"},
      {"explicit empty object is a value", "{}", R"({"a":{}})", "{}", R"({"a":{}})"},
      {"nested removal", R"({"m":{"x":1,"y":2}})", R"({"m":{"x":1}})", R"({"m":{"x":1,"y":2}})",
       R"({"m":{"y":null}})"},
      {"type change", R"({"a":{"b":1}})", R"({"a":"s"})", R"({"a":{"b":1}})", R"({"a":"s"})"},
      {"explicit null removes", R"({"a":1})", R"({"a":null})", R"({"a":1})", R"({"a":null})"},
      {"number representations are equal", R"({"n":1})", R"({"n":1.0})", R"({"n":1})", "{}"},
      {"all empty", "", "", "", "{}"},
      {"escapes as the canonical encoding", "{}", R"({"s":"<&>"})", "{}",
       R"({"s":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    auto patch = CreateThreeWayJSONMergePatch(c.original, c.modified, c.current);
    ASSERT_TRUE(patch.has_value()) << c.name << ": " << patch.error().Message();
    EXPECT_EQ(*patch, c.want) << c.name;
  }
}

// The checks that keep a patch from changing which object it describes. The first two look at
// top-level keys, the third at a key inside metadata.
std::vector<PreconditionFunc> IdentityPreconditions() {
  return {RequireKeyUnchanged("apiVersion"), RequireKeyUnchanged("kind"),
          RequireMetadataKeyUnchanged("name")};
}

// The same live document serves as original and current, so the patch holds just what the modified
// text changes, and a precondition fails when its key turns up there. Changing only a label
// passes.
TEST(ThreeWayMergePatchTest, Preconditions) {
  constexpr std::string_view kLive =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","labels":{"x":"1"}}})";
  struct Case {
    std::string_view modified;
    bool fails;
  };
  const Case cases[] = {
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","labels":{"x":"2"}}})",
       false},
      {R"({"apiVersion":"v2","kind":"ConfigMap","metadata":{"name":"a","labels":{"x":"1"}}})",
       true},
      {R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"a","labels":{"x":"1"}}})", true},
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b","labels":{"x":"1"}}})",
       true},
      // A metadata that is not an object cannot name anything.
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":"odd"})", false},
  };
  for (const auto& c : cases) {
    auto patch = CreateThreeWayJSONMergePatch(kLive, c.modified, kLive, IdentityPreconditions());
    EXPECT_EQ(patch.has_value(), !c.fails) << c.modified;
    if (!patch) {
      EXPECT_TRUE(IsPreconditionFailed(patch.error())) << patch.error().Message();
      EXPECT_EQ(patch.error().Message().rfind("precondition failed for: {", 0), 0u);
      // Classification survives wrapping.
      EXPECT_TRUE(IsPreconditionFailed(base::Wrap(patch.error(), "context")));
    }
  }
}

TEST(ThreeWayMergePatchTest, MessagesKeepASecretsValuesOut) {
  // The kind change makes the patch fail its precondition; the message
  // quotes the patch, which carries the Secret's new values.
  constexpr std::string_view kSecret =
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"a"},"data":{"pw":"b2xkLXB3"}})";
  constexpr std::string_view kTurned =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"},)"
      R"("data":{"pw":"bmV3LXB3"},"stringData":{"t":"plain-secret"}})";
  // Both directions are needed because the kind is Secret on one side only: first in the original
  // and current documents, then in the modified one. Either must be enough to redact the values.
  for (auto [original, modified, current] :
       {std::tuple{kSecret, kTurned, kSecret}, std::tuple{kTurned, kSecret, kTurned}}) {
    auto patch = CreateThreeWayJSONMergePatch(original, modified, current, IdentityPreconditions());
    ASSERT_FALSE(patch.has_value());
    const std::string& msg = patch.error().Message();
    // The key stays readable and only its value is replaced, so the message still shows which
    // entry was involved.
    EXPECT_NE(msg.find(R"("pw":"REDACTED")"), std::string::npos) << msg;
    // Which of the two encoded values is the new one depends on the direction, so both are checked
    // in each round.
    EXPECT_EQ(msg.find("bmV3LXB3"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("b2xkLXB3"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("plain-secret"), std::string::npos) << msg;
  }
  // Any other kind is quoted as it is.
  auto plain = CreateThreeWayJSONMergePatch(
      R"({"kind":"ConfigMap","data":{"k":"v"}})", R"({"kind":"Other","data":{"k":"w"}})",
      R"({"kind":"ConfigMap","data":{"k":"v"}})", IdentityPreconditions());
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().Message().find(R"("k":"w")"), std::string::npos);
}

// Callers can tell bad input from a refused change: the error names the document that failed to
// parse and is not classified as a precondition failure, even though preconditions were passed.
TEST(ThreeWayMergePatchTest, InvalidInputIsNotAPreconditionFailure) {
  auto patch = CreateThreeWayJSONMergePatch("{}", "{\"a\":", "{}", IdentityPreconditions());
  ASSERT_FALSE(patch.has_value());
  EXPECT_FALSE(IsPreconditionFailed(patch.error()));
  EXPECT_EQ(patch.error().Message().rfind("modified configuration: invalid JSON: ", 0), 0u)
      << patch.error().Message();
  EXPECT_FALSE(CreateThreeWayJSONMergePatch("[1]", "{}", "{}").has_value());
}

// The three-way patch as the reference client library builds it, from the
// public two-way pieces: the whole patches are computed and then filtered.
Json KeepOrDeleteNull(const Json& m, bool keep_null) {
  // With keep_null set, only the nulls survive, which are the removals; without it everything but
  // the nulls survives, which are the additions. Arrays are taken whole, so nulls inside them are
  // not filtered.
  Json out = Json::object();
  for (auto it = m.begin(); it != m.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) {
      if (keep_null) out[it.key()] = nullptr;
    } else if (v.is_object()) {
      // An empty object in a patch is a value to be set, so it belongs to the additions. Without
      // this branch the recursion would return an empty result and {"a":{}} would be lost.
      if (v.empty()) {
        if (!keep_null) out[it.key()] = v;
        continue;
      }
      Json sub = KeepOrDeleteNull(v, keep_null);
      // An object with nothing left after filtering is dropped. Filtering {"m":{"y":null}} for
      // additions must give {}, not {"m":{}}, which would set m where only a removal was meant.
      if (!sub.empty()) out[it.key()] = sub;
    } else if (!keep_null) {
      out[it.key()] = v;
    }
  }
  return out;
}

// For original {"a":1,"b":2}, modified {"a":1} and current {"a":5,"b":2} the additions are
// {"a":1}, the deletions {"b":null} and the result {"a":1,"b":null}. The two-way results are
// dereferenced unchecked, so the arguments must be objects within the depth limit.
std::string ReferenceThreeWay(const Json& original, const Json& modified, const Json& current) {
  Json additions = KeepOrDeleteNull(*CreateMergePatch(current, modified), false);
  Json deletions = KeepOrDeleteNull(*CreateMergePatch(original, modified), true);
  if (HasConflicts(additions, deletions)) return "conflict";
  // The deletions must be the document and the additions the patch. Nulls in the document are
  // kept, whereas the other way round they would be carried out as removals and vanish from the
  // result.
  return Marshal(*MergePatch(deletions, additions));
}

// Small objects over few keys and values, so that random triples share
// members, change types, nest and hold explicit nulls.
class Generator {
 public:
  // The same seed gives the same sequence of documents, so a failing round can be repeated.
  explicit Generator(uint32_t seed) : state_(seed) {}
  Json Object(int depth) {
    Json o = Json::object();
    const char* keys[] = {"a", "b", "c", "d"};
    for (const char* k : keys) {
      if (Next() % 3 != 0) o[k] = Value(depth);
    }
    return o;
  }

 private:
  Json Value(int depth) {
    // At depth 0 only cases 0 to 5 can be drawn, so the default branch is out of reach and the
    // nesting ends. Above that, two draws in eight nest another object.
    switch (Next() % (depth > 0 ? 8 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return 1;
      case 2:
        return 2.0;
      case 3:
        return "s";
      case 4:
        return Json::array({1, Json::object()});
      case 5:
        return Json::object();
      default:
        return Object(depth - 1);
    }
  }
  uint32_t Next() {
    // Unsigned arithmetic wraps around, which this generator relies on. The high half is returned
    // because the low bits of such a sequence repeat after short periods.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 16;
  }
  uint32_t state_;
};

TEST(ThreeWayMergePatchTest, MatchesTheFilteredTwoWayPatches) {
  Generator gen(12345);
  for (int i = 0; i < 3000; ++i) {
    Json original = gen.Object(3);
    Json modified = gen.Object(3);
    Json current = gen.Object(3);
    // Independent documents would rarely agree. Patching the modified document gives a current one
    // that shares many members with it, so the cases where little or nothing has to be sent are
    // reached as well.
    if (i % 4 == 0) current = *MergePatch(modified, gen.Object(2));  // mostly in step
    // With equal original and modified documents there is nothing to remove, so the patch consists
    // of additions alone.
    if (i % 5 == 0) original = modified;
    auto got = CreateThreeWayMergePatch(original, modified, current);
    std::string want = ReferenceThreeWay(original, modified, current);
    // The additions and the removals never disagree, so the three-way patch
    // has no conflict to report.
    ASSERT_NE(want, "conflict") << "original " << Marshal(original) << " modified "
                                << Marshal(modified) << " current " << Marshal(current);
    // A failed result is mapped to "conflict", which the reference was just shown not to be, so an
    // unexpected error appears as a mismatch and is not dereferenced.
    ASSERT_EQ(got.has_value() ? Marshal(*got) : std::string("conflict"), want)
        << "original " << Marshal(original) << " modified " << Marshal(modified) << " current "
        << Marshal(current);
  }
}

// Objects nested `depth` levels: {"k":{"k":...{"k":leaf}}}.
std::string Nested(int depth, std::string_view leaf) {
  // Nested(2, "1") gives {"k":{"k":1}}. The leaf adds no level, so the depth is the number of
  // objects.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += leaf;
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

TEST(MergePatchDepthTest, WorksAtTheParseLimitAndRefusesDeeperValues) {
  auto patch = CreateThreeWayJSONMergePatch(Nested(kMaxDepth, "1"), Nested(kMaxDepth, "2"),
                                            Nested(kMaxDepth, "1"));
  ASSERT_TRUE(patch.has_value()) << patch.error().Message();
  EXPECT_EQ(*patch, Nested(kMaxDepth, "2"));

  // Parse would refuse this depth, so the value is built in code, each step moving the pointer
  // into the member just created.
  Json deep = Json::object();
  Json* cur = &deep;
  for (int i = 0; i < kMaxDepth + 5; ++i) cur = &((*cur)["k"] = Json::object());
  EXPECT_FALSE(CreateMergePatch(Json::object(), deep).has_value());
  EXPECT_FALSE(MergePatch(Json::object(), deep).has_value());
  EXPECT_FALSE(CreateThreeWayMergePatch(deep, Json::object(), Json::object()).has_value());
  // HasConflicts returns a plain bool and has no way to report an error, so for values that are
  // too deep it answers true, even for two equal ones.
  EXPECT_TRUE(HasConflicts(deep, deep));
}

}  // namespace
}  // namespace json
