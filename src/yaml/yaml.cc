#include "yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/quote.h"
#include "yaml/fast.h"
#include "yaml/resolve.h"

namespace yaml {
namespace {

using Json = nlohmann::json;
using internal::kElementCost;
using internal::kMemberCost;
using internal::Meter;
using internal::TextCost;
using internal::ValueCost;

constexpr int kMaxDepth = 10000;

// Alias expansion limits, as the Go reader applies them: up to 99% of the
// decoded nodes may come from aliases in small documents, only 10% in very
// large ones.
constexpr double kAliasRangeLow = 400000;
constexpr double kAliasRangeHigh = 4000000;

double AllowedAliasRatio(uint64_t decode_count) {
  if (decode_count <= kAliasRangeLow) return 0.99;
  if (decode_count >= kAliasRangeHigh) return 0.10;
  return 0.99 - 0.89 * ((decode_count - kAliasRangeLow) / (kAliasRangeHigh - kAliasRangeLow));
}

base::Error YamlError(std::string message) { return base::Error("yaml: " + message); }

// The reader's error for a libyaml failure: "yaml: line N: <problem>", with
// the line rules of the Go port (scanner marks are one line behind).
std::string LinePrefix(size_t problem_line, size_t context_line, bool scanner) {
  size_t line = 0;
  if (problem_line != 0) {
    line = problem_line;
    if (scanner) ++line;
  } else if (context_line != 0) {
    line = context_line;
  }
  return line != 0 ? "line " + std::to_string(line) + ": " : "";
}

base::Error ParserError(const yaml_parser_t& p) {
  std::string where =
      LinePrefix(p.problem_mark.line, p.context_mark.line, p.error == YAML_SCANNER_ERROR);
  std::string problem = p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
  if (p.error == YAML_MEMORY_ERROR) problem = "out of memory";
  return YamlError(where + problem);
}

constexpr std::string_view kUnknownEscape = "found unknown escape character";

// The input as libyaml reads it, to look at the source of double-quoted
// scalars. Their escapes are where libyaml and the Go reader differ: libyaml
// also takes "\/" (from YAML 1.2), which the Go reader refuses, and refuses
// "\'", which the Go reader takes as "'". The second is rewritten before
// parsing (see WithGoEscapes); the first is checked here.
class SourceText {
 public:
  explicit SourceText(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) bom_ = 3;
    has_slash_escape_ = text_.find("\\/") != std::string_view::npos;
  }

  // The byte offset of the character a libyaml mark points at (its marks
  // count characters).
  size_t Offset(size_t char_index) const {
    if (!mapped_) Map();
    if (offsets_.empty()) return bom_ + char_index;
    return char_index < offsets_.size() ? offsets_[char_index] : text_.size();
  }

  // The Go reader's error for a "\/" in the double-quoted scalar that
  // starts at `start`, if it holds one.
  std::optional<base::Error> RefusedEscape(const yaml_mark_t& start) const {
    if (!has_slash_escape_) return std::nullopt;
    size_t i = Offset(start.index);
    if (i >= text_.size() || text_[i] != '"') return std::nullopt;
    for (++i; i < text_.size() && text_[i] != '"'; ++i) {
      if (text_[i] != '\\' || i + 1 >= text_.size()) continue;
      if (text_[i + 1] == '/') {
        return YamlError(LinePrefix(LineOf(i), start.line, true) + std::string(kUnknownEscape));
      }
      ++i;  // the escaped character
    }
    return std::nullopt;
  }

 private:
  // The 0-based line of byte `pos`, as libyaml counts lines.
  size_t LineOf(size_t pos) const {
    size_t line = 0;
    for (size_t i = 0; i < pos; ++i) {
      if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= pos || text_[i + 1] != '\n'))) {
        ++line;
      }
    }
    return line;
  }

  // Builds the character-to-byte table, needed only for non-ASCII text.
  void Map() const {
    mapped_ = true;
    bool ascii = true;
    for (unsigned char c : text_.substr(bom_)) ascii = ascii && c < 0x80;
    if (ascii) return;
    for (size_t i = bom_; i < text_.size();) {
      offsets_.push_back(i);
      i += static_cast<size_t>(std::max(1, base::DecodeRune(text_.substr(i)).size));
    }
    offsets_.push_back(text_.size());
  }

  std::string_view text_;
  size_t bom_ = 0;
  bool has_slash_escape_ = false;
  mutable bool mapped_ = false;
  mutable std::vector<size_t> offsets_;  // empty: ASCII, offset = bom + index
};

