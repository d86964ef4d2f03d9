// The discovery-based REST mapper over a hand-made snapshot.
#include <gtest/gtest.h>

#include "kube/builtin_types.h"
#include "kube/discovery.h"
#include "kube/rest_mapper.h"
#include "kube/scheme.h"

namespace kube {
namespace {

// The singular name stays empty unless one is given. ResourceQueries relies on that: it wants
// "pod" for pods, although the entry records just the kind Pod.
APIResource Res(std::string name, std::string kind, bool namespaced, std::string singular = {}) {
  APIResource r;
  r.name = std::move(name);
  r.kind = std::move(kind);
  r.namespaced = namespaced;
  r.singular_name = std::move(singular);
  return r;
}

// core v1; apps v1 (preferred) and v1beta1; events in core and
// events.k8s.io; widgets in two versions of one group.
DiscoverySnapshot Snapshot() {
  DiscoverySnapshot s;
  // Each group holds its name, its versions and the preferred version, which decides queries that
  // name none: apps gives v1, example.com gives v2.
  s.groups = {{"", {"v1"}, "v1"},
              {"apps", {"v1", "v1beta1"}, "v1"},
              {"events.k8s.io", {"v1"}, "v1"},
              {"example.com", {"v2", "v1"}, "v2"}};
  // The expectations below depend on these entries. controllerrevisions is left out of apps v1 to
  // exercise the fallback from the preferred version; deployments is in both apps versions, so a
  // query for all matches returns two, and deployments/status repeats the kind Deployment without
  // adding a third.
  s.resources = {
      {{"", "v1"},
       {Res("pods", "Pod", true), Res("pods/status", "Pod", true),
        Res("namespaces", "Namespace", false), Res("events", "Event", true),
        Res("endpoints", "Endpoints", true)}},
      {{"apps", "v1"},
       {Res("deployments", "Deployment", true, "deployment"),
        Res("deployments/status", "Deployment", true)}},
      {{"apps", "v1beta1"},
       {Res("deployments", "Deployment", true, "deployment"),
        Res("controllerrevisions", "ControllerRevision", true)}},
      {{"events.k8s.io", "v1"}, {Res("events", "Event", true)}},
      {{"example.com", "v2"}, {Res("widgets", "Widget", false, "widget")}},
      {{"example.com", "v1"}, {Res("widgets", "Widget", false, "widget")}},
  };
  return s;
}

TEST(MapperTest, RESTMappingPicksVersionsAndScopes) {
  auto mapper = NewDiscoveryRESTMapper(Snapshot());
  struct Case {
    GroupKind gk;
    std::vector<std::string> versions;
    GroupVersionResource want_resource;
    std::string want_version;
    // Follows the namespaced flag given to Res: true becomes "namespace", false becomes "root".
    std::string want_scope;
  };
  const Case cases[] = {
      {{"", "Pod"}, {}, {"", "v1", "pods"}, "v1", "namespace"},
      {{"", "Namespace"}, {"v1"}, {"", "v1", "namespaces"}, "v1", "root"},
      // The server's preferred version wins without a request ...
      {{"apps", "Deployment"}, {}, {"apps", "v1", "deployments"}, "v1", "namespace"},
      // ... and the caller's version wins over it.
      {{"apps", "Deployment"},
       {"v1beta1"},
       {"apps", "v1beta1", "deployments"},
       "v1beta1",
       "namespace"},
      // A kind only in the non-preferred version is still found.
      {{"apps", "ControllerRevision"},
       {},
       {"apps", "v1beta1", "controllerrevisions"},
       "v1beta1",
       "namespace"},
      {{"example.com", "Widget"}, {}, {"example.com", "v2", "widgets"}, "v2", "root"},
      {{"example.com", "Widget"}, {"v1"}, {"example.com", "v1", "widgets"}, "v1", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gk.group + "/" + c.gk.kind);
    auto m = mapper->RESTMapping(c.gk, c.versions);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->resource, c.want_resource);
    // Group and kind must come back as asked, with the version filled in. For ControllerRevision
    // and no requested version that is apps/v1beta1.
    EXPECT_EQ(m->gvk, (GroupVersionKind{c.gk.group, c.want_version, c.gk.kind}));
    EXPECT_EQ(m->scope, c.want_scope);
  }
  auto all = mapper->RESTMappings({"apps", "Deployment"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
}

TEST(MapperTest, NoMatchErrorsHaveDistinctPayloadsAndReferenceTexts) {
  auto mapper = NewDiscoveryRESTMapper(Snapshot());
  struct Case {
    GroupKind gk;
    std::vector<std::string> versions;
    std::string want;
  };
  // The text depends on how many versions were asked for: none names the group, one names that
  // version, several are listed. The list is sorted, so v2 then v1 prints v1 first. The core group
  // prints as plain "v1", with no slash.
  const Case cases[] = {
      {{"apps", "Nope"}, {"v1"}, R"(no matches for kind "Nope" in version "apps/v1")"},
      {{"", "Nope"}, {"v1"}, R"(no matches for kind "Nope" in version "v1")"},
      {{"apps", "Nope"}, {}, R"(no matches for kind "Nope" in group "apps")"},
      {{"apps", "Nope"},
       {"v2", "v1"},
       R"(no matches for kind "Nope" in versions ["apps/v1" "apps/v2"])"},
      // A known kind in a version the server does not serve.
      {{"apps", "Deployment"}, {"v9"}, R"(no matches for kind "Deployment" in version "apps/v9")"},
  };
  for (const Case& c : cases) {
    auto m = mapper->RESTMapping(c.gk, c.versions);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.want);
    EXPECT_TRUE(IsExactNoKindMatch(m.error()));
    // A failed kind lookup and a failed resource lookup carry different payload types, so a caller
    // can tell them apart; the gizmos query below checks the other side.
    EXPECT_EQ(m.error().Payload<NoResourceMatchError>(), nullptr);
    // Wrapped, it is still a no-match along the chain, but no longer
    // exactly one.
    base::Error wrapped = base::Wrap(m.error(), "get rest mapping");
    EXPECT_TRUE(IsNoMatchError(wrapped));
    EXPECT_FALSE(IsExactNoKindMatch(wrapped));
  }

  auto k = mapper->KindFor({"", "", "gizmos"});
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Message(), "no matches for /, Resource=gizmos");
  EXPECT_NE(k.error().Payload<NoResourceMatchError>(), nullptr);
  EXPECT_FALSE(IsExactNoKindMatch(k.error()));
  EXPECT_TRUE(IsExactNoMatch(k.error()));
}

// Empty group and version fields leave a query open, so {"", "", "deployments"} finds the resource
// in apps. An empty resource name is an error instead.
TEST(MapperTest, ResourceQueries) {
  auto mapper = NewDiscoveryRESTMapper(Snapshot());
  // The core group comes first among equals.
  auto event = mapper->KindFor({"", "", "events"});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (GroupVersionKind{"", "v1", "Event"}));
  auto events = mapper->KindsFor({"", "", "events"});
  ASSERT_TRUE(events.has_value());
  // KindFor chose one of these two without reporting ambiguity; the plural call keeps both the
  // core and the events.k8s.io entry.
  EXPECT_EQ(events->size(), 2u);
  // Singular and case-insensitive forms; a group narrows.
  auto deploy = mapper->ResourceFor({"apps", "", "Deployment"});
  ASSERT_TRUE(deploy.has_value()) << deploy.error().Message();
  // The answer uses the plural name from discovery and the preferred version v1, although v1beta1
  // matches the query as well.
  EXPECT_EQ(*deploy, (GroupVersionResource{"apps", "v1", "deployments"}));
  auto all = mapper->ResourcesFor({"", "", "deployments"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto exact = mapper->KindFor({"apps", "v1beta1", "deployments"});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->version, "v1beta1");
  // Subresources are not mapped.
  EXPECT_FALSE(mapper->ResourceFor({"", "", "pods/status"}).has_value());
  auto empty = mapper->ResourceFor({"", "v1", ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "a resource must be present, got: /v1, Resource=");

  struct Singular {
    std::string plural, want;
  };
  // pods and endpoints have no singular in the snapshot, and the wanted answers equal their kinds
  // in lower case: Pod gives pod, Endpoints stays endpoints, where cutting the final s would give
  // endpoint. Widgets checks that the lookup ignores case.
  for (const Singular& s : {Singular{"pods", "pod"}, Singular{"deployments", "deployment"},
                            Singular{"endpoints", "endpoints"}, Singular{"Widgets", "widget"}}) {
    auto got = mapper->ResourceSingularizer(s.plural);
    ASSERT_TRUE(got.has_value()) << s.plural;
    EXPECT_EQ(*got, s.want);
  }
  EXPECT_FALSE(mapper->ResourceSingularizer("gizmos").has_value());
}

TEST(MapperTest, AmbiguityTexts) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const GroupVersionResource partial{"", "", "events"};
  const std::vector<GroupVersionKind> kinds = {{"", "v1", "Event"},
                                               {"events.k8s.io", "v1", "Event"}};
  const std::vector<GroupVersionResource> resources = {{"", "v1", "events"},
                                                       {"events.k8s.io", "v1", "events"}};
  // The constructors take the partial query, then the matching resources, then the matching kinds.
  // Which list is filled chooses the wording; with both empty the text ends in "kinds or
  // resources" and has no brackets.
  const Case cases[] = {
      {NewAmbiguousResourceError(partial, {}, kinds),
       "/, Resource=events matches multiple kinds [/v1, Kind=Event events.k8s.io/v1, Kind=Event]"},
      {NewAmbiguousResourceError(partial, resources, {}),
       "/, Resource=events matches multiple resources [/v1, Resource=events "
       "events.k8s.io/v1, Resource=events]"},
      {NewAmbiguousKindError({"apps", "", "Deployment"}, {}, {{"apps", "v1", "Deployment"}}),
       "apps/, Kind=Deployment matches multiple kinds [apps/v1, Kind=Deployment]"},
      {NewAmbiguousKindError({"apps", "", "Deployment"}, {}, {}),
       "apps/, Kind=Deployment matches multiple kinds or resources"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_TRUE(IsAmbiguousError(c.err));
    EXPECT_FALSE(IsNoMatchError(c.err));
  }
  // These indexes depend on the order of the table: rows 0 and 1 come from the resource
  // constructor, rows 2 and 3 from the kind one. Keep them in step when adding rows.
  EXPECT_NE(cases[0].err.Payload<AmbiguousResourceError>(), nullptr);
  EXPECT_NE(cases[2].err.Payload<AmbiguousKindError>(), nullptr);
}

TEST(SchemeTest, CronJobWithoutAVersionIsBatchV1) {
  // The type serves batch/v1 and batch/v1beta1; a record that names no
  // version (a new one) is batch/v1, one that names its version keeps it.
  struct Case {
    GroupVersionKind own;
    std::string want;
  };
  const Case cases[] = {
      {{}, "batch/v1, Kind=CronJob"},
      {{"", "", "CronJob"}, "batch/v1, Kind=CronJob"},
      {{"batch", "v1beta1", "CronJob"}, "batch/v1beta1, Kind=CronJob"},
      {{"batch", "v1", "CronJob"}, "batch/v1, Kind=CronJob"},
  };
  for (const Case& c : cases) {
    CronJob cj;
    cj.SetGVK(c.own);
    auto gvk = DefaultScheme().ObjectKind(cj);
    ASSERT_TRUE(gvk.has_value()) << gvk.error().Message();
    EXPECT_EQ(gvk->String(), c.want);
  }
  CronJobList list;
  // No kind was set on the list, yet it resolves to batch/v1 too, under its own kind CronJobList.
  EXPECT_EQ(DefaultScheme().ObjectKind(list)->String(), "batch/v1, Kind=CronJobList");

  // A default must be one of the type's own kinds.
  Scheme scheme;
  // A local scheme keeps these registrations out of DefaultScheme. CronJob is registered first,
  // since a default is checked against the kinds the type already has.
  ASSERT_TRUE(scheme.AddKnownType<CronJob>({"batch", "v1", "CronJob"}));
  EXPECT_FALSE(scheme.SetDefaultKind<CronJob>({"batch", "v2", "CronJob"}));
  // The kind is registered here, but for CronJob. Job has no kinds in this scheme, so the check
  // has to go by type and not just by name.
  EXPECT_FALSE(scheme.SetDefaultKind<Job>({"batch", "v1", "CronJob"}));
}

TEST(SchemeTest, TypeUnderSeveralKindsIsResolvedFromWhatTheRecordNames) {
  // Job here serves batch/v1, batch/v2 and other/v1; "" wants a refusal.
  struct Case {
    GroupVersionKind own;
    std::string without_default;
    std::string with_default;  // batch/v1 as the default kind
  };
  const std::string none;
  // For {"batch", "", "Job"} the group has v1 and v2, so the plain scheme can't choose, while the
  // other takes its default batch/v1. For {"other", "", ""} the default lies outside the group, so
  // both schemes use its sole version v1.
  const Case cases[] = {
      {{}, none, "batch/v1, Kind=Job"},
      {{"", "", "Job"}, none, "batch/v1, Kind=Job"},
      {{"batch", "v2", "Job"}, "batch/v2, Kind=Job", "batch/v2, Kind=Job"},
      {{"other", "v1", "Job"}, "other/v1, Kind=Job", "other/v1, Kind=Job"},
      // Group only: the group's one version, or the default when it is in it.
      {{"other", "", ""}, "other/v1, Kind=Job", "other/v1, Kind=Job"},
      {{"batch", "", "Job"}, none, "batch/v1, Kind=Job"},
      // A version or kind the type does not serve is never guessed away.
      {{"batch", "v3", "Job"}, none, none},
      {{"", "v1", "Job"}, none, none},
      {{"other", "", "Other"}, none, none},
  };
  // Both schemes get the same three kinds and differ just in the default set afterwards, so a
  // difference between their answers comes from that default.
  Scheme plain;
  Scheme defaulted;
  for (Scheme* s : {&plain, &defaulted}) {
    for (const GroupVersionKind& gvk :
         {GroupVersionKind{"batch", "v1", "Job"}, GroupVersionKind{"batch", "v2", "Job"},
          GroupVersionKind{"other", "v1", "Job"}}) {
      ASSERT_TRUE(s->AddKnownType<Job>(gvk));
    }
  }
  ASSERT_TRUE(defaulted.SetDefaultKind<Job>({"batch", "v1", "Job"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own.String());
    // A fresh Job per row keeps the kind set by an earlier row from deciding this one.
    Job job;
    job.SetGVK(c.own);
    for (auto [scheme, want] :
         {std::pair{&plain, c.without_default}, std::pair{&defaulted, c.with_default}}) {
      auto gvk = scheme->ObjectKind(job);
      if (want.empty()) {
        ASSERT_FALSE(gvk.has_value()) << gvk->String();
        // The reason is checked as well, so that an error with another cause does not pass for a
        // refusal to guess.
        EXPECT_NE(gvk.error().Message().find("refusing to guess at one"), std::string::npos)
            << gvk.error().Message();
      } else {
        ASSERT_TRUE(gvk.has_value()) << gvk.error().Message();
        EXPECT_EQ(gvk->String(), want);
      }
    }
  }
}

}  // namespace
}  // namespace kube
