/*
 * Reads one YAML document line by line and builds its JSON value directly, with a stack of open
 * block collections. Each line's indentation first closes the frames it has left; the rest of the
 * line then becomes a list item or a mapping entry of the innermost frame. One-line values go to
 * the scalar and flow helpers, which advance a shared cursor `i` through the line. Whatever falls
 * outside the supported subset makes a helper return false, which travels up unchanged and ends as
 * nullopt, with the partial value dropped.
 */
#include "yaml/fast.h"

#include <string>
#include <utility>
#include <vector>

#include "yaml/resolve.h"

namespace yaml {
namespace {

using Json = nlohmann::json;
using internal::kElementCost;
using internal::kMemberCost;
using internal::Meter;
using internal::TextCost;
using internal::ValueCost;

// Counts `bytes` on the meter, if there is one; false past its budget.
bool Charge(Meter* m, uint64_t bytes) { return m == nullptr || m->Charge(bytes); }
bool ChargeMember(Meter* m, const std::string& key) {
  return Charge(m, kMemberCost + TextCost(key.size()));
}

// Bounds the recursion between FlowNode and FlowCollection. The outermost collection has depth 0,
// so 33 nested brackets are read and a 34th gives up.
constexpr int kMaxFlowDepth = 32;
// Stays below the 1024 characters that YAML allows for a key without "?".
constexpr size_t kMaxKeyLength = 1000;

// Characters that the quick reader leaves to the full one wherever they
// appear in a plain scalar.
bool DoubtfulInPlain(char c) {
  switch (c) {
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case '#':
    case '\'':
    case '"':
      return true;
    default:
      return false;
  }
}

// Whether a plain scalar may start here (indicators start other things).
bool PlainStart(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '-':
      return s.size() > 1 && s[1] != ' ';
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
    case ' ':
      return false;
    default:
      return true;
  }
}

// The empty tag leaves the type to the text itself: `yes` becomes true and `0x10` becomes 16.
// Fails on `.nan` and `.inf`, which JSON cannot hold.
bool PlainValue(std::string_view s, Json& out) {
  auto r = ResolveScalar("", s);
  if (!r) return false;
  auto j = ScalarToJson(*r);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

// A key is resolved like a value and then turned back into text, so `yes` becomes "true" and `010`
// becomes "8". The merge key "<<" would need its value spliced into the mapping, so it is refused
// before it can pass for an ordinary string.
bool PlainKey(std::string_view s, std::string& out) {
  if (s == "<<" || s.size() > kMaxKeyLength) return false;
  auto r = ResolveScalar("", s);
  if (!r || r->kind == Scalar::Kind::kNull || r->kind == Scalar::Kind::kUint) return false;
  auto k = ScalarToKey(*r);
  if (!k) return false;
  out = std::move(*k);
  return true;
}

// A quoted scalar that closes on the same line, without escapes other than
// '' in single quotes. `i` is at the opening quote; on success it is past
// the closing one.
bool Quoted(std::string_view s, size_t& i, std::string& out) {
  char q = s[i];
  out.clear();
  for (size_t j = i + 1; j < s.size(); ++j) {
    char c = s[j];
    if (q == '"' && c == '\\') return false;
    if (c == q) {
      // In 'it''s' the first inner quote is followed by another: one quote is kept and `j` steps
      // over the second.
      if (q == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
        out += '\'';
        ++j;
        continue;
      }
      i = j + 1;
      return true;
    }
    out += c;
  }
  // No closing quote on this line, so the scalar either spans lines or is broken.
  return false;
}

// What may follow a complete value on its line: blanks, then a comment.
bool OnlyTrailer(std::string_view s) {
  if (s.empty()) return true;
  // "#" opens a comment only after a blank, so `"a"#b` is refused.
  if (s[0] != ' ') return false;
  size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos || s[i] == '#';
}

void SkipSpaces(std::string_view s, size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

// A plain scalar inside a flow collection: ends before ",", "]", "}" or
// ": ". Returns the trimmed text, or false when in doubt.
bool FlowPlain(std::string_view s, size_t& i, std::string_view& out) {
  if (!PlainStart(s.substr(i))) return false;
  size_t start = i;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == ',' || c == ']' || c == '}') break;
    if (c == ':') {
      // Stops with `i` on the colon. In a mapping that ends the key; in a list FlowCollection sees
      // the colon and gives up.
      if (i + 1 < s.size() && s[i + 1] == ' ') break;
      return false;
    }
    if (DoubtfulInPlain(c)) return false;
  }
  // The line ended before a delimiter, so the collection is not closed on it.
  if (i >= s.size()) return false;
  out = s.substr(start, i - start);
  while (!out.empty() && out.back() == ' ') out.remove_suffix(1);
  return !out.empty();
}

bool FlowNode(std::string_view s, size_t& i, Json& out, int depth, Meter* m);

// Expects `i` on the opening bracket and leaves it just past the closing one. Each turn of the
// loop starts on the first character of an item or key, because commas and blanks are consumed at
// the bottom.
bool FlowCollection(std::string_view s, size_t& i, Json& out, int depth, Meter* m) {
  if (depth > kMaxFlowDepth) return false;
  bool seq = s[i] == '[';
  char close = seq ? ']' : '}';
  out = seq ? Json::array() : Json::object();
  if (!Charge(m, ValueCost(out))) return false;
  ++i;
  SkipSpaces(s, i);
  if (i < s.size() && s[i] == close) {
    ++i;
    return true;
  }
  while (i < s.size()) {
    if (seq) {
      Json item;
      if (!FlowNode(s, i, item, depth + 1, m)) return false;
      SkipSpaces(s, i);
      // `[a: 1]` holds a one-pair mapping without braces, which is left to the full reader.
      if (i < s.size() && s[i] == ':') return false;
      if (!Charge(m, kElementCost)) return false;
      out.push_back(std::move(item));
    } else {
      std::string key;
      if (s[i] == '"' || s[i] == '\'') {
        if (!Quoted(s, i, key)) return false;
      } else {
        std::string_view text;
        if (!FlowPlain(s, i, text) || !PlainKey(text, key)) return false;
      }
      // The colon must come directly after the key and be followed by a blank, so `{"a":1}` and
      // `{a}` both give up.
      if (i + 1 >= s.size() || s[i] != ':' || s[i + 1] != ' ') return false;
      i += 2;
      SkipSpaces(s, i);
      Json value;
      if (!FlowNode(s, i, value, depth + 1, m) || !ChargeMember(m, key)) return false;
      // The last of several equal keys wins: `{a: 1, a: 2}` keeps 2, though both members were
      // charged.
      out.get_ref<Json::object_t&>().insert_or_assign(std::move(key), std::move(value));
      SkipSpaces(s, i);
    }
    if (i >= s.size()) return false;
    if (s[i] == close) {
      ++i;
      return true;
    }
    if (s[i] != ',') return false;
    ++i;
    SkipSpaces(s, i);
    // Gives up on a trailing comma, as in `[a, ]`, and on an empty slot, as in `[a,,b]`.
    if (i >= s.size() || s[i] == close || s[i] == ',') return false;
  }
  return false;
}

bool FlowNode(std::string_view s, size_t& i, Json& out, int depth, Meter* m) {
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '[' || c == '{') return FlowCollection(s, i, out, depth, m);
  if (c == '"' || c == '\'') {
    std::string text;
    if (!Quoted(s, i, text)) return false;
    out = std::move(text);
    return Charge(m, ValueCost(out));
  }
  std::string_view text;
  return FlowPlain(s, i, text) && PlainValue(text, out) && Charge(m, ValueCost(out));
}

