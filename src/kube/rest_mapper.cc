/*
 * Turns one discovery snapshot into tables of plural name, singular name, kind and scope per group
 * version, and answers mapping queries in both directions from them. The constructor fills the
 * tables and two priority lists; the queries only read them. KindFor, ResourceFor and RESTMapping
 * first collect all matches through their list-returning siblings, pass on an error from there,
 * and then let PickByPriority choose, failing as ambiguous when no single candidate is left. After
 * the mapper come the error builders, which pair a text with a typed payload, and the predicates
 * that classify errors by that payload.
 */
#include "kube/rest_mapper.h"

#include <algorithm>
#include <set>

#include "base/quote.h"
#include "kube/discovery.h"

namespace kube {
namespace {

// Wildcard of the priority patterns only; a query leaves a part empty instead.
constexpr std::string_view kAny = "*";

// Folds A to Z only, whatever the locale; other bytes, such as those of UTF-8 sequences, pass
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// T needs only a String() method. Two items give "[a b]", none gives "[]".
template <typename T>
std::string JoinStrings(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i].String();
  }
  return out + "]";
}

// The filled lists choose the wording; kind_first matters only when both lists are empty.
std::string AmbiguousText(const std::string& partial,
                          const std::vector<GroupVersionResource>& resources,
                          const std::vector<GroupVersionKind>& kinds, bool kind_first) {
  if (!kinds.empty() && !resources.empty()) {
    return partial + " matches multiple resources " + JoinStrings(resources) + " and kinds " +
           JoinStrings(kinds);
  }
  if (!kinds.empty()) return partial + " matches multiple kinds " + JoinStrings(kinds);
  if (!resources.empty()) return partial + " matches multiple resources " + JoinStrings(resources);
  return partial + (kind_first ? " matches multiple kinds or resources"
                               : " matches multiple resources or kinds");
}

// An empty pattern part is no wildcard: it matches only an empty value. That is how {"", "v1",
// "*"} selects the core group's v1 and not the v1 of every group.
bool PatternMatches(std::string_view pattern, std::string_view value) {
  return pattern == kAny || pattern == value;
}

bool KindMatches(const GroupVersionKind& pattern, const GroupVersionKind& gvk) {
  return PatternMatches(pattern.group, gvk.group) && PatternMatches(pattern.version, gvk.version) &&
         PatternMatches(pattern.kind, gvk.kind);
}

bool ResourceMatches(const GroupVersionResource& pattern, const GroupVersionResource& gvr) {
  return PatternMatches(pattern.group, gvr.group) &&
         PatternMatches(pattern.version, gvr.version) &&
         PatternMatches(pattern.resource, gvr.resource);
}

