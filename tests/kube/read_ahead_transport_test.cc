// The read-ahead transport over a scripted transport: what goes out and
// when, which kept answers a write drops, and that a kept failure reaches
// the caller as the request's own answer.
#include "kube/read_ahead_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kube {
namespace {

// Answers 200 with a body naming the request's order of arrival; a path
// holding "/broken" gets no HTTP answer, one holding "/refused" a 403.
// Records every request and the size of every batch.
class Script : public Transport {
 public:
  std::vector<std::string> got;  // "METHOD path"
  std::vector<size_t> batches;   // sizes of DoAll calls
  base::Result<Response> Do(const Request& request) override {
    got.push_back(request.method + " " + request.path);
    if (request.path.find("/broken") != std::string::npos) {
      return base::Fail("GET \"" + request.path + "\": connection reset");
    }
    Response r;
    r.status = request.path.find("/refused") != std::string::npos ? 403 : 200;
    r.body = std::to_string(got.size());
    return r;
  }
  std::vector<base::Result<Response>> DoAll(std::span<const Request> requests) override {
    batches.push_back(requests.size());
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

const std::string kCm = "/api/v1/namespaces/a/configmaps/x";
const std::string kDeploy = "/apis/apps/v1/namespaces/a/deployments/web";
const std::string kOther = "/api/v1/namespaces/b/configmaps/x";
const std::string kRole = "/apis/rbac.authorization.k8s.io/v1/namespaces/a/roles/refused";
const std::string kNode = "/api/v1/nodes/n1";

TEST(ReadAheadTransportTest, AKeptAnswerIsTakenOnceInsteadOfTheRequest) {
  auto script = std::make_shared<Script>();
  ReadAheadTransport t(script, 2);
  const std::vector<Request> reads = {Make("GET", kCm), Make("GET", kDeploy), Make("GET", kOther),
                                      Make("GET", kCm)};
  t.Prefetch(reads);
  // At most two side by side; a path named twice is read once.
  EXPECT_EQ(script->batches, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(t.Kept(), 3u);

  auto first = t.Do(Make("GET", kDeploy));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "2");
  // Taken: the next read of the same path goes out.
  auto again = t.Do(Make("GET", kDeploy));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "4");
  // Another Accept is another request.
  Request table = Make("GET", kCm);
  table.accept = "application/json;as=Table";
  ASSERT_TRUE(t.Do(table).has_value());
  EXPECT_EQ(script->got.size(), 5u);
  EXPECT_EQ(t.Kept(), 2u);
  t.Forget();
  EXPECT_EQ(t.Kept(), 0u);
  ASSERT_TRUE(t.Do(Make("GET", kCm)).has_value());
  EXPECT_EQ(script->got.size(), 6u);
}

TEST(ReadAheadTransportTest, AFailedReadAheadIsTheReadsOwnAnswer) {
  auto script = std::make_shared<Script>();
  ReadAheadTransport t(script, 4);
  const std::string broken = "/api/v1/namespaces/a/configmaps/broken";
  const std::vector<Request> reads = {Make("GET", kCm), Make("GET", broken), Make("GET", kRole)};
  t.Prefetch(reads);
  auto failed = t.Do(Make("GET", broken));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "GET \"" + broken + "\": connection reset");
  auto refused = t.Do(Make("GET", kRole));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(script->got.size(), 3u);
}

TEST(ReadAheadTransportTest, OneAtATimeReadsNothingAhead) {
  auto script = std::make_shared<Script>();
  ReadAheadTransport t(script, 1);
  const std::vector<Request> reads = {Make("GET", kCm), Make("GET", kDeploy)};
  t.Prefetch(reads);
  EXPECT_TRUE(script->got.empty());
  EXPECT_EQ(t.Kept(), 0u);
}

// Which kept answers a write drops: the ones it could have made stale.
TEST(ReadAheadTransportTest, AWriteDropsWhatItCouldHaveChanged) {
  struct Case {
    std::string what;
    Request write;
    std::vector<std::string> dropped;  // of kCm, kDeploy, kOther, kRole, kNode
  };
  const Case cases[] = {
      {"update of the object", Make("PUT", kCm, "{}"), {kCm}},
      {"patch of a subresource",
       Make("PATCH", kDeploy + "/status?fieldManager=m", "{}"),
       {kDeploy}},
      {"delete of the object", Make("DELETE", kNode), {kNode}},
      {"create of the object",
       Make("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"x"}})"),
       {kCm}},
      {"create of another object",
       Make("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"name":"y"}})"),
       {}},
      {"create with a generated name",
       Make("POST", "/api/v1/namespaces/a/configmaps", R"({"metadata":{"generateName":"x-"}})"),
       {kCm}},
      {"delete of a collection",
       Make("DELETE", "/apis/apps/v1/namespaces/a/deployments"),
       {kDeploy}},
      {"create of a namespace",
       Make("POST", "/api/v1/namespaces", R"({"metadata":{"name":"a"}})"),
       {kCm, kDeploy, kRole}},
      {"finalize of a namespace", Make("PUT", "/api/v1/namespaces/b/finalize", "{}"), {kOther}},
      {"delete of a namespace", Make("DELETE", "/api/v1/namespaces/a"), {kCm, kDeploy, kRole}},
      {"a namespace's neighbour", Make("PATCH", "/api/v1/namespaces/ab", "{}"), {}},
      {"a resource definition",
       Make("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
            R"({"metadata":{"name":"things.example.test"}})"),
       {kCm, kDeploy, kOther, kRole, kNode}},
      {"an API service",
       Make("DELETE", "/apis/apiregistration.k8s.io/v1/apiservices/v1.x"),
       {kCm, kDeploy, kOther, kRole, kNode}},
      {"RBAC: the refusals",
       Make("POST", "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
            R"({"metadata":{"name":"grant"}})"),
       {kRole}},
      {"an unrelated object", Make("PUT", "/api/v1/namespaces/a/secrets/x", "{}"), {}},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    ReadAheadTransport t(script, 8);
    std::vector<Request> reads;
    for (const std::string& p : {kCm, kDeploy, kOther, kRole, kNode})
      reads.push_back(Make("GET", p));
    t.Prefetch(reads);
    ASSERT_TRUE(t.Do(c.write).has_value()) << c.what;
    std::vector<std::string> dropped;
    for (const std::string& p : {kCm, kDeploy, kOther, kRole, kNode}) {
      const size_t before = script->got.size();
      ASSERT_TRUE(t.Do(Make("GET", p)).has_value());
      if (script->got.size() > before) dropped.push_back(p);
    }
    EXPECT_EQ(dropped, c.dropped) << c.what;
  }
}

// Requests sent together: kept answers are taken, writes drop what they
// reach before the rest go out, answers come back in request order.
TEST(ReadAheadTransportTest, DoAllTakesKeptAnswersAndSendsTheRest) {
  auto script = std::make_shared<Script>();
  ReadAheadTransport t(script, 8);
  const std::vector<Request> reads = {Make("GET", kCm), Make("GET", kDeploy)};
  t.Prefetch(reads);
  const std::vector<Request> batch = {Make("GET", kDeploy), Make("PUT", kCm, "{}"),
                                      Make("GET", kCm)};
  auto answers = t.DoAll(batch);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].has_value() && answers[2].has_value());
  EXPECT_EQ(answers[0]->body, "2");
  EXPECT_EQ(answers[2]->body, "4");
  EXPECT_EQ(script->got,
            (std::vector<std::string>{"GET " + kCm, "GET " + kDeploy, "PUT " + kCm, "GET " + kCm}));
}

}  // namespace
}  // namespace kube