// A value that fills the rest of its line (after "key: " or "- ").
bool BlockValue(std::string_view s, Json& out, Meter* m) {
  // Reading s[0] relies on the callers, which pass on only text that is not empty.
  char c = s[0];
  size_t i = 0;
  if (c == '"' || c == '\'') {
    std::string text;
    if (!Quoted(s, i, text) || !OnlyTrailer(s.substr(i))) return false;
    out = std::move(text);
    return Charge(m, ValueCost(out));
  }
  if (c == '[' || c == '{') return FlowCollection(s, i, out, 0, m) && OnlyTrailer(s.substr(i));
  if (!PlainStart(s)) return false;
  // Without a comment `end` is npos and the whole rest is kept. `a#b` is not cut here, but the "#"
  // fails the character check below.
  size_t end = s.find(" #");
  std::string_view text = s.substr(0, end);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // A colon inside a word is fine (`nginx:1.2`); one before a blank or at the end could start a
  // nested mapping, as in `a: b: c`.
  if (text.empty() || text.back() == ':' || text.find(": ") != std::string_view::npos) return false;
  for (char ch : text) {
    if (DoubtfulInPlain(ch)) return false;
  }
  return PlainValue(text, out) && Charge(m, ValueCost(out));
}

// kNo only says that the text is no key, so it may still be a value; kDoubt makes the whole read
// give up.
enum class KeyLine { kNo, kYes, kDoubt };