// Narrows `candidates` by the patterns in order: the first pattern that
// leaves exactly one candidate decides; one that leaves several narrows the
// field for the next. Returns the index in `candidates`, or -1.
template <typename T, typename Match>
int PickByPriority(const std::vector<T>& candidates, const std::vector<T>& patterns, Match match) {
  // Indices are narrowed instead of copies, so that a caller can apply the result to a parallel
  // vector, as RESTMapping does with its mappings.
  std::vector<size_t> remaining(candidates.size());
  for (size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  for (const T& pattern : patterns) {
    std::vector<size_t> matching;
    for (size_t i : remaining) {
      if (match(pattern, candidates[i])) matching.push_back(i);
    }
    // A pattern that matches nothing is skipped and does not empty the field. With candidates
    // apps/v1 and apps/v1beta1, the pattern for the core v1 is passed over and apps/v1 then
    // decides for index 0.
    if (matching.empty()) continue;
    if (matching.size() == 1) return static_cast<int>(matching[0]);
    remaining = std::move(matching);
  }
  // A single survivor here means that there was one candidate from the start and no pattern
  // matched it; no candidates at all give -1.
  return remaining.size() == 1 ? static_cast<int>(remaining[0]) : -1;
}

// One mapped resource of one group version.
struct Entry {
  // The name that answers carry. The singular one below serves for matching and for
  // ResourceSingularizer.
  GroupVersionResource plural;
  GroupVersionResource singular;
  GroupVersionKind gvk;
  std::string scope;
};

// The queries are non-const only because the interface is; they change none of the three vectors,
// which are complete once the constructor returns.
class DiscoveryRESTMapper : public RESTMapper {
 public:
  explicit DiscoveryRESTMapper(const DiscoverySnapshot& snapshot);

  base::Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) override;
  base::Result<std::vector<GroupVersionKind>> KindsFor(const GroupVersionResource& resource) override;
  base::Result<GroupVersionResource> ResourceFor(const GroupVersionResource& resource) override;
  base::Result<std::vector<GroupVersionResource>> ResourcesFor(
      const GroupVersionResource& resource) override;
  // The return type is qualified because inside this class the plain name RESTMapping means the
  // method.
  base::Result<kube::RESTMapping> RESTMapping(const GroupKind& gk,
                                              const std::vector<std::string>& versions) override;
  base::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const GroupKind& gk, const std::vector<std::string>& versions) override;
  base::Result<std::string> ResourceSingularizer(std::string_view resource) override;

 private:
  // Entries per group version, group versions in mapper order.
  std::vector<std::pair<GroupVersion, std::vector<Entry>>> by_gv_;
  // Patterns for PickByPriority, strongest first. The two lists are filled in step, so kinds and
  // resources are preferred by the same group versions.
  std::vector<GroupVersionKind> kind_priority_;
  std::vector<GroupVersionResource> resource_priority_;
};

// Only the kind is compared, so `entries` must belong to a single group version. A replacement
// takes over the earlier entry's position.
void AddEntry(std::vector<Entry>& entries, Entry e) {
  // A later resource of the same kind in one group version replaces the
  // earlier one, as in the reference mapper.
  for (Entry& existing : entries) {
    if (existing.gvk.kind == e.gvk.kind) {
      existing = std::move(e);
      return;
    }
  }
  entries.push_back(std::move(e));
}

DiscoveryRESTMapper::DiscoveryRESTMapper(const DiscoverySnapshot& snapshot) {
  // The core group's v1 comes before everything else.
  resource_priority_.push_back({"", "v1", std::string(kAny)});
  kind_priority_.push_back({"", "v1", std::string(kAny)});
  std::vector<std::string> group_order;
  for (const APIGroup& group : snapshot.groups) {
    group_order.push_back(group.name);
    // The preferred version goes in ahead of the loop over the versions, so it outranks the
    // group's others wherever it stands in the list. It gets no pattern when the snapshot holds no
    // resources for it.
    if (!group.preferred_version.empty() &&
        snapshot.Find({group.name, group.preferred_version}) != nullptr) {
      resource_priority_.push_back({group.name, group.preferred_version, std::string(kAny)});
      kind_priority_.push_back({group.name, group.preferred_version, std::string(kAny)});
    }
    for (const std::string& version : group.versions) {
      const APIResourceList* list = snapshot.Find({group.name, version});
      // A version the snapshot has no resource list for is left out of the tables and the
      // priorities alike, and the rest of the group is still mapped.
      if (list == nullptr) continue;
      // The preferred version already has its pattern from above. For apps with v1beta1 and a
      // preferred v1 the order becomes apps/v1, apps/v1beta1.
      if (version != group.preferred_version) {
        resource_priority_.push_back({group.name, version, std::string(kAny)});
        kind_priority_.push_back({group.name, version, std::string(kAny)});
      }
      const GroupVersion gv{group.name, version};
      std::vector<Entry> entries;
      for (const APIResource& r : list->resources) {
        // A resource without a kind has nothing to map to, and a subresource would compete with
        // its parent for the same kind in AddEntry.
        if (r.IsSubresource() || r.kind.empty()) continue;
        Entry e;
        e.plural = gv.WithResource(r.name);
        e.singular = gv.WithResource(r.singular_name.empty() ? GuessSingularResource(r.kind)
                                                             : r.singular_name);
        e.gvk = gv.WithKind(r.kind);
        e.scope = std::string(r.namespaced ? kScopeNamespace : kScopeRoot);
        AddEntry(entries, std::move(e));
      }
      by_gv_.emplace_back(gv, std::move(entries));
    }
  }
  // The group-wide patterns come after the exact versions of every group, so they only narrow what
  // no exact version has settled. They follow the snapshot's group order.
  for (const std::string& group : group_order) {
    resource_priority_.push_back({group, std::string(kAny), std::string(kAny)});
    kind_priority_.push_back({group, std::string(kAny), std::string(kAny)});
  }
}