// Bytes that are not UTF-8 become U+FFFD, as Go's JSON encoder writes them.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == 0xFFFD && r.size == 1) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

class Event {
 public:
  Event() = default;
  ~Event() { Clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Clear() {
    if (valid_) yaml_event_delete(&event_);
    valid_ = false;
  }
  yaml_event_t* Reset() {
    Clear();
    return &event_;
  }
  void MarkValid() { valid_ = true; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool valid_ = false;
};

std::string_view Text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

enum class NodeKind { kScalar, kMapping, kSequence };

// A decoded node on its way to its parent.
struct Node {
  Json value;
  NodeKind kind = NodeKind::kScalar;
  bool via_alias = false;
  std::optional<Scalar> scalar;  // the resolved scalar, for mapping keys
  // Why the scalar cannot be a JSON member (an infinity, NaN); it can
  // still be a mapping key.
  std::optional<base::Error> value_error;
};

struct Anchor {
  bool open = true;  // still being decoded: an alias to it contains itself
  uint64_t serial = 0;
  Node node;
  uint64_t count = 0;  // decoded nodes, as the Go reader counts them
  uint64_t bytes = 0;  // rough size, to bound alias expansion
  uint64_t cost = 0;   // memory of the node's value (yaml/cost.h)
};

struct Frame {
  NodeKind kind = NodeKind::kMapping;
  Json value;
  enum class KeyState { kNeedKey, kHaveKey, kMerge } key_state = KeyState::kNeedKey;
  Scalar key;
  std::string anchor;
  uint64_t anchor_serial = 0;
  uint64_t count_start = 0;
  uint64_t bytes_start = 0;
  uint64_t cost_start = 0;
};

// Builds the JSON value of one document from the parser's events. Errors
// that the Go reader finds while decoding (after it has read the whole
// document) are kept until the document has been read, so that a syntax
// error later in the document wins as it does there.
class DocumentBuilder {
 public:
  DocumentBuilder(yaml_parser_t* parser, const SourceText& source, size_t input_size, Meter* meter)
      : parser_(parser),
        source_(source),
        meter_(meter),
        alias_bytes_limit_(16 * static_cast<uint64_t>(input_size) + (1u << 20)) {}

  // Called after the DOCUMENT-START event; consumes up to DOCUMENT-END.
  base::Result<Json> Build() {
    decode_count_ = 1;  // the document node
    Event event;
    while (true) {
      if (!yaml_parser_parse(parser_, event.Reset())) return base::Fail(ParserError(*parser_));
      event.MarkValid();
      switch (event->type) {
        case YAML_DOCUMENT_END_EVENT:
          if (decode_error_) return base::Fail(*decode_error_);
          if (convert_error_) return base::Fail(*convert_error_);
          return std::move(result_);
        case YAML_SCALAR_EVENT:
          // The Go reader stops at such an escape while scanning, before
          // any decoding error of the document.
          if (event->data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
            if (auto refused = source_.RefusedEscape(event->start_mark)) {
              return base::Fail(*refused);
            }
          }
          OnScalar(*event);
          break;
        case YAML_ALIAS_EVENT:
          if (auto r = OnAlias(*event); !r) return base::Fail(r.error());
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          if (frames_.size() >= kMaxDepth) {
            return base::Fail(YamlError("line " + std::to_string(event->start_mark.line + 1) +
                                        ": exceeded max depth of " + std::to_string(kMaxDepth)));
          }
          OnStart(*event);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          OnEnd();
          break;
        default:
          return base::Fail(YamlError("unexpected event in document"));
      }
      // Unlike the reader's own errors, this one cannot wait for the end
      // of the document: it ends what would take the memory.
      if (meter_ != nullptr && meter_->over()) return base::Fail(meter_->Exceeded());
    }
  }

 private:
  bool Failed() const { return decode_error_.has_value(); }
  // Counts memory that the value being built takes (or an anchor's copy).
  void Charge(uint64_t bytes) {
    cost_ += bytes;
    if (meter_ != nullptr) meter_->Charge(bytes);
  }
  void SetConvertError(const base::Error& err) {
    if (!convert_error_) convert_error_ = err;
  }
  void FailDecode(std::string message) {
    if (!decode_error_) decode_error_ = YamlError(std::move(message));
  }

  bool ExpectingMergeKey(const yaml_event_t& e) const {
    if (frames_.empty()) return false;
    const Frame& top = frames_.back();
    if (top.kind != NodeKind::kMapping || top.key_state != Frame::KeyState::kNeedKey) return false;
    std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value),
                           e.data.scalar.length);
    std::string_view tag = Text(e.data.scalar.tag);
    return value == "<<" &&
           (e.data.scalar.plain_implicit || tag == std::string(kTagPrefix) + "merge");
  }

