/*
 * Reads the list of fields an object leaves to other writers and copies their live values over the
 * configured ones. IgnoredFields splits the annotation and passes each entry through
 * CheckIgnoredField, which refuses malformed pointers and fields the program owns. KeepLiveFields
 * then has a Keeper walk each pointer through the live, new and last-applied objects in step,
 * changing the last two in place. The check has to come first, because Tokens relies on
 * well-formed escapes.
 */
#include "client/ignore_fields.h"

#include <optional>

#include "base/quote.h"

namespace client {
namespace {

using Json = nlohmann::json;

// The reference tokens of a valid pointer, unescaped.
std::vector<std::string> Tokens(std::string_view pointer) {
  // The loop starts behind the leading slash and runs one step past the end to push the last
  // token: "/spec/replicas" gives "spec" and "replicas", and "/a~1b" gives the single token "a/b".
  std::vector<std::string> tokens;
  std::string token;
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (pointer[i] == '~') {
      token += pointer[++i] == '0' ? '~' : '/';
    } else {
      token += pointer[i];
    }
  }
  return tokens;
}

// Inverse of the unescaping in Tokens, so reported paths are valid pointers again: "a/b~c" becomes
// "a~1b~0c".
std::string Escape(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsPointer(std::string_view entry) {
  if (!entry.starts_with('/')) return false;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '~') continue;
    if (i + 1 == entry.size() || (entry[i + 1] != '0' && entry[i + 1] != '1')) return false;
  }
  return true;
}