// Resources are matched case-insensitively, as the reference mapper does.
GroupVersionResource Coerce(const GroupVersionResource& in) {
  GroupVersionResource out = in;
  out.resource = Lower(in.resource);
  // The internal version is treated as no version at all, so the query matches every version.
  if (out.version == "__internal") out.version.clear();
  return out;
}

// An empty group means any group here, not the core group. A query for "events" alone therefore
// matches both the core group and events.k8s.io, and the core v1 pattern at the head of the
// priorities settles it for ResourceFor. The resource itself must be equal; `query` is expected to
// come from Coerce.
bool ResourceQueryMatches(const GroupVersionResource& query, const GroupVersionResource& have) {
  if (!query.group.empty() && query.group != have.group) return false;
  if (!query.version.empty() && query.version != have.version) return false;
  return query.resource == have.resource;
}

base::Error ResourceMissing(const GroupVersionResource& resource) {
  return base::Error("a resource must be present, got: " + resource.String());
}

// Accepts singular and plural names but answers with plurals. The Coerce result is used for
// matching, while a no-match error carries the caller's input unchanged.
base::Result<std::vector<GroupVersionResource>> DiscoveryRESTMapper::ResourcesFor(
    const GroupVersionResource& input) {
  const GroupVersionResource query = Coerce(input);
  if (query.resource.empty()) return base::Fail(ResourceMissing(query));
  std::vector<GroupVersionResource> out;
  for (const auto& [gv, entries] : by_gv_) {
    for (const Entry& e : entries) {
      if (ResourceQueryMatches(query, e.singular) || ResourceQueryMatches(query, e.plural)) {
        // Two kinds of one group version can share a plural name; it is listed once here, whereas
        // KindsFor lists both kinds.
        if (std::find(out.begin(), out.end(), e.plural) == out.end()) out.push_back(e.plural);
      }
    }
  }
  if (out.empty()) return base::Fail(NewNoResourceMatchError(input));
  return out;
}

// The same search as ResourcesFor, collecting kinds in place of plural names.
base::Result<std::vector<GroupVersionKind>> DiscoveryRESTMapper::KindsFor(
    const GroupVersionResource& input) {
  const GroupVersionResource query = Coerce(input);
  if (query.resource.empty()) return base::Fail(ResourceMissing(query));
  std::vector<GroupVersionKind> out;
  for (const auto& [gv, entries] : by_gv_) {
    for (const Entry& e : entries) {
      if (ResourceQueryMatches(query, e.singular) || ResourceQueryMatches(query, e.plural)) {
        if (std::find(out.begin(), out.end(), e.gvk) == out.end()) out.push_back(e.gvk);
      }
    }
  }
  if (out.empty()) return base::Fail(NewNoResourceMatchError(input));
  return out;
}

// Patterns leave the resource part open, so they can only choose between group versions. Two
// different resources matched within the same group version stay ambiguous.
base::Result<GroupVersionResource> DiscoveryRESTMapper::ResourceFor(
    const GroupVersionResource& input) {
  auto all = ResourcesFor(input);
  if (!all) return base::Fail(all.error());
  if (all->size() == 1) return all->front();
  const int pick = PickByPriority(*all, resource_priority_, ResourceMatches);
  if (pick >= 0) return (*all)[pick];
  return base::Fail(NewAmbiguousResourceError(input, *all, {}));
}

