// Discovery in both forms against stub servers on loopback: the aggregated
// form (which the local 1.20 control plane does not serve) and a legacy
// server with one failing group version.
#include "kube/discovery.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "kube/errors.h"
#include "kube/http_transport.h"
#include "kube/log.h"
#include "kube/rest_mapper.h"
#include "testing/http_stub.h"
#include "testing/kube_log.h"

namespace kube {
namespace {

// Gives a test a real HTTP transport pointed at its own loopback server, so discovery runs over
// actual requests and the request counts come from the transport itself.
class Stub : public testing_support::HttpStub {
 public:
  std::shared_ptr<Transport> transport() {
    RestConfig config;
    config.host = url();
    // With retries on, a 500 or 503 answer could be asked for again, and the exact request counts
    // in these tests would no longer hold.
    config.max_retries = 0;
    auto t = NewHttpTransport(config);
    // An ASSERT would not compile here, since it returns without a value and this method has to
    // return one. The error text is read only when the check fails.
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    // Shared ownership lets a test hand the transport to a DiscoveryClient and still read Stats()
    // from it after the call.
    return std::shared_ptr<Transport>(std::move(*t));
  }
};

// Sent as the content type with both aggregated bodies. The legacy bodies go out as plain
// application/json, so a document and its type agree even when a test mixes the two forms.
constexpr const char* kAggregatedType =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";

// The core group has the empty name. Its two resources become three entries in the snapshot,
// because the status subresource under pods is listed as an entry of its own.
constexpr const char* kAggregatedCore = R"({
  "kind": "APIGroupDiscoveryList", "apiVersion": "apidiscovery.k8s.io/v2",
  "items": [{"metadata": {"name": ""}, "versions": [{"version": "v1", "freshness": "Current",
    "resources": [
      {"resource": "pods", "singularResource": "pod", "scope": "Namespaced",
       "responseKind": {"group": "", "version": "v1", "kind": "Pod"}, "verbs": ["get", "list"],
       "shortNames": ["po"],
       "subresources": [{"subresource": "status", "verbs": ["get", "update"],
                         "responseKind": {"group": "", "version": "v1", "kind": "Pod"}}]},
      {"resource": "namespaces", "singularResource": "namespace", "scope": "Cluster",
       "responseKind": {"group": "", "version": "v1", "kind": "Namespace"}, "verbs": ["get"]}
    ]}]}]})";

// Two cases matter here: scale answers with a kind from another group than the one that serves it,
// and example.com has a stale v1 with no resources behind a v2 that gives no freshness at all.
// Only the stale one may count as failed.
constexpr const char* kAggregatedGroups = R"({
  "kind": "APIGroupDiscoveryList", "apiVersion": "apidiscovery.k8s.io/v2",
  "items": [
    {"metadata": {"name": "apps"}, "versions": [
      {"version": "v1", "resources": [
        {"resource": "deployments", "singularResource": "deployment", "scope": "Namespaced",
         "responseKind": {"group": "apps", "version": "v1", "kind": "Deployment"},
         "verbs": ["create", "get"], "shortNames": ["deploy"], "categories": ["all"],
         "subresources": [{"subresource": "scale", "verbs": ["get"],
            "responseKind": {"group": "autoscaling", "version": "v1", "kind": "Scale"}}]}]}]},
    {"metadata": {"name": "example.com"}, "versions": [
      {"version": "v2", "resources": [
        {"resource": "widgets", "singularResource": "widget", "scope": "Cluster",
         "responseKind": {"group": "example.com", "version": "v2", "kind": "Widget"}}]},
      {"version": "v1", "freshness": "Stale", "resources": []}]}
  ]})";