// Whether `s` starts with "key:" followed by a blank or the line end; sets
// the key text and the position after the colon.
KeyLine FindKey(std::string_view s, std::string& key, size_t& after) {
  // A flow collection as a key is for the full reader; as a value it fills
  // the line.
  if (s[0] == '[' || s[0] == '{') return KeyLine::kNo;
  if (s[0] == '"' || s[0] == '\'') {
    size_t i = 0;
    if (!Quoted(s, i, key)) return KeyLine::kDoubt;
    if (i < s.size() && s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) {
      after = i + 1;
      return KeyLine::kYes;
    }
    return KeyLine::kNo;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) {
      std::string_view text = s.substr(0, i);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      if (!PlainStart(text)) return KeyLine::kDoubt;
      for (char ch : text) {
        if (DoubtfulInPlain(ch)) return KeyLine::kDoubt;
      }
      if (!PlainKey(text, key)) return KeyLine::kDoubt;
      after = i + 1;
      return KeyLine::kYes;
    }
    // The rest is a comment, and a colon in it must not count: `a # b: c` is the scalar `a`.
    if (c == '#' && i > 0 && s[i - 1] == ' ') return KeyLine::kNo;
  }
  return KeyLine::kNo;
}

// An open block collection. `key` has a meaning only in a mapping with `pending` set. While a
// child frame is open its parent stays pending, which is how Close knows where the child's value
// belongs.
struct Frame {
  bool seq = false;
  int indent = 0;
  bool pending = false;            // a key (or an item) waits for its value
  bool same_indent_value = false;  // a list at the indent of its mapping key
  std::string key;
  Json value;
};

// Good for one Read only: the result is moved out of root_ and the flags are not cleared. The last
// element of frames_ is the innermost collection.
class FastReader {
 public:
  explicit FastReader(Meter* meter) : meter_(meter) {}