  void DefineAnchor(const yaml_char_t* name, Anchor anchor) {
    if (name == nullptr) return;
    anchor.serial = ++anchor_serial_;
    anchors_[std::string(Text(name))] = std::move(anchor);
  }

  void OnScalar(const yaml_event_t& e) {
    if (ExpectingMergeKey(e)) {
      frames_.back().key_state = Frame::KeyState::kMerge;
      return;
    }
    ++decode_count_;
    std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value),
                           e.data.scalar.length);
    if (Failed()) {
      Anchor anchor;
      anchor.open = false;
      DefineAnchor(e.data.scalar.anchor, std::move(anchor));
      return;
    }
    std::string_view tag = Text(e.data.scalar.tag);
    Scalar scalar;
    if (tag.empty() && !e.data.scalar.plain_implicit) {
      scalar.kind = Scalar::Kind::kString;
      scalar.s = std::string(value);
    } else if (tag == std::string(kTagPrefix) + "binary") {
      scalar.kind = Scalar::Kind::kString;
      auto decoded = base::DecodeBase64(value);
      if (!decoded) {
        FailDecode("!!binary value contains invalid base64 data");
        return;
      }
      scalar.s = ValidUtf8(*decoded);
    } else {
      auto r = ResolveScalar(tag, value);
      if (!r) {
        FailDecode(r.error().Message());
        return;
      }
      scalar = std::move(*r);
    }
    Node node;
    auto json = ScalarToJson(scalar);
    if (!json) {
      node.value_error = json.error();
    } else {
      node.value = std::move(*json);
    }
    bytes_ += value.size() + 16;
    node.scalar = std::move(scalar);
    if (e.data.scalar.anchor != nullptr) {
      Anchor anchor;
      anchor.open = false;
      anchor.node = node;
      anchor.count = 1;
      anchor.bytes = value.size() + 16;
      anchor.cost = ValueCost(node.value);
      Charge(anchor.cost);
      DefineAnchor(e.data.scalar.anchor, std::move(anchor));
    }
    Deliver(std::move(node));
  }

  base::Result<void> OnAlias(const yaml_event_t& e) {
    std::string name(Text(e.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end())
      return base::Fail(YamlError("unknown anchor '" + name + "' referenced"));
    if (Failed()) return {};
    const Anchor& anchor = it->second;
    if (anchor.open) {
      FailDecode("anchor '" + name + "' value contains itself");
      return {};
    }
    decode_count_ += 1 + anchor.count;
    alias_count_ += anchor.count;
    alias_bytes_ += anchor.bytes;
    if ((alias_count_ > 100 && decode_count_ > 1000 &&
         static_cast<double>(alias_count_) / decode_count_ > AllowedAliasRatio(decode_count_)) ||
        alias_bytes_ > alias_bytes_limit_) {
      FailDecode("document contains excessive aliasing");
      return {};
    }
    bytes_ += anchor.bytes;
    Charge(anchor.cost);
    Node node = anchor.node;
    node.via_alias = true;
    Deliver(std::move(node));
    return {};
  }

  void OnStart(const yaml_event_t& e) {
    bool mapping = e.type == YAML_MAPPING_START_EVENT;
    const yaml_char_t* anchor =
        mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
    Frame frame;
    frame.kind = mapping ? NodeKind::kMapping : NodeKind::kSequence;
    if (!Failed()) {
      frame.value = mapping ? Json::object() : Json::array();
      Charge(ValueCost(frame.value));
    }
    frame.count_start = decode_count_;
    frame.bytes_start = bytes_;
    frame.cost_start = cost_;
    ++decode_count_;
    if (anchor != nullptr) {
      frame.anchor = std::string(Text(anchor));
      DefineAnchor(anchor, Anchor{});
      frame.anchor_serial = anchor_serial_;
    }
    frames_.push_back(std::move(frame));
  }

  void OnEnd() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Node node;
    node.value = std::move(frame.value);
    node.kind = frame.kind;
    if (!frame.anchor.empty()) {
      auto it = anchors_.find(frame.anchor);
      // A later anchor of the same name, defined inside this node, stays.
      if (it != anchors_.end() && it->second.serial == frame.anchor_serial) {
        it->second.open = false;
        if (!Failed()) {
          it->second.node = node;
          it->second.count = decode_count_ - frame.count_start;
          it->second.bytes = bytes_ - frame.bytes_start + 16;
          // The value and everything counted while it was built, copied.
          it->second.cost = cost_ - frame.cost_start + ValueCost(node.value);
          Charge(it->second.cost);
        }
      }
    }
    Deliver(std::move(node));
  }

  void Deliver(Node node) {
    if (Failed()) return;
    // A collection was counted as it was built, an alias as it was copied.
    const uint64_t own =
        node.kind == NodeKind::kScalar && !node.via_alias ? ValueCost(node.value) : 0;
    if (frames_.empty()) {
      if (node.value_error) SetConvertError(*node.value_error);
      Charge(own);
      result_ = std::move(node.value);
      return;
    }
    Frame& top = frames_.back();
    if (top.kind == NodeKind::kSequence) {
      if (node.value_error) SetConvertError(*node.value_error);
      Charge(kElementCost + own);
      top.value.push_back(std::move(node.value));
      return;
    }
    switch (top.key_state) {
      case Frame::KeyState::kNeedKey:
        if (node.kind != NodeKind::kScalar) {
          FailDecode("invalid map key: " + GoSyntax(node.value));
          return;
        }
        top.key_state = Frame::KeyState::kHaveKey;
        top.key = std::move(*node.scalar);
        return;
      case Frame::KeyState::kHaveKey: {
        top.key_state = Frame::KeyState::kNeedKey;
        if (node.value_error) SetConvertError(*node.value_error);
        auto key = ScalarToKey(top.key);
        if (!key) {
          SetConvertError(key.error());
          return;
        }
        Charge(kMemberCost + TextCost(key->size()) + own);
        top.value[*key] = std::move(node.value);
        return;
      }
      case Frame::KeyState::kMerge:
        top.key_state = Frame::KeyState::kNeedKey;
        Merge(top, std::move(node));
        return;
    }
  }

  // A merge key: the keys of a mapping (or of a list of mappings, earlier
  // ones first) are set into the mapping being built, in document order
  // like any other entry.
  void Merge(Frame& top, Node node) {
    auto merge_one = [&](Json& from) {
      for (auto& [k, v] : from.items()) {
        Charge(kMemberCost + TextCost(k.size()));
        top.value[k] = std::move(v);
      }
    };
    if (node.kind == NodeKind::kMapping) {
      merge_one(node.value);
      return;
    }
    if (node.kind == NodeKind::kSequence && !node.via_alias) {
      --decode_count_;  // the list itself is not decoded, only its items
      for (const Json& item : node.value) {
        if (!item.is_object()) {
          FailDecode("map merge requires map or sequence of maps as the value");
          return;
        }
      }
      for (auto it = node.value.rbegin(); it != node.value.rend(); ++it) merge_one(*it);
      return;
    }
    FailDecode("map merge requires map or sequence of maps as the value");
  }

  yaml_parser_t* parser_;
  const SourceText& source_;
  Meter* meter_;
  uint64_t cost_ = 0;  // counted for this document so far
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchor> anchors_;
  uint64_t anchor_serial_ = 0;
  Json result_;
  uint64_t decode_count_ = 0;
  uint64_t alias_count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t alias_bytes_ = 0;
  uint64_t alias_bytes_limit_;
  std::optional<base::Error> decode_error_;
  std::optional<base::Error> convert_error_;
};

