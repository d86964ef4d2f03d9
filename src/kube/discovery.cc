/*
 * Finds out which API groups, versions and resources a server offers. The client fetches /api and
 * /apis, turns each answer into JSON or an error, and hands the JSON to parsers that read fields
 * leniently and fill plain structs. When both documents arrive in the aggregated form they already
 * hold the resources; otherwise one more request goes out for each group version that is neither
 * listed nor reported as failed. While a snapshot is built, trouble with the two root documents
 * can end the call, but trouble with a single group version is recorded in the snapshot's failed
 * list and logged.
 */
#include "kube/discovery.h"

#include <algorithm>

#include "json/json.h"
#include "kube/errors.h"
#include "kube/log.h"

namespace kube {
namespace {

// A missing key, a value that is not a string and an obj that is not an object all give "", so
// callers cannot tell absent from empty and treat both alike.
std::string Str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Elements that are not strings are skipped and the rest keep their order, which ParseAPIVersions
// relies on when it takes the first version as preferred.
std::vector<std::string> Strings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const Json& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// The pointer refers into obj, so it must not outlive obj. A member whose value is JSON null still
// gives a non-null pointer; callers that care test is_null() themselves.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The body of a 2xx answer as JSON, or the status error of any other.
base::Result<Json> JsonBody(const base::Result<Response>& response, const std::string& path) {
  // A request that got no answer has no status to look at, so this check has to come before the
  // one on the status.
  if (!response) return base::Fail(base::Wrap(response.error(), "GET " + path));
  if (response->status < 200 || response->status > 299) {
    return base::Fail(ErrorFromResponse(*response, "GET"));
  }
  auto parsed = json::Parse(response->body);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "decoding " + path));
  return parsed;
}

// Whether a failed groups request means "this server has no such listing"
// rather than "discovery failed".
bool Tolerated(const base::Error& err) { return IsNotFound(err) || IsForbidden(err); }

// The core group has an empty name and its own root: {"", "v1"} gives "/api/v1", while {"apps",
// "v1"} gives "/apis/apps/v1".
std::string ResourcesPath(const GroupVersion& gv) {
  return gv.group.empty() ? "/api/" + gv.version : "/apis/" + gv.group + "/" + gv.version;
}

// The group keeps its empty name, which is what later makes ResourcesPath choose /api. Without
// versions no group is returned at all, which also covers the empty object put in place of a
// tolerated failure.
std::vector<APIGroup> ParseAPIVersions(const Json& j) {
  std::vector<std::string> versions = Strings(j, "versions");
  if (versions.empty()) return {};
  APIGroup core;
  core.versions = versions;
  core.preferred_version = versions.front();
  return {core};
}

// Joins all failures into one log line. The caller still returns its snapshot, so a partial result
// counts as success and the details stay in `failed`.
void LogFailures(const std::vector<FailedGroupVersion>& failed) {
  if (failed.empty()) return;
  std::string text = "unable to retrieve the complete list of server APIs: ";
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) text += ", ";
    text += failed[i].group_version.String() + ": " + failed[i].error.Message();
  }
  LogLine(text);
}

}  // namespace

// A linear search in which the first match wins. The pointer refers into `resources` and is
// invalidated when that vector grows.
const APIResourceList* DiscoverySnapshot::Find(const GroupVersion& gv) const {
  for (const APIResourceList& list : resources) {
    if (list.group_version == gv) return &list;
  }
  return nullptr;
}

