// The dry-run transport over a scripted transport: what goes out, and what
// it answers itself for objects created in the dry run.
#include "kube/dry_run_transport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kube {
namespace {

// Answers every request with 200 and, for a POST, its body with a uid added.
class Script : public Transport {
 public:
  std::vector<Request> got;
  base::Result<Response> Do(const Request& request) override {
    got.push_back(request);
    Response r;
    r.status = request.path.find("/missing") != std::string::npos ? 404 : 200;
    if (request.method == "POST") {
      nlohmann::json j = nlohmann::json::parse(request.body);
      j["metadata"]["uid"] = "u-" + std::to_string(got.size());
      j["metadata"]["resourceVersion"] = "1";
      r.body = j.dump();
    }
    return r;
  }
  std::vector<base::Result<Response>> DoAll(std::span<const Request> requests) override {
    std::vector<base::Result<Response>> out;
    for (const Request& r : requests) out.push_back(Do(r));
    return out;
  }
  TransportStats Stats() const override { return {}; }
};

Request Make(std::string method, std::string path, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

TEST(DryRunTransportTest, WritesAreDryRunsAndCreatedObjectsAreKept) {
  auto script = std::make_shared<Script>();
  DryRunTransport t(script);
  const std::string cms = "/api/v1/namespaces/a/configmaps";
  struct Step {
    Request request;
    std::string sent;  // "METHOD path" of what reached the server; "" for none
  } steps[] = {
      {Make("GET", cms + "/x"), "GET " + cms + "/x"},
      {Make("PATCH", cms + "/x?fieldManager=m", "{}"),
       "PATCH " + cms + "/x?fieldManager=m&dryRun=All"},
      {Make("DELETE", cms + "/x"), "DELETE " + cms + "/x?dryRun=All"},
      {Make("POST", cms + "?dryRun=All", R"({"metadata":{"name":"new"}})"),
       "POST " + cms + "?dryRun=All"},
      // The created object, read: answered here.
      {Make("GET", cms + "/new"), ""},
      // The created object, updated: a create of the new content.
      {Make("PUT", cms + "/new",
            R"({"metadata":{"name":"new","uid":"u-4","resourceVersion":"1"},"data":{"k":"v"}})"),
       "POST " + cms + "?dryRun=All"},
      {Make("GET", cms + "/missing"), "GET " + cms + "/missing"},
  };
  for (const Step& s : steps) {
    const size_t before = script->got.size();
    auto r = t.Do(s.request);
    ASSERT_TRUE(r.has_value());
    if (s.sent.empty()) {
      EXPECT_EQ(script->got.size(), before) << s.request.path;
      const auto body = nlohmann::json::parse(r->body);
      EXPECT_EQ(body["metadata"]["uid"], "u-4");
    } else {
      ASSERT_EQ(script->got.size(), before + 1);
      EXPECT_EQ(script->got.back().method + " " + script->got.back().path, s.sent);
    }
  }
  // The update went out without what the server assigned, and its answer
  // is what a read now sees.
  const auto update = nlohmann::json::parse(script->got[4].body);
  EXPECT_FALSE(update["metadata"].contains("uid"));
  EXPECT_FALSE(update["metadata"].contains("resourceVersion"));
  auto read = t.Do(Make("GET", cms + "/new"));
  EXPECT_EQ(nlohmann::json::parse(read->body)["data"]["k"], "v");
  EXPECT_EQ(t.Sent().size(), std::size(steps) + 1);
  // Every request has its answer on record, the ones answered here too.
  const auto answers = t.Answers();
  ASSERT_EQ(answers.size(), t.Sent().size());
  ASSERT_TRUE(answers[4].has_value());
  EXPECT_EQ(nlohmann::json::parse(answers[4]->body)["metadata"]["uid"], "u-4");
  ASSERT_TRUE(answers[6].has_value());
  EXPECT_EQ(answers[6]->status, 404);
  for (const Request& r : t.Sent()) {
    if (IsWriteMethod(r.method)) {
      EXPECT_NE(r.path.find("dryRun=All"), std::string::npos);
    }
  }
}

// The API server takes a DELETE's options from its body when there is one
// and then ignores the query: a body must carry dryRun too, or the delete
// is real.
TEST(DryRunTransportTest, ADeleteWithOptionsSaysDryRunInItsBody) {
  auto script = std::make_shared<Script>();
  DryRunTransport t(script);
  const std::string path = "/api/v1/namespaces/a/configmaps/x";
  const struct {
    std::string body;
    nlohmann::json kept;  // what else the body sent must still say
  } cases[] = {
      {R"({"kind":"DeleteOptions","apiVersion":"v1","preconditions":{"uid":"u-1"}})",
       {{"preconditions", {{"uid", "u-1"}}}}},
      {R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})",
       {{"propagationPolicy", "Foreground"}}},
      {"not json", {{"kind", "DeleteOptions"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(t.Do(Make("DELETE", path, c.body)).has_value());
    const Request& sent = script->got.back();
    EXPECT_EQ(sent.path, path + "?dryRun=All");
    const auto body = nlohmann::json::parse(sent.body);
    EXPECT_EQ(body["dryRun"], nlohmann::json::array({"All"})) << sent.body;
    for (const auto& [key, value] : c.kept.items()) EXPECT_EQ(body[key], value) << sent.body;
  }
  // A DELETE without a body stays without one: the query says it.
  ASSERT_TRUE(t.Do(Make("DELETE", path)).has_value());
  EXPECT_EQ(script->got.back().body, "");
}

}  // namespace
}  // namespace kube