// Everything about groups, versions and resources has to come from /api and /apis alone. The
// snapshot is then fed to a REST mapper, to show that what was read is enough to map a kind.
TEST(DiscoveryTest, AggregatedFormTakesTwoRequests) {
  Stub stub;
  // Handlers run on the server's threads and the two requests may overlap, so each push takes the
  // lock. The test reads the list only after discovery has returned.
  std::mutex mu;
  std::vector<std::string> accepts;
  auto serve = [&](const char* body) {
    // The body is captured by value because it is a parameter of the outer lambda, which has
    // already returned when the handler runs.
    return [&, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu);
        accepts.push_back(req.get_header_value("Accept"));
      }
      res.set_content(body, kAggregatedType);
    };
  };
  stub.server().Get("/api", serve(kAggregatedCore));
  stub.server().Get("/apis", serve(kAggregatedGroups));
  auto transport = stub.transport();
  DiscoveryClient discovery(transport);

  auto snapshot = discovery.ServerGroupsAndResources();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  // A third request would mean that the client still fetched a listing per group version, which
  // the aggregated form makes needless.
  EXPECT_EQ(transport->Stats().requests, 2u);
  ASSERT_EQ(accepts.size(), 2u);
  // The client asks for the aggregated form through the Accept header. A server that lacks it can
  // still answer with a legacy document, as the next test does.
  EXPECT_EQ(accepts[0], kAggregatedDiscoveryAccept);

  // The core group from /api comes first, then the groups of /apis in document order: "", apps,
  // example.com. The indexes below rely on that.
  ASSERT_EQ(snapshot->groups.size(), 3u);
  EXPECT_EQ(snapshot->groups[0].name, "");
  EXPECT_EQ(snapshot->groups[2].name, "example.com");
  // The stale v1 stays among the group's versions, in the server's order, although its resources
  // are not listed. The document names no preferred version, so the first one listed, v2, is
  // taken.
  EXPECT_EQ(snapshot->groups[2].versions, (std::vector<std::string>{"v2", "v1"}));
  EXPECT_EQ(snapshot->groups[2].preferred_version, "v2");
  // The stale version is reported as failed, not listed.
  ASSERT_EQ(snapshot->failed.size(), 1u);
  EXPECT_EQ(snapshot->failed[0].group_version, (GroupVersion{"example.com", "v1"}));

  const APIResourceList* core = snapshot->Find({"", "v1"});
  ASSERT_NE(core, nullptr);
  // Subresources are flattened into the list right after their parent, with the name joined by a
  // slash: pods, pods/status, namespaces.
  ASSERT_EQ(core->resources.size(), 3u);
  EXPECT_EQ(core->resources[0].name, "pods");
  EXPECT_TRUE(core->resources[0].namespaced);
  EXPECT_EQ(core->resources[0].short_names, (std::vector<std::string>{"po"}));
  EXPECT_FALSE(core->resources[0].IsSubresource());
  EXPECT_EQ(core->resources[1].name, "pods/status");
  EXPECT_TRUE(core->resources[1].IsSubresource());
  // This is namespaces, whose scope is Cluster.
  EXPECT_FALSE(core->resources[2].namespaced);

  const APIResourceList* apps = snapshot->Find({"apps", "v1"});
  ASSERT_NE(apps, nullptr);
  ASSERT_EQ(apps->resources.size(), 2u);
  EXPECT_EQ(apps->resources[0].kind, "Deployment");
  EXPECT_EQ(apps->resources[0].group, "");  // same as the listing
  EXPECT_EQ(apps->resources[1].name, "deployments/scale");
  // The group is filled in only where the kind's group differs from that of the listing. Scale
  // belongs to autoscaling but is served under apps, so it is set here and left empty for
  // deployments above.
  EXPECT_EQ(apps->resources[1].group, "autoscaling");

  auto mapper = NewDiscoveryRESTMapper(*snapshot);
  // The lookup gives a group and a kind but no version, so the mapper has to choose one. Only v2
  // has a listing with Widget in it.
  auto m = mapper->RESTMapping({"example.com", "Widget"});
  ASSERT_TRUE(m.has_value());
  // The document's Cluster scope becomes "root" in a mapping.
  EXPECT_EQ(m->scope, "root");
  EXPECT_EQ(m->resource.version, "v2");
}