base::Result<APIResourceList> ParseAPIResourceList(const Json& j) {
  if (!j.is_object()) return base::Fail("APIResourceList: not a JSON object");
  APIResourceList out;
  out.group_version = GroupVersion::Parse(Str(j, "groupVersion"));
  const Json* resources = Member(j, "resources");
  // An absent or null list means a group version without resources; any other type that is not an
  // array is an error.
  if (resources == nullptr || resources->is_null()) return out;
  if (!resources->is_array()) return base::Fail("APIResourceList: \"resources\" is not an array");
  for (const Json& r : *resources) {
    APIResource res;
    res.name = Str(r, "name");
    res.singular_name = Str(r, "singularName");
    const Json* ns = Member(r, "namespaced");
    // Anything but a JSON true, including a missing field, counts as not namespaced.
    res.namespaced = ns != nullptr && ns->is_boolean() && ns->get<bool>();
    res.kind = Str(r, "kind");
    res.group = Str(r, "group");
    res.version = Str(r, "version");
    res.verbs = Strings(r, "verbs");
    res.short_names = Strings(r, "shortNames");
    res.categories = Strings(r, "categories");
    if (res.name.empty()) continue;
    out.resources.push_back(std::move(res));
  }
  return out;
}

base::Result<std::vector<APIGroup>> ParseAPIGroupList(const Json& j) {
  if (!j.is_object()) return base::Fail("APIGroupList: not a JSON object");
  std::vector<APIGroup> out;
  const Json* groups = Member(j, "groups");
  // More lenient than ParseAPIResourceList: a "groups" of the wrong type gives an empty list, not
  // an error.
  if (groups == nullptr || !groups->is_array()) return out;
  for (const Json& g : *groups) {
    APIGroup group;
    group.name = Str(g, "name");
    if (const Json* versions = Member(g, "versions"); versions && versions->is_array()) {
      for (const Json& v : *versions) {
        const std::string version = Str(v, "version");
        if (!version.empty()) group.versions.push_back(version);
      }
    }
    if (const Json* pv = Member(g, "preferredVersion"))
      group.preferred_version = Str(*pv, "version");
    // Covers a missing preferredVersion as well as a malformed one, since Str gives "" for both. A
    // group without versions keeps an empty preference.
    if (group.preferred_version.empty() && !group.versions.empty()) {
      group.preferred_version = group.versions.front();
    }
    out.push_back(std::move(group));
  }
  return out;
}

// Appends to `out` and does not clear it, so one snapshot can take in several documents. The only
// error is returned before anything has been appended.
base::Result<void> ParseAggregatedDiscovery(const Json& j, DiscoverySnapshot& out) {
  const Json* items = Member(j, "items");
  if (items == nullptr || items->is_null()) return base::Ok();
  if (!items->is_array()) return base::Fail("APIGroupDiscoveryList: \"items\" is not an array");
  for (const Json& item : *items) {
    APIGroup group;
    if (const Json* meta = Member(item, "metadata")) group.name = Str(*meta, "name");
    const Json* versions = Member(item, "versions");
    if (versions == nullptr || !versions->is_array()) continue;
    for (const Json& v : *versions) {
      const std::string version = Str(v, "version");
      if (version.empty()) continue;
      // Added before the freshness check, so a stale version still appears in its group, and may
      // even become the preferred one, although its resources are absent.
      group.versions.push_back(version);
      const GroupVersion gv{group.name, version};
      if (Str(v, "freshness") == "Stale") {
        out.failed.push_back({gv, base::Error("the server reported the group version as stale")});
        continue;
      }
      APIResourceList list;
      list.group_version = gv;
      const Json* resources = Member(v, "resources");
      if (resources != nullptr && resources->is_array()) {
        for (const Json& r : *resources) {
          const Json* kind = Member(r, "responseKind");
          // Entries without a kind (old CRDs) cannot be mapped.
          if (kind == nullptr || !kind->is_object() || Str(*kind, "kind").empty()) continue;
          APIResource res;
          res.name = Str(r, "resource");
          res.singular_name = Str(r, "singularResource");
          res.namespaced = Str(r, "scope") == "Namespaced";
          res.kind = Str(*kind, "kind");
          res.group = Str(*kind, "group");
          res.version = Str(*kind, "version");
          // Keep group and version only where they differ from the listing,
          // as the legacy form does.
          if (res.group == gv.group && res.version == gv.version) {
            res.group.clear();
            res.version.clear();
          }
          res.verbs = Strings(r, "verbs");
          res.short_names = Strings(r, "shortNames");
          res.categories = Strings(r, "categories");
          const Json* subs = Member(r, "subresources");
          // Collected apart so that the parent can be listed first and its subresources after it.
          // They are dropped together with a parent that has no name.
          std::vector<APIResource> subresources;
          if (subs != nullptr && subs->is_array()) {
            for (const Json& s : *subs) {
              const Json* skind = Member(s, "responseKind");
              if (skind == nullptr || !skind->is_object()) continue;
              APIResource sub;
              // Subresources become flat entries named like "deployments/scale", with the scope of
              // their parent.
              sub.name = res.name + "/" + Str(s, "subresource");
              sub.namespaced = res.namespaced;
              sub.kind = Str(*skind, "kind");
              sub.group = Str(*skind, "group");
              sub.version = Str(*skind, "version");
              // For example, under apps/v1 a Scale of autoscaling/v1 keeps its group and version,
              // while a kind of apps/v1 itself has both cleared.
              if (sub.group == gv.group && sub.version == gv.version) {
                sub.group.clear();
                sub.version.clear();
              }
              sub.verbs = Strings(s, "verbs");
              subresources.push_back(std::move(sub));
            }
          }
          if (res.name.empty()) continue;
          list.resources.push_back(std::move(res));
          for (auto& sub : subresources) list.resources.push_back(std::move(sub));
        }
      }
      // Stored even when it holds no resources, so that Find sees the group version and it is not
      // requested again.
      out.resources.push_back(std::move(list));
    }
    if (group.versions.empty()) continue;
    // The order of the document decides: the first version listed is taken as preferred.
    group.preferred_version = group.versions.front();
    out.groups.push_back(std::move(group));
  }
  return base::Ok();
}

