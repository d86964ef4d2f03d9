#include "json/merge_patch.h"

#include <memory>
#include <utility>

#include "json/redact.h"

namespace json {
namespace {

// Whether `value` nests containers deeper than `limit`. Iterative, so that
// the recursive walks below (and nlohmann's own copies and comparisons) are
// only ever run on values of bounded depth.
bool TooDeep(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> stack;
  if (value.is_structured()) stack.emplace_back(&value, 1);
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    for (const Json& child : *v) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

base::Result<void> CheckDepth(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (TooDeep(*v, kMaxDepth)) {
      return base::Fail("JSON value exceeds max nesting depth of " + std::to_string(kMaxDepth));
    }
  }
  return base::Ok();
}

// Numbers of any representation compare as one kind: 1, 1u and 1.0 are
// the same value to a reader of the JSON text.
bool SameKind(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// Adds to `into` the merge patch from `a` to `b`. With kTake, values are
// moved out of `b` instead of copied (the caller no longer needs `b`).
template <bool kTake, typename B>
void Diff(const Json& a, B& b, Json& into) {
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto& bv = it.value();
    auto found = a.find(it.key());
    if (found == a.end() || !SameKind(*found, bv)) {
      if constexpr (kTake) {
        into[it.key()] = std::move(bv);
      } else {
        into[it.key()] = bv;
      }
      continue;
    }
    const Json& av = *found;
    if (av.is_object()) {
      Json sub = Json::object();
      Diff<kTake>(av, bv, sub);
      if (!sub.empty()) into[it.key()] = std::move(sub);
    } else if (av != bv) {
      if constexpr (kTake) {
        into[it.key()] = std::move(bv);
      } else {
        into[it.key()] = bv;
      }
    }
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (!b.contains(it.key())) into[it.key()] = nullptr;
  }
}

// Only the nulls of a value placed whole into a patch, as far as nested
// objects hold any.
Json KeepNulls(const Json& v) {
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Json& x = it.value();
    if (x.is_null()) {
      out[it.key()] = nullptr;
    } else if (x.is_object() && !x.empty()) {
      Json sub = KeepNulls(x);
      if (!sub.empty()) out[it.key()] = std::move(sub);
    }
  }
  return out;
}

// The removals of the merge patch from `a` to `b` (what keeping only the
// nulls of the whole patch gives), without copying the values it would hold.
void Removals(const Json& a, const Json& b, Json& into) {
  for (auto it = b.begin(); it != b.end(); ++it) {
    const Json& bv = it.value();
    auto found = a.find(it.key());
    if (found == a.end() || !SameKind(*found, bv)) {
      if (bv.is_null()) {
        into[it.key()] = nullptr;
      } else if (bv.is_object() && !bv.empty()) {
        Json sub = KeepNulls(bv);
        if (!sub.empty()) into[it.key()] = std::move(sub);
      }
      continue;
    }
    if (found->is_object()) {
      Json sub = Json::object();
      Removals(*found, bv, sub);
      if (!sub.empty()) into[it.key()] = std::move(sub);
    }
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (!b.contains(it.key())) into[it.key()] = nullptr;
  }
}

base::Result<void> CheckObjects(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (!v->is_object() && !v->is_null()) {
      return base::Fail(
          std::string(
              "cannot create a merge patch between JSON documents that are not objects (got ") +
          v->type_name() + ")");
    }
  }
  return base::Ok();
}

// Null documents read as {}: iterating or searching a null value finds
// nothing, so the walks above need no special case.
base::Result<Json> DiffObjects(const Json& original, const Json& modified) {
  if (auto ok = CheckObjects({&original, &modified}); !ok) return base::Fail(ok.error());
  Json into = Json::object();
  Diff<false>(original, modified, into);
  return into;
}

void Apply(Json& target, const Json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      Apply(target[it.key()], it.value());
    }
  }
}

// Apply for a patch that is no longer needed: its members are moved.
void ApplyOwned(Json& target, Json&& patch) {
  if (!patch.is_object()) {
    target = std::move(patch);
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      ApplyOwned(target[it.key()], std::move(it.value()));
    }
  }
}

// Keeps only the removals of a patch (keep_null) or only everything else.
// Nested objects stay as far as they hold something kept; an empty object
// set as a value is a change, not an empty patch.
Json Filter(Json&& patch, bool keep_null) {
  Json out = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    Json& v = it.value();
    if (v.is_null()) {
      if (keep_null) out[it.key()] = nullptr;
    } else if (v.is_object()) {
      if (v.empty()) {
        if (!keep_null) out[it.key()] = Json::object();
        continue;
      }
      Json sub = Filter(std::move(v), keep_null);
      if (!sub.empty()) out[it.key()] = std::move(sub);
    } else if (!keep_null) {
      out[it.key()] = std::move(v);
    }
  }
  return out;
}

