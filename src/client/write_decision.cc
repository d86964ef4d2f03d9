#include "client/write_decision.h"

#include <string>
#include <vector>

#include "json/merge_patch.h"

namespace client {
namespace {

using Json = nlohmann::json;

// Where the other field managers stand in their field sets (FieldsV1) while
// the walk goes down the object: the nodes of the field at hand, or `whole`
// when one of them owns a value above it as a whole (a leaf: an atomic list
// or map, or a field of a scalar value).
struct OtherOwners {
  std::vector<const Json*> nodes;
  bool whole = false;

  // Whether another manager owns field `key` of the map at hand, itself or
  // anything below it.
  bool OwnField(const std::string& key) const {
    if (whole) return true;
    const std::string f = "f:" + key;
    for (const Json* n : nodes) {
      if (n->contains(f)) return true;
    }
    return false;
  }

  OtherOwners Field(const std::string& key) const {
    OtherOwners out;
    out.whole = whole;
    if (whole) return out;
    const std::string f = "f:" + key;
    for (const Json* n : nodes) {
      auto it = n->find(f);
      if (it != n->end() && !out.Add(*it)) return out;
    }
    return out;
  }

  // The set entry of a list member: by its key fields ("k:{...}"), its value
  // ("v:...") or its position ("i:N").
  OtherOwners Member(const Json& member, size_t index) const {
    OtherOwners out;
    out.whole = whole;
    if (whole) return out;
    for (const Json* n : nodes) {
      for (auto it = n->begin(); it != n->end(); ++it) {
        if (MemberMatches(it.key(), member, index) && !out.Add(*it)) return out;
      }
    }
    return out;
  }

  // Takes the set entry `node` of the field at hand: a leaf means a value
  // owned whole. Returns false once that is so, when nothing below counts.
  bool Add(const Json& node) {
    if (!node.is_object()) return true;
    if (node.empty()) {
      whole = true;
      nodes.clear();
      return false;
    }
    nodes.push_back(&node);
    return true;
  }

  static bool MemberMatches(const std::string& key, const Json& member, size_t index) {
    if (key.size() < 2 || key[1] != ':') return false;
    const std::string_view rest = std::string_view(key).substr(2);
    switch (key[0]) {
      case 'k': {
        auto fields = json::Parse(rest);
        if (!fields || !fields->is_object() || !member.is_object()) return false;
        for (auto f = fields->begin(); f != fields->end(); ++f) {
          auto m = member.find(f.key());
          if (m == member.end() || *m != f.value()) return false;
        }
        return true;
      }
      case 'v': {
        auto value = json::Parse(rest);
        return value && *value == member;
      }
      case 'i':
        return rest == std::to_string(index);
      default:
        return false;
    }
  }
};

const Json* Child(const Json* applied, const std::string& key) {
  if (applied == nullptr || !applied->is_object()) return nullptr;
  auto it = applied->find(key);
  return it == applied->end() ? nullptr : &*it;
}

const Json* Element(const Json* applied, size_t i) {
  if (applied == nullptr || !applied->is_array() || i >= applied->size()) return nullptr;
  return &(*applied)[i];
}

// Whether `result` (the live object with the patch applied) differs from
// `live` by more than fields the server filled in (see the header).
bool Differs(const Json& result, const Json& live, const Json* applied, const OtherOwners& owners) {
  if (result.is_object() && live.is_object()) {
    for (auto it = result.begin(); it != result.end(); ++it) {
      auto l = live.find(it.key());
      if (l == live.end()) return true;
      if (Differs(it.value(), *l, Child(applied, it.key()), owners.Field(it.key()))) return true;
    }
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (result.contains(it.key())) continue;
      if (Child(applied, it.key()) != nullptr || owners.OwnField(it.key())) return true;
    }
    return false;
  }
  if (result.is_array() && live.is_array()) {
    if (result.size() != live.size()) return true;
    for (size_t i = 0; i < result.size(); ++i) {
      if (Differs(result[i], live[i], Element(applied, i), owners.Member(live[i], i))) return true;
    }
    return false;
  }
  return result != live;
}

}  // namespace

bool PatchChangesStoredObject(const Json& live, const Json& patch, const Json& last_applied,
                              std::string_view own_manager) {
  if (!patch.is_object() || patch.empty()) return patch != Json::object();
  if (!live.is_object()) return true;
  const Json* meta = Child(&live, "metadata");
  const Json* managed = Child(meta, "managedFields");
  if (managed == nullptr || !managed->is_array() || managed->empty()) return true;

  OtherOwners owners;
  for (const Json& entry : *managed) {
    if (!entry.is_object()) return true;
    if (entry.value("manager", std::string()) == own_manager) continue;
    const Json* fields = Child(&entry, "fieldsV1");
    if (fields == nullptr || !fields->is_object()) return true;
    owners.nodes.push_back(fields);
  }
  auto result = json::MergePatch(live, patch);
  if (!result) return true;
  return Differs(*result, live, last_applied.is_null() ? nullptr : &last_applied, owners);
}

std::string FieldManagerOfUserAgent(std::string_view user_agent) {
  const std::string_view prefix = user_agent.substr(0, user_agent.find('/'));
  std::string out;
  for (char c : prefix) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (out.size() == 128) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace client