  std::optional<Json> Read(std::string_view text) {
    bool started = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      for (char c : line) {
        // Runs before comments are skipped, so a tab, a carriage return or a non-ASCII letter in a
        // comment also ends the quick read.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
          return std::nullopt;
      }
      size_t ind = line.find_first_not_of(' ');
      if (ind == std::string_view::npos) continue;
      std::string_view content = line.substr(ind);
      if (content[0] == '#') continue;
      if (ind == 0 && (content.starts_with("---") || content.starts_with("..."))) {
        // Only a bare `---` before any content is accepted; `--- a`, `...` and a second document
        // give up.
        if (started || content != "---") return std::nullopt;
        started = true;
        continue;
      }
      started = true;
      // A line after a root scalar might continue it, so nothing may follow one.
      if (root_scalar_ || !Line(static_cast<int>(ind), content)) return std::nullopt;
    }
    while (!frames_.empty()) {
      if (!Close()) return std::nullopt;
    }
    // Input with only blank lines, comments or `---` has no value to return.
    if (!have_root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  // Places one line by its indent: less than the top frame's closes frames, an equal one continues
  // the top frame, and a greater one must supply the value it waits for.
  bool Line(int ind, std::string_view content) {
    bool item = content[0] == '-' && (content.size() == 1 || content[1] == ' ');
    while (!frames_.empty()) {
      const Frame& top = frames_.back();
      // For `a:`, `- 1`, `b: 2`, all at indent 0, the list and its mapping share an indent. The
      // line `b: 2` is no item, so it closes the list and goes on to the mapping.
      if (ind < top.indent || (ind == top.indent && top.seq && top.same_indent_value && !item)) {
        if (!Close()) return false;
        continue;
      }
      break;
    }
    std::string key;
    size_t after = 0;
    if (frames_.empty()) {
      if (have_root_) return false;
      if (item) return Open(true, ind, false) && Item(content);
      KeyLine k = FindKey(content, key, after);
      if (k == KeyLine::kDoubt) return false;
      if (k == KeyLine::kYes)
        return Open(false, ind, false) && Entry(std::move(key), content, after);
      root_scalar_ = have_root_ = true;
      return BlockValue(content, root_, meter_);
    }
    Frame& top = frames_.back();
    if (ind == top.indent) {
      if (top.seq) {
        if (!item) return false;
        if (top.pending) {
          if (!Charge(meter_, kElementCost)) return false;
          top.value.push_back(nullptr);
          top.pending = false;
        }
        return Item(content);
      }
      // The list is the value of the key above it; if that key already has one, the line is
      // refused.
      if (item) return top.pending && Open(true, ind, true) && Item(content);
      if (FindKey(content, key, after) != KeyLine::kYes) return false;
      if (top.pending) {
        if (!ChargeMember(meter_, top.key)) return false;
        // Another key follows at the same indent, so the waiting one has no value and gets null.
        top.value.get_ref<Json::object_t&>().insert_or_assign(std::move(top.key), nullptr);
        top.pending = false;
      }
      return Entry(std::move(key), content, after);
    }
    // With nothing waiting, a deeper line continues a scalar or is badly indented. After `a:` and
    // `    b: 1`, a line `  c: 2` ends up here: closing the mapping of `b` has already filled `a`.
    if (!top.pending) return false;
    if (item) return Open(true, ind, false) && Item(content);
    if (FindKey(content, key, after) != KeyLine::kYes) return false;
    return Open(false, ind, false) && Entry(std::move(key), content, after);
  }

  // The push may move all frames, so a Frame reference taken before Open must not be used after
  // it; Item and Entry fetch the top frame anew.
  bool Open(bool seq, int indent, bool same_indent_value) {
    if (frames_.size() > 1000) return false;
    Frame f;
    f.seq = seq;
    f.indent = indent;
    f.same_indent_value = same_indent_value;
    f.value = seq ? Json::array() : Json::object();
    if (!Charge(meter_, ValueCost(f.value))) return false;
    frames_.push_back(std::move(f));
    return true;
  }

  // "- ..." in the list on top.
  bool Item(std::string_view content) {
    Frame& seq = frames_.back();
    size_t i = 1;
    SkipSpaces(content, i);
    std::string_view rest = content.substr(i);
    if (rest.empty() || rest[0] == '#') {
      seq.pending = true;
      return true;
    }
    if (rest[0] == '-' && (rest.size() == 1 || rest[1] == ' ')) return false;
    std::string key;
    size_t after = 0;
    KeyLine k = FindKey(rest, key, after);
    if (k == KeyLine::kDoubt) return false;
    if (k == KeyLine::kYes) {
      seq.pending = true;
      // The mapping's indent is the column of its first key: for `- name: x` at indent 0, `i` is
      // 2, and later lines at indent 2 add to the same mapping.
      return Open(false, seq.indent + static_cast<int>(i), false) &&
             Entry(std::move(key), rest, after);
    }
    Json value;
    if (!BlockValue(rest, value, meter_) || !Charge(meter_, kElementCost)) return false;
    seq.value.push_back(std::move(value));
    return true;
  }

  // "key: ..." in the mapping on top; `after` is past the colon.
  bool Entry(std::string key, std::string_view content, size_t after) {
    Frame& map = frames_.back();
    SkipSpaces(content, after);
    std::string_view rest = content.substr(after);
    // The value is on the lines below, or is null if none of them supplies it.
    if (rest.empty() || rest[0] == '#') {
      map.key = std::move(key);
      map.pending = true;
      return true;
    }
    if (rest[0] == '-' && (rest.size() == 1 || rest[1] == ' ')) return false;
    Json value;
    if (!BlockValue(rest, value, meter_) || !ChargeMember(meter_, key)) return false;
    map.value.get_ref<Json::object_t&>().insert_or_assign(std::move(key), std::move(value));
    return true;
  }

  // Pops the innermost frame and moves its value into the parent, or into root_ for the outermost.
  // A key or item still waiting in the popped frame gets null first.
  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.pending) {
      if (!Charge(meter_, f.seq ? kElementCost : kMemberCost + TextCost(f.key.size()))) {
        return false;
      }
      if (f.seq) {
        f.value.push_back(nullptr);
      } else {
        f.value.get_ref<Json::object_t&>().insert_or_assign(std::move(f.key), nullptr);
      }
    }
    if (frames_.empty()) {
      root_ = std::move(f.value);
      have_root_ = true;
      return true;
    }
    Frame& parent = frames_.back();
    if (!parent.pending) return false;
    if (!Charge(meter_, parent.seq ? kElementCost : kMemberCost + TextCost(parent.key.size()))) {
      return false;
    }
    // Marks the slot as filled, so a later deeper line cannot supply a second value.
    parent.pending = false;
    if (parent.seq) {
      parent.value.push_back(std::move(f.value));
    } else {
      parent.value.get_ref<Json::object_t&>().insert_or_assign(std::move(parent.key),
                                                               std::move(f.value));
    }
    return true;
  }

  Meter* meter_;
  std::vector<Frame> frames_;
  Json root_;
  bool have_root_ = false;
  bool root_scalar_ = false;
};

}  // namespace

// Neither commits nor resets the meter: charges stay on it even when the result is nullopt.
std::optional<nlohmann::json> FastToJson(std::string_view text, Meter* meter) {
  return FastReader(meter).Read(text);
}

}  // namespace yaml