// In the legacy form the two group documents only name group versions, and each version needs a
// listing request of its own. One listing that fails must not cost the caller the others: the
// snapshot is still returned, with the failure recorded and logged.
TEST(DiscoveryTest, LegacyFormLeavesOutAFailedGroupVersion) {
  Stub stub;
  stub.server().Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kind":"APIVersions","versions":["v1"]})", "application/json");
  });
  stub.server().Get("/apis", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kind":"APIGroupList","groups":[
      {"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],
       "preferredVersion":{"groupVersion":"apps/v1","version":"v1"}},
      {"name":"metrics.k8s.io","versions":[{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}],
       "preferredVersion":{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}}]})",
                    "application/json");
  });
  // The singular name is left empty in both listings, so the mapper has to work it out, which the
  // end of the test checks for deployments.
  stub.server().Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
      {"name":"pods","singularName":"","namespaced":true,"kind":"Pod","verbs":["get"]}]})",
                    "application/json");
  });
  stub.server().Get("/apis/apps/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[
      {"name":"deployments","singularName":"","namespaced":true,"kind":"Deployment","verbs":["get"]},
      {"name":"deployments/status","singularName":"","namespaced":true,"kind":"Deployment","verbs":["get"]}]})",
                    "application/json");
  });
  // The message in this Status body is the text that must turn up in the log line below, after the
  // group version.
  stub.server().Get("/apis/metrics.k8s.io/v1beta1",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.status = 503;
                      res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure",
      "message":"the server is currently unable to handle the request","reason":"ServiceUnavailable","code":503})",
                                      "application/json");
                    });
  // The capture has to be in place before discovery runs, since the line it checks is written
  // during that call.
  testing_support::KubeLogCapture log;
  auto transport = stub.transport();
  DiscoveryClient discovery(transport);
  auto snapshot = discovery.ServerGroupsAndResources();
  const std::vector<std::string>& lines = log.lines();

  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  // The failed listing counts too, and just once because retries are off.
  EXPECT_EQ(transport->Stats().requests, 5u);  // /api, /apis and three listings
  // Only v1 and apps/v1 have entries. The failed group version appears under failed and gets no
  // empty list here.
  ASSERT_EQ(snapshot->resources.size(), 2u);
  ASSERT_EQ(snapshot->failed.size(), 1u);
  EXPECT_EQ(snapshot->failed[0].group_version.String(), "metrics.k8s.io/v1beta1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: the "
            "server is currently unable to handle the request");
  // The rest maps; the singular is guessed from the kind.
  auto mapper = NewDiscoveryRESTMapper(*snapshot);
  // The kind Deployment in lower case gives "deployment".
  auto single = mapper->ResourceSingularizer("deployments");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, "deployment");
  auto missing = mapper->RESTMapping({"metrics.k8s.io", "PodMetrics"});
  ASSERT_FALSE(missing.has_value());
  // The group's listing was never read, so its kinds are unknown to the mapper. The caller gets a
  // no-match error for the kind, not the 503 from discovery.
  EXPECT_TRUE(IsExactNoKindMatch(missing.error()));
}

// Each row pairs one answer for /api with one for /apis. A 403 or 404 on either counts as a
// document with no groups, not as an error, and each document is read in its own form whatever the
// other one is.
TEST(DiscoveryTest, RefusedOrMissingDocumentsAndMixedFormsAreRead) {
  // An answer: a status code with a Status body, or a document and its type.
  struct Answer {
    int status;
    const char* body;
    const char* type;
  };
  // The second argument ends up in Answer::type, so callers pass a content type. The body follows
  // the code: 403 gets the Forbidden status, any other code the NotFound one.
  auto refused = [](int code, const char* reason) {
    return Answer{
        code,
        code == 403
            ? R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"forbidden","reason":"Forbidden","code":403})"
            : R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"not found","reason":"NotFound","code":404})",
        reason};
  };
  const Answer legacy_core{200, R"({"kind":"APIVersions","versions":["v1"]})", "application/json"};
  const Answer legacy_groups{200, R"({"kind":"APIGroupList","groups":[
      {"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],
       "preferredVersion":{"groupVersion":"apps/v1","version":"v1"}}]})",
                             "application/json"};
  const Answer aggregated_core{200, kAggregatedCore, kAggregatedType};
  const Answer aggregated_groups{200, kAggregatedGroups, kAggregatedType};
  struct Case {
    std::string name;
    Answer api, apis;
    // Compared in snapshot order, core group first, unlike want_listed, which is compared after
    // sorting.
    std::vector<std::string> want_groups;
    std::vector<std::string> want_listed;  // group versions with resources
    // Two for the group documents plus one for each group version named in legacy form. With the
    // core missing and legacy groups, that is /api, /apis and /apis/apps/v1, so 3. An aggregated
    // document adds none, as it carries its resources.
    size_t want_requests;
  };
  const Case cases[] = {
      {"core forbidden",
       refused(403, "application/json"),
       aggregated_groups,
       {"apps", "example.com"},
       {"apps/v1", "example.com/v2"},
       2},
      {"core missing", refused(404, "application/json"), legacy_groups, {"apps"}, {"apps/v1"}, 3},
      {"groups forbidden", legacy_core, refused(403, "application/json"), {""}, {"v1"}, 3},
      {"both missing",
       refused(404, "application/json"),
       refused(404, "application/json"),
       {},
       {},
       2},
      {"aggregated core, legacy groups",
       aggregated_core,
       legacy_groups,
       {"", "apps"},
       {"apps/v1", "v1"},
       3},
      {"legacy core, aggregated groups",
       legacy_core,
       aggregated_groups,
       {"", "apps", "example.com"},
       {"apps/v1", "example.com/v2", "v1"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and transport per row, so that handlers do not carry over and the request count
    // starts from zero.
    Stub stub;
    auto serve = [](Answer a) {
      // Copying the Answer copies only pointers, which is enough because the bodies and types in
      // the table are string literals and live as long as the program.
      return [a](const httplib::Request&, httplib::Response& res) {
        res.status = a.status;
        res.set_content(a.body, a.type);
      };
    };
    stub.server().Get("/api", serve(c.api));
    stub.server().Get("/apis", serve(c.apis));
    // Both listings are served in every row, even where nothing should ask for them. A needless
    // fetch would then succeed quietly, and the request count is what reveals it.
    stub.server().Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
        {"name":"pods","singularName":"","namespaced":true,"kind":"Pod","verbs":["get"]}]})",
                      "application/json");
    });
    stub.server().Get("/apis/apps/v1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[
        {"name":"deployments","singularName":"","namespaced":true,"kind":"Deployment","verbs":["get"]}]})",
                      "application/json");
    });
    auto transport = stub.transport();
    DiscoveryClient discovery(transport);
    auto snapshot = discovery.ServerGroupsAndResources();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
    // The stale version the aggregated groups report is failed once and
    // never asked for.
    EXPECT_EQ(transport->Stats().requests, c.want_requests);
    // Runs zero times in the rows without aggregated groups. The size check after it catches the
    // same version being recorded twice.
    for (const auto& f : snapshot->failed) {
      EXPECT_EQ(f.group_version.String(), "example.com/v1");
    }
    EXPECT_LE(snapshot->failed.size(), 1u);
    std::vector<std::string> groups, listed;
    for (const APIGroup& g : snapshot->groups) groups.push_back(g.name);
    for (const APIResourceList& l : snapshot->resources) {
      // Lists without resources are passed over, so the test does not settle whether such a
      // version gets an entry.
      if (!l.resources.empty()) listed.push_back(l.group_version.String());
    }
    // The order of the listings is not part of what is tested. A core version prints without a
    // group, so "v1" sorts after "apps/v1" and "example.com/v2".
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(groups, c.want_groups);
    EXPECT_EQ(listed, c.want_listed);
  }
}