class Reader {
 public:
  Reader(std::string_view text, Meter* meter)
      : size_(text.size()), source_(text.empty() ? std::string_view("\n") : text), meter_(meter) {
    yaml_parser_initialize(&parser_);
    // An empty input reads as one empty line, as in the Go reader.
    if (text.empty()) text = "\n";
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next document, or nullopt at the end of the stream.
  base::Result<std::optional<Json>> Next() {
    Event event;
    while (true) {
      if (!yaml_parser_parse(&parser_, event.Reset())) return base::Fail(ParserError(parser_));
      event.MarkValid();
      switch (event->type) {
        case YAML_STREAM_START_EVENT:
          continue;
        case YAML_STREAM_END_EVENT:
          return std::optional<Json>();
        case YAML_DOCUMENT_START_EVENT: {
          event.Clear();
          auto doc = DocumentBuilder(&parser_, source_, size_, meter_).Build();
          if (!doc) return base::Fail(doc.error());
          return std::optional<Json>(std::move(*doc));
        }
        default:
          return base::Fail(YamlError("unexpected event outside a document"));
      }
    }
  }

  // After a failed Next: the byte offset of an escape that libyaml did not
  // know, if that was the failure.
  std::optional<size_t> UnknownEscapeAt() const {
    if (parser_.error != YAML_SCANNER_ERROR || parser_.problem == nullptr ||
        std::string_view(parser_.problem) != kUnknownEscape) {
      return std::nullopt;
    }
    return source_.Offset(parser_.problem_mark.index);
  }

 private:
  yaml_parser_t parser_;
  size_t size_;
  SourceText source_;
  Meter* meter_;
};

// Reads `text` with `read` (which gets a Reader), first as it is; where
// libyaml stops at the escape "\'" in a double-quoted scalar, which the Go
// reader takes as "'", that scalar's "\'" escapes are rewritten as "\x27"
// (the same character, one libyaml knows) and the text read again. Lines
// stay where they were, so later messages name the same lines. The re-reads
// are bounded in total by a multiple of the input, so that a text made of
// such scalars cannot make this quadratic; past it, libyaml's error stands.
// Each read starts the meter again.
template <typename Read>
auto WithGoEscapes(std::string_view text, Meter* meter, Read read)
    -> decltype(read(std::declval<Reader&>())) {
  std::string rewritten;
  std::string_view current = text;
  uint64_t budget = 64 * static_cast<uint64_t>(text.size()) + (16u << 20);
  while (true) {
    if (meter != nullptr) meter->Reset();
    Reader reader(current, meter);
    auto result = read(reader);
    if (result) return result;
    const std::optional<size_t> at = reader.UnknownEscapeAt();
    if (!at || *at + 1 >= current.size() || current[*at] != '\\' || current[*at + 1] != '\'' ||
        budget < *at) {
      return result;
    }
    budget -= *at;
    std::string next(current.substr(0, *at));
    size_t i = *at;
    for (; i < current.size() && current[i] != '"'; ++i) {
      if (current[i] != '\\' || i + 1 >= current.size()) {
        next.push_back(current[i]);
        continue;
      }
      if (current[i + 1] == '\'') {
        next.append("\\x27");
      } else {
        next.append(current.substr(i, 2));
      }
      ++i;
    }
    next.append(current.substr(i));
    rewritten = std::move(next);
    current = rewritten;
  }
}

// Every document of the stream, in order.
base::Result<std::vector<Json>> LibyamlToJsonAll(std::string_view text, Meter* meter) {
  return WithGoEscapes(text, meter, [](Reader& reader) -> base::Result<std::vector<Json>> {
    std::vector<Json> docs;
    while (true) {
      auto doc = reader.Next();
      if (!doc) return base::Fail(doc.error());
      if (!*doc) return docs;
      docs.push_back(std::move(**doc));
    }
  });
}

}  // namespace