DiscoveryClient::DiscoveryClient(std::shared_ptr<Transport> transport, Mode mode)
    : transport_(std::move(transport)), mode_(mode) {}

base::Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups() {
  std::vector<Request> requests(2);
  requests[0].path = "/api";
  requests[1].path = "/apis";
  auto responses = transport_->DoAll(requests);
  std::vector<APIGroup> groups;
  // Answers are matched to requests by index. The /api answer must be handled first, because it
  // assigns `groups` while the /apis answer appends to it.
  for (size_t i = 0; i < responses.size(); ++i) {
    auto body = JsonBody(responses[i], requests[i].path);
    if (!body) {
      // If both requests are tolerated, the result is an empty list and not an error.
      if (Tolerated(body.error())) continue;
      return base::Fail(body.error());
    }
    if (i == 0) {
      groups = ParseAPIVersions(*body);
    } else {
      auto named = ParseAPIGroupList(*body);
      if (!named) return base::Fail(named.error());
      groups.insert(groups.end(), named->begin(), named->end());
    }
  }
  return groups;
}

base::Result<APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(
    const GroupVersion& gv) {
  Request request;
  request.path = ResourcesPath(gv);
  auto body = JsonBody(transport_->Do(request), request.path);
  if (!body) return base::Fail(body.error());
  auto list = ParseAPIResourceList(*body);
  if (!list) return base::Fail(list.error());
  // The list is filed under the group version that was asked for, whatever the answer called
  // itself.
  list->group_version = gv;
  return list;
}