bool Conflicts(const Json& left, const Json& right) {
  if (left.is_object()) {
    if (!right.is_object()) return true;
    for (auto it = left.begin(); it != left.end(); ++it) {
      auto other = right.find(it.key());
      if (other != right.end() && Conflicts(it.value(), *other)) return true;
    }
    return false;
  }
  if (left.is_array()) {
    if (!right.is_array() || left.size() != right.size()) return true;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (Conflicts(left[i], right[i])) return true;
    }
    return false;
  }
  return left != right;
}

base::Result<Json> ThreeWay(const Json& original, Json modified, const Json& current,
                            const std::vector<PreconditionFunc>& preconditions) {
  if (auto ok = CheckObjects({&original, &modified, &current}); !ok) return base::Fail(ok.error());
  // The messages below quote patches: a Secret's values stay out of them.
  // (Decided before the diff takes values out of `modified`.)
  const bool secret = IsSecret(original) || IsSecret(modified) || IsSecret(current);
  Json deletions = Json::object();
  Removals(original, modified, deletions);
  Json add_and_change = Json::object();
  Diff<true>(current, modified, add_and_change);
  Json additions = Filter(std::move(add_and_change), false);

  // The additions and the removals never disagree: both are read off
  // `modified`, the removals only where it holds null or nothing (or an
  // object around such a place), the additions only where it holds a value.
  // Merging them is therefore always sound.
  Json patch = std::move(deletions);
  ApplyOwned(patch, std::move(additions));

  for (const auto& precondition : preconditions) {
    if (!precondition(patch)) {
      std::string message = "precondition failed for: " + MarshalForMessage(patch, secret);
      return base::Fail(
          base::Error(std::move(message), std::make_shared<PreconditionFailed>(patch)));
    }
  }
  return patch;
}

base::Result<Json> ParseConfig(std::string_view text, std::string_view what) {
  if (text.empty()) return Json::object();
  auto parsed = Parse(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), std::string(what)));
  return parsed;
}

}  // namespace

base::Result<Json> CreateMergePatch(const Json& original, const Json& modified) {
  if (auto ok = CheckDepth({&original, &modified}); !ok) return base::Fail(ok.error());
  return DiffObjects(original, modified);
}

base::Result<Json> MergePatch(const Json& doc, const Json& patch) {
  if (auto ok = CheckDepth({&doc, &patch}); !ok) return base::Fail(ok.error());
  Json out = doc;
  Apply(out, patch);
  return out;
}

bool HasConflicts(const Json& left, const Json& right) {
  // Too deep to compare safely: treat as disagreeing.
  if (TooDeep(left, kMaxDepth) || TooDeep(right, kMaxDepth)) return true;
  return Conflicts(left, right);
}

PreconditionFunc RequireKeyUnchanged(std::string key) {
  return [key = std::move(key)](const Json& patch) {
    // Any presence of the key in the patch means its value changes.
    return !patch.is_object() || !patch.contains(key);
  };
}

PreconditionFunc RequireMetadataKeyUnchanged(std::string key) {
  return [key = std::move(key)](const Json& patch) {
    if (!patch.is_object()) return true;
    auto metadata = patch.find("metadata");
    if (metadata == patch.end() || !metadata->is_object()) return true;
    return !metadata->contains(key);
  };
}

bool IsPreconditionFailed(const base::Error& err) {
  return err.As<PreconditionFailed>() != nullptr;
}

base::Result<Json> CreateThreeWayMergePatch(const Json& original, const Json& modified,
                                            const Json& current,
                                            const std::vector<PreconditionFunc>& preconditions) {
  if (auto ok = CheckDepth({&original, &modified, &current}); !ok) return base::Fail(ok.error());
  return ThreeWay(original, modified, current, preconditions);
}

base::Result<std::string> CreateThreeWayJSONMergePatch(
    std::string_view original, std::string_view modified, std::string_view current,
    const std::vector<PreconditionFunc>& preconditions) {
  auto o = ParseConfig(original, "original configuration");
  if (!o) return base::Fail(o.error());
  auto m = ParseConfig(modified, "modified configuration");
  if (!m) return base::Fail(m.error());
  auto c = ParseConfig(current, "current configuration");
  if (!c) return base::Fail(c.error());
  // Parse has bounded the depth already.
  auto patch = ThreeWay(*o, std::move(*m), *c, preconditions);
  if (!patch) return base::Fail(patch.error());
  return Marshal(*patch);
}

}  // namespace json