base::Result<nlohmann::json> ToJson(std::string_view text) {
  if (auto quick = FastToJson(text)) return std::move(*quick);
  return LibyamlToJson(text);
}

base::Result<nlohmann::json> ToJson(std::string_view text, DecodeBudget& budget) {
  // The quick reader gives up past the budget too; the full one then says
  // so, or where the text is wrong if that comes first.
  Meter meter(&budget);
  if (auto quick = FastToJson(text, &meter)) {
    meter.Commit();
    return std::move(*quick);
  }
  auto doc = LibyamlToJson(text, &meter);
  if (doc) meter.Commit();
  return doc;
}

base::Result<nlohmann::json> LibyamlToJson(std::string_view text, Meter* meter) {
  return WithGoEscapes(text, meter, [](Reader& reader) -> base::Result<nlohmann::json> {
    auto doc = reader.Next();
    if (!doc) return base::Fail(doc.error());
    if (!*doc) return nullptr;
    return std::move(**doc);
  });
}

base::Result<std::vector<nlohmann::json>> ToJsonAll(std::string_view text) {
  return LibyamlToJsonAll(text, nullptr);
}

base::Result<std::vector<nlohmann::json>> ToJsonAll(std::string_view text, DecodeBudget& budget) {
  Meter meter(&budget);
  auto docs = LibyamlToJsonAll(text, &meter);
  if (docs) meter.Commit();
  return docs;
}

}  // namespace yaml