// A groups document that fails, the other one good: no snapshot, and the
// error is that document's own. One fault per row, so that a fault the
// client wrongly tolerated cannot hide behind the other.
TEST(DiscoveryTest, GroupsFailureIsAnError) {
  constexpr const char* kCore = R"({"kind":"APIVersions","versions":["v1"]})";
  constexpr const char* kNamed = R"({"kind":"APIGroupList","groups":[]})";
  struct Case {
    std::string name;
    int api_status;
    std::string api_body;
    int apis_status;
    std::string apis_body;
    int error_code;       // the status error's code; 0: not a status error
    std::string message;  // what the error says, in part
  };
  // Unlike the 403 and 404 of the test above, a 500 or 503 is not read as an empty document. The
  // last two rows answer 200 with a body that cannot be used: one fails to parse, the other parses
  // but is an array.
  const Case cases[] = {
      {"the core document answers 500", 500, "boom", 200, kNamed, 500, "boom"},
      {"the named groups answer 503", 200, kCore, 503, "overloaded", 503,
       "the server is currently unable to handle the request"},
      {"the named groups are not JSON", 200, kCore, 200, "not json", 0,
       "decoding /apis: invalid JSON"},
      {"the named groups are not an object", 200, kCore, 200, "[]", 0,
       "APIGroupList: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub;
    auto serve = [](int status, std::string body) {
      return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // Error bodies go out as plain text, so the error has to be built from the HTTP code
        // without a Status. Bodies sent with 200 claim to be JSON even when they are not, so that
        // they reach the decoder.
        res.set_content(body, status == 200 ? "application/json" : "text/plain");
      };
    };
    stub.server().Get("/api", serve(c.api_status, c.api_body));
    stub.server().Get("/apis", serve(c.apis_status, c.apis_body));
    // The core listing works and is empty, which leaves the faulty document as the only source of
    // an error.
    stub.server().Get(
        "/api/v1", serve(200, R"({"kind":"APIResourceList","groupVersion":"v1","resources":[]})"));
    // The rows hold legacy documents only, so the client is held to that form.
    DiscoveryClient discovery(stub.transport(), DiscoveryClient::Mode::kLegacyOnly);
    auto snapshot = discovery.ServerGroupsAndResources();
    ASSERT_FALSE(snapshot.has_value());
    const StatusError* status = AsStatus(snapshot.error());
    // AsStatus gives null for an error that carries no server status, such as a decoding failure,
    // and the table writes that as 0.
    EXPECT_EQ(status != nullptr ? status->code : 0, c.error_code) << snapshot.error().Message();
    // Only a part is matched, since the full message may wrap the text in more context: "boom"
    // comes back quoted inside a longer sentence.
    EXPECT_NE(snapshot.error().Message().find(c.message), std::string::npos)
        << snapshot.error().Message();
  }
}

}  // namespace
}  // namespace kube