base::Result<GroupVersionKind> DiscoveryRESTMapper::KindFor(const GroupVersionResource& input) {
  auto all = KindsFor(input);
  if (!all) return base::Fail(all.error());
  if (all->size() == 1) return all->front();
  const int pick = PickByPriority(*all, kind_priority_, KindMatches);
  if (pick >= 0) return (*all)[pick];
  return base::Fail(NewAmbiguousResourceError(input, {}, *all));
}

base::Result<std::vector<kube::RESTMapping>> DiscoveryRESTMapper::RESTMappings(
    const GroupKind& gk, const std::vector<std::string>& versions) {
  // A list holding nothing but empty or internal versions restricts nothing, just like an empty
  // list.
  bool had_version = false;
  for (const std::string& v : versions) {
    if (!v.empty() && v != "__internal") had_version = true;
  }
  std::vector<kube::RESTMapping> out;
  for (const auto& [gv, entries] : by_gv_) {
    // The group must be equal here, so an empty one means the core group and not any group, unlike
    // in the resource queries.
    if (gv.group != gk.group) continue;
    if (had_version &&
        std::find(versions.begin(), versions.end(), gv.version) == versions.end()) {
      continue;
    }
    for (const Entry& e : entries) {
      // Kinds are found as written and in lower case.
      if (e.gvk.kind == gk.kind || Lower(e.gvk.kind) == gk.kind) {
        // The mapping keeps the kind as the caller wrote it: asking for "deployment" finds
        // Deployment but returns "deployment" in the gvk. "DEPLOYMENT" is not found.
        out.push_back({e.plural, gv.WithKind(gk.kind), e.scope});
        // One mapping per group version is enough, and RESTMapping relies on it: a pattern with an
        // exact version can then single out one candidate.
        break;
      }
    }
  }
  if (out.empty()) return base::Fail(NewNoKindMatchError(gk, versions));
  return out;
}

base::Result<kube::RESTMapping> DiscoveryRESTMapper::RESTMapping(
    const GroupKind& gk, const std::vector<std::string>& versions) {
  auto all = RESTMappings(gk, versions);
  if (!all) return base::Fail(all.error());
  // Versions the caller names come before the server's preference.
  std::vector<GroupVersionKind> priorities;
  // For versions {"v1beta1", "v1"} where both serve the kind, the first pattern leaves only
  // v1beta1, which wins even if the server prefers v1. Empty or internal versions make patterns
  // that match nothing and are skipped.
  for (const std::string& v : versions) priorities.push_back({gk.group, v, std::string(kAny)});
  priorities.insert(priorities.end(), kind_priority_.begin(), kind_priority_.end());
  std::vector<GroupVersionKind> kinds;
  for (const auto& m : *all) kinds.push_back(m.gvk);
  const int pick = PickByPriority(kinds, priorities, KindMatches);
  if (pick >= 0) return (*all)[pick];
  return base::Fail(NewAmbiguousKindError({gk.group, "", gk.kind}, {}, kinds));
}

// Accepts the plural or the singular name in any case, so "Pods" and "pod" both give "pod". The
// first group version in by_gv_ that knows the name answers; later ones are not consulted.
base::Result<std::string> DiscoveryRESTMapper::ResourceSingularizer(std::string_view resource) {
  const std::string query = Lower(resource);
  for (const auto& [gv, entries] : by_gv_) {
    const Entry* found = nullptr;
    std::vector<GroupVersionResource> matches;
    bool conflicting = false;
    for (const Entry& e : entries) {
      if (e.plural.resource != query && e.singular.resource != query) continue;
      matches.push_back(e.plural);
      // Several entries may match as long as they agree on the singular name. A conflict counts
      // only within one group version.
      if (found != nullptr && found->singular.resource != e.singular.resource) conflicting = true;
      if (found == nullptr) found = &e;
    }
    if (found == nullptr) continue;
    if (conflicting) {
      return base::Fail("multiple possibile singular resources (" + JoinStrings(matches) +
                        ") found for " + std::string(resource));
    }
    return found->singular.resource;
  }
  return base::Fail(NewNoResourceMatchError({"", "", query}));
}

}  // namespace

