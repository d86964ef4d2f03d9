// The write decision on hand-made objects: how another manager's field set
// (FieldsV1) is matched to the live object, member keys, set values and
// fields owned whole among them. What the real server records is covered by
// the control plane tables (writers_test.cc).
#include "client/write_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace client {
namespace {

using nlohmann::json;

// A live Deployment-like object whose one container holds `defaulted` (a
// field the server filled in), managed by "me" and, for `other_fields`, by
// "other".
json LiveWith(const json& other_fields) {
  json live = json::parse(R"({"metadata":{"name":"x","managedFields":[
      {"manager":"me","operation":"Update","fieldsType":"FieldsV1","fieldsV1":{}}]},
    "spec":{"containers":[{"name":"c","image":"i","defaulted":"d"}],
            "finalizers":["a","b"]}})");
  if (!other_fields.is_null()) {
    live["metadata"]["managedFields"].push_back({{"manager", "other"},
                                                 {"operation", "Update"},
                                                 {"fieldsType", "FieldsV1"},
                                                 {"fieldsV1", other_fields}});
  }
  return live;
}

TEST(WriteDecisionTest, AFieldTheResultDropsIsAChangeOnlyWhenSomeoneElseOwnsIt) {
  // The patch sends the container without `defaulted`, as a merge patch
  // sends a configured list.
  const json patch = json::parse(R"({"spec":{"containers":[{"name":"c","image":"i"}]}})");
  const json applied = json::parse(R"({"spec":{"containers":[{"name":"c","image":"i"}]}})");
  struct Case {
    const char* name;
    json live;
    json last_applied;
    bool want_change;
  } cases[] = {
      {"owned by no one else: the server's", LiveWith(nullptr), applied, false},
      {"another manager owns it through the member's key",
       LiveWith(
           json::parse(R"({"f:spec":{"f:containers":{"k:{\"name\":\"c\"}":{"f:defaulted":{}}}}})")),
       applied, true},
      {"another manager owns another member's field",
       LiveWith(
           json::parse(R"({"f:spec":{"f:containers":{"k:{\"name\":\"z\"}":{"f:defaulted":{}}}}})")),
       applied, false},
      {"another manager owns the list whole",
       LiveWith(json::parse(R"({"f:spec":{"f:containers":{}}})")), applied, true},
      {"another manager owns an unrelated field",
       LiveWith(json::parse(R"({"f:spec":{"f:finalizers":{"v:\"a\"":{}}}})")), applied, false},
      {"the configuration applied last named it", LiveWith(nullptr),
       json::parse(R"({"spec":{"containers":[{"name":"c","image":"i","defaulted":"d"}]}})"), true},
      {"no managed fields: nothing tells the server's fields apart",
       [] {
         json l = LiveWith(nullptr);
         l["metadata"].erase("managedFields");
         return l;
       }(),
       applied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PatchChangesStoredObject(c.live, patch, c.last_applied, "me"), c.want_change);
  }
}

TEST(WriteDecisionTest, ValuesSetOrChangedAreChanges) {
  const json live = LiveWith(nullptr);
  for (const char* patch : {R"({"spec":{"containers":[{"name":"c","image":"j"}]}})",
                            R"({"spec":{"containers":[{"name":"c","image":"i","new":1}]}})",
                            R"({"spec":{"containers":[]}})", R"({"spec":{"finalizers":["b","a"]}})",
                            R"({"metadata":{"labels":{"a":"b"}}})"}) {
    SCOPED_TRACE(patch);
    EXPECT_TRUE(PatchChangesStoredObject(live, json::parse(patch), nullptr, "me"));
  }
  EXPECT_FALSE(PatchChangesStoredObject(live, json::object(), nullptr, "me"));
  EXPECT_FALSE(PatchChangesStoredObject(live, json::parse(R"({"spec":{"finalizers":["a","b"]}})"),
                                        nullptr, "me"));
}

TEST(WriteDecisionTest, FieldManagerIsTheUserAgentsProductName) {
  EXPECT_EQ(FieldManagerOfUserAgent("quillon-workload/v1.2 (linux/amd64) kubeclient"),
            "quillon-workload");
  EXPECT_EQ(FieldManagerOfUserAgent("plain"), "plain");
  EXPECT_EQ(FieldManagerOfUserAgent(std::string(200, 'a') + "/1").size(), 128u);
}

}  // namespace
}  // namespace client