base::Result<DiscoverySnapshot> DiscoveryClient::ServerGroupsAndResources() {
  DiscoverySnapshot snapshot;
  std::vector<Request> requests(2);
  requests[0].path = "/api";
  requests[1].path = "/apis";
  if (mode_ == Mode::kAuto) {
    // Only kAuto asks for the aggregated form. The answer may still be in the legacy form, so the
    // code below goes by its "kind" and not by what was requested.
    for (Request& r : requests) r.accept = kAggregatedDiscoveryAccept;
  }
  std::vector<base::Result<Response>> responses;
  // Both branches leave responses[i] as the answer to requests[i]; kSequential sends the next
  // request only after the previous one has returned.
  if (mode_ == Mode::kSequential) {
    for (const Request& r : requests) responses.push_back(transport_->Do(r));
  } else {
    responses = transport_->DoAll(requests);
  }

  // Both documents in the aggregated form: the snapshot is complete.
  std::vector<Json> bodies(2);
  bool aggregated = true;
  for (size_t i = 0; i < responses.size(); ++i) {
    auto body = JsonBody(responses[i], requests[i].path);
    if (!body) {
      if (!Tolerated(body.error())) return base::Fail(body.error());
      // The empty object has no "kind", so the legacy branch below reads it as a document without
      // groups, and the other document still counts.
      bodies[i] = Json::object();
      aggregated = false;
      continue;
    }
    bodies[i] = std::move(*body);
    if (Str(bodies[i], "kind") != "APIGroupDiscoveryList") aggregated = false;
  }
  if (aggregated) {
    for (const Json& body : bodies) {
      if (auto parsed = ParseAggregatedDiscovery(body, snapshot); !parsed) {
        return base::Fail(parsed.error());
      }
    }
    LogFailures(snapshot.failed);
    return snapshot;
  }

  // The legacy form: a document per group version. A server may answer one
  // of the two in either form, so each is read by its kind.
  for (size_t i = 0; i < bodies.size(); ++i) {
    // If /api answers in the legacy form with v1 and /apis in the aggregated form, the resources
    // of /apis are taken from here and only the core v1 is left to fetch.
    const std::string kind = Str(bodies[i], "kind");
    if (kind == "APIGroupDiscoveryList") {
      DiscoverySnapshot part;
      if (auto parsed = ParseAggregatedDiscovery(bodies[i], part); !parsed) {
        return base::Fail(parsed.error());
      }
      snapshot.groups.insert(snapshot.groups.end(), part.groups.begin(), part.groups.end());
      snapshot.resources.insert(snapshot.resources.end(), part.resources.begin(),
                                part.resources.end());
      snapshot.failed.insert(snapshot.failed.end(), part.failed.begin(), part.failed.end());
    } else if (i == 0) {
      auto core = ParseAPIVersions(bodies[i]);
      snapshot.groups.insert(snapshot.groups.end(), core.begin(), core.end());
    } else {
      auto named = ParseAPIGroupList(bodies[i]);
      if (!named) return base::Fail(named.error());
      snapshot.groups.insert(snapshot.groups.end(), named->begin(), named->end());
    }
  }

  // A group version an aggregated document already reported as failed is
  // not asked for again.
  auto reported = [&](const GroupVersion& gv) {
    return std::any_of(snapshot.failed.begin(), snapshot.failed.end(),
                       [&](const FailedGroupVersion& f) { return f.group_version == gv; });
  };
  // pending, listings and answers run in parallel: index i means the same group version in all
  // three.
  std::vector<GroupVersion> pending;
  for (const APIGroup& g : snapshot.groups) {
    for (const std::string& v : g.versions) {
      const GroupVersion gv{g.name, v};
      if (snapshot.Find(gv) == nullptr && !reported(gv)) pending.push_back(gv);
    }
  }
  std::vector<Request> listings(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) listings[i].path = ResourcesPath(pending[i]);
  std::vector<base::Result<Response>> answers;
  if (mode_ == Mode::kSequential) {
    for (const Request& r : listings) answers.push_back(transport_->Do(r));
  } else {
    answers = transport_->DoAll(listings);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    // Brings a failed request and an unreadable body into one Result, so that either is recorded
    // for this group version and the loop goes on.
    base::Result<APIResourceList> list = [&]() -> base::Result<APIResourceList> {
      auto body = JsonBody(answers[i], listings[i].path);
      if (!body) return base::Fail(body.error());
      return ParseAPIResourceList(*body);
    }();
    // Not found and forbidden are not tolerated here: a group version that was advertised but
    // cannot be read is listed as failed.
    if (!list) {
      snapshot.failed.push_back({pending[i], list.error()});
      continue;
    }
    // Keeps Find working with the advertised group version even if the answer names another one or
    // none.
    list->group_version = pending[i];
    snapshot.resources.push_back(std::move(*list));
  }
  LogFailures(snapshot.failed);
  return snapshot;
}

}  // namespace kube