// A list index as RFC 6901 writes it: digits, no leading zero.
std::optional<size_t> ListIndex(std::string_view token) {
  // Nine digits keep n at 999999999 or below, so the sum cannot overflow even a 32-bit size_t. "0"
  // is accepted, "01" and "-" are not.
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return {};
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return {};
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

Json* Element(Json* list, size_t k) {
  return list != nullptr && list->is_array() && k < list->size() ? &(*list)[k] : nullptr;
}

// The member `key` of `parent`; with `create`, an empty object is made for
// it when `parent` is an object that lacks it.
Json* Member(Json* parent, const std::string& key, bool create) {
  if (parent == nullptr || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  if (it != parent->end()) return &*it;
  if (!create) return nullptr;
  return &((*parent)[key] = Json::object());
}

// Follows one pointer through three JSON trees at once and writes the live value at its end. It
// holds references to the tokens and to the result list, so both must outlive it; KeepLiveFields
// makes one for each pointer.
class Keeper {
 public:
  Keeper(const std::vector<std::string>& tokens, std::vector<std::string>& kept)
      : tokens_(tokens), kept_(kept) {}

  // `live`, `modified` and `original` are the containers that token `i`
  // indexes; `live` is null below a field the live object lacks.
  void Walk(size_t i, const Json* live, Json* modified, Json* original, const std::string& at) {
    if (modified == nullptr && original == nullptr) return;
    const std::string& token = tokens_[i];
    const bool leaf = i + 1 == tokens_.size();
    const bool list =
        live != nullptr ? live->is_array() : modified != nullptr && modified->is_array();
    if (list) {
      // Elements only the configuration has are sent as configured.
      if (live == nullptr) return;
      // The live list sets the range: with two live elements "*" gives 0 and 1, while index 2
      // selects nothing. A configured list that is shorter yields null from Element and is not
      // extended.
      std::vector<size_t> indices;
      if (token == "*") {
        for (size_t k = 0; k < live->size(); ++k) indices.push_back(k);
      } else if (auto k = ListIndex(token); k && *k < live->size()) {
        indices.push_back(*k);
      }
      for (size_t k : indices) {
        const std::string path = at + "/" + std::to_string(k);
        Json* m = Element(modified, k);
        Json* o = Element(original, k);
        if (leaf) {
          SetElement((*live)[k], m, o, path);
        } else {
          Walk(i + 1, &(*live)[k], m, o, path);
        }
      }
      return;
    }
    if (live != nullptr && !live->is_object()) return;
    // In an object "*" is an ordinary key, since only lists expand it. A missing live member
    // leaves l null, and the walk goes on so that the field can be taken out of the configuration.
    const Json* l = nullptr;
    if (live != nullptr) {
      if (auto it = live->find(token); it != live->end()) l = &*it;
    }
    const std::string path = at + "/" + Escape(token);
    if (leaf) {
      SetMember(l, modified, original, token, path);
      return;
    }
    // A parent the configuration lacks is made, so that leaving it out
    // cannot remove the live field with it.
    const bool create = l != nullptr && l->is_object();
    // If live has spec.a.b = 1 and the configured spec lacks a, modified first gets an empty a and
    // then b = 1 inside it. The last-applied side gets no new parents; a parent missing there
    // stays missing.
    Walk(i + 1, l, Member(modified, token, create), Member(original, token, false), path);
  }

 private:
  void SetElement(const Json& live, Json* modified, Json* original, const std::string& path) {
    if (modified != nullptr) {
      // The comparison must precede the assignment, which would hide the difference.
      if (*modified != live) kept_.push_back(path);
      *modified = live;
    }
    if (original != nullptr) *original = live;
  }

  // With live replicas 5 and configured 3, both documents get 5 and the path is recorded. Without
  // a live value the member is erased from both, since leaving it in original alone would make the
  // patch delete it. A pointer listed twice is recorded once, because the second pass finds
  // modified already settled.
  void SetMember(const Json* live, Json* modified, Json* original, const std::string& key,
                 const std::string& path) {
    if (modified != nullptr && modified->is_object()) {
      auto it = modified->find(key);
      if (live != nullptr) {
        if (it == modified->end() || *it != *live) kept_.push_back(path);
        (*modified)[key] = *live;
      } else if (it != modified->end()) {
        kept_.push_back(path);
        modified->erase(it);
      }
    }
    if (original != nullptr && original->is_object()) {
      if (live != nullptr) {
        (*original)[key] = *live;
      } else {
        original->erase(key);
      }
    }
  }

  const std::vector<std::string>& tokens_;
  std::vector<std::string>& kept_;
};

// Label keys the program writes on every deployed object (the extension's
// name and version, and the managed mark copied from the extension); the
// operations layer names them too (operations/keys.h).
bool IsProgramLabel(std::string_view key) {
  return key == "corva-extension-name" || key == "corva-extension-version" ||
         key == std::string(base::kSystemDomain) + "/managed";
}

// Annotation keys the program writes or reads: every key of the system
// domain, and the last-applied record the three-way apply keeps.
bool IsProgramAnnotation(std::string_view key) {
  // The slash belongs to the prefix, so a longer domain that merely begins with the same text does
  // not match. The ignore-fields annotation itself falls under this rule.
  return key.starts_with(std::string(base::kSystemDomain) + "/") ||
         key == "kubectl.kubernetes.io/last-applied-configuration";
}

}  // namespace

base::Result<void> CheckIgnoredField(std::string_view pointer) {
  if (!IsPointer(pointer)) {
    return base::Fail("annotation " + IgnoreFieldsAnnotation() + ": " + base::GoQuote(pointer) +
                      " is not a JSON pointer to a field");
  }
  // The checks compare unescaped tokens, so a key containing a slash, written with "~1", is still
  // recognised as the program's own.
  const std::vector<std::string> tokens = Tokens(pointer);
  const auto refuse = [&](std::string_view why) -> base::Result<void> {
    return base::Fail("annotation " + IgnoreFieldsAnnotation() + ": " + base::GoQuote(pointer) +
                      " names " + std::string(why) + ", which the program keeps as configured");
  };
  if (tokens.empty()) return base::Ok();
  const std::string& top = tokens[0];
  if (top == "apiVersion" || top == "kind") return refuse("the object's type");
  if (top != "metadata") return base::Ok();
  if (tokens.size() < 3 || (tokens[1] != "labels" && tokens[1] != "annotations")) {
    return refuse(
        "object metadata other than one label or annotation (its name, namespace, owner "
        "references, ...)");
  }
  // An unescaped slash in a key also ends up here: "/metadata/labels/team/tier" has four tokens,
  // whereas the label team/tier is written "team~1tier".
  if (tokens.size() > 3) return refuse("a part of a label or annotation value");
  if (tokens[1] == "labels" ? IsProgramLabel(tokens[2]) : IsProgramAnnotation(tokens[2])) {
    return refuse("a label or annotation of the program's own");
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> IgnoredFields(const kube::Unstructured& obj) {
  const std::string key = IgnoreFieldsAnnotation();
  const auto annotations = obj.GetAnnotations();
  const auto found = annotations.find(key);
  std::vector<std::string> pointers;
  if (found == annotations.end()) return pointers;
  const std::string& text = found->second;
  size_t start = 0;
  // An end at text.size() moves start one past it, which stops the loop. Blank entries, as between
  // a comma and a following line break, are skipped.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + start, end - start);
    while (!entry.empty() &&
           (entry.front() == ' ' || entry.front() == '\t' || entry.front() == '\r')) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() &&
           (entry.back() == ' ' || entry.back() == '\t' || entry.back() == '\r')) {
      entry.remove_suffix(1);
    }
    if (!entry.empty()) {
      // One refused entry fails the whole list, so no partial set of pointers is returned.
      if (auto allowed = CheckIgnoredField(entry); !allowed) return base::Fail(allowed.error());
      pointers.emplace_back(entry);
    }
    start = end + 1;
  }
  return pointers;
}

std::vector<std::string> KeepLiveFields(const std::vector<std::string>& pointers, const Json& live,
                                        Json& modified, Json& original) {
  std::vector<std::string> kept;
  for (const std::string& pointer : pointers) {
    const std::vector<std::string> tokens = Tokens(pointer);
    if (tokens.empty()) continue;
    // A JSON null original is passed as a null pointer and so stays null.
    Keeper(tokens, kept)
        .Walk(0, &live, &modified, original.is_null() ? nullptr : &original, std::string());
  }
  return kept;
}

}  // namespace client