// The text and the payload treat versions differently: the text names each once and in sorted
// order, the payload keeps the caller's list with its order and duplicates.
base::Error NewNoKindMatchError(const GroupKind& gk, std::vector<std::string> versions) {
  std::set<std::string> searched;
  // Since the set drops duplicates, {"v1", "v1"} takes the form for a single version.
  for (const std::string& v : versions) searched.insert(GroupVersion{gk.group, v}.String());
  std::string text;
  if (searched.empty()) {
    text = "no matches for kind " + base::GoQuote(gk.kind) + " in group " + base::GoQuote(gk.group);
  } else if (searched.size() == 1) {
    text = "no matches for kind " + base::GoQuote(gk.kind) + " in version " +
           base::GoQuote(*searched.begin());
  } else {
    text = "no matches for kind " + base::GoQuote(gk.kind) + " in versions [";
    bool first = true;
    for (const std::string& s : searched) {
      if (!first) text += " ";
      first = false;
      text += base::GoQuote(s);
    }
    text += "]";
  }
  auto payload = std::make_shared<NoKindMatchError>();
  payload->group_kind = gk;
  payload->searched_versions = std::move(versions);
  return base::Error(std::move(text), std::move(payload));
}

base::Error NewNoResourceMatchError(const GroupVersionResource& partial) {
  auto payload = std::make_shared<NoResourceMatchError>();
  payload->partial_resource = partial;
  return base::Error("no matches for " + partial.String(), std::move(payload));
}

base::Error NewAmbiguousResourceError(const GroupVersionResource& partial,
                                      std::vector<GroupVersionResource> resources,
                                      std::vector<GroupVersionKind> kinds) {
  // The text has to be built before the vectors are moved into the payload below.
  std::string text = AmbiguousText(partial.String(), resources, kinds, false);
  auto payload = std::make_shared<AmbiguousResourceError>();
  payload->partial_resource = partial;
  payload->matching_resources = std::move(resources);
  payload->matching_kinds = std::move(kinds);
  return base::Error(std::move(text), std::move(payload));
}

base::Error NewAmbiguousKindError(const GroupVersionKind& partial,
                                  std::vector<GroupVersionResource> resources,
                                  std::vector<GroupVersionKind> kinds) {
  std::string text = AmbiguousText(partial.String(), resources, kinds, true);
  auto payload = std::make_shared<AmbiguousKindError>();
  payload->partial_kind = partial;
  payload->matching_resources = std::move(resources);
  payload->matching_kinds = std::move(kinds);
  return base::Error(std::move(text), std::move(payload));
}

bool IsExactNoKindMatch(const base::Error& err) {
  return err.Payload<NoKindMatchError>() != nullptr;
}

bool IsExactNoMatch(const base::Error& err) {
  return err.Payload<NoKindMatchError>() != nullptr ||
         err.Payload<NoResourceMatchError>() != nullptr;
}

// Uses As, which follows the chain of wrapped causes, where the two exact checks above use Payload
// and see only the outermost error.
bool IsNoMatchError(const base::Error& err) {
  return err.As<NoKindMatchError>() != nullptr || err.As<NoResourceMatchError>() != nullptr;
}

bool IsAmbiguousError(const base::Error& err) {
  return err.As<AmbiguousResourceError>() != nullptr || err.As<AmbiguousKindError>() != nullptr;
}

// The mapper keeps no reference to the snapshot, and later changes to it do not show in the
// answers.
std::shared_ptr<RESTMapper> NewDiscoveryRESTMapper(const DiscoverySnapshot& snapshot) {
  return std::make_shared<DiscoveryRESTMapper>(snapshot);
}

// This only lowers the case and strips no plural ending. The constructor falls back on it when
// discovery gives no singular name.
std::string GuessSingularResource(std::string_view kind) { return Lower(kind); }

}  // namespace kube
