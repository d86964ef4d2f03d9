// The parse trees of a template set, shaped like Go's text/template/parse
// nodes so that execution and its error texts can follow Go's engine step by
// step.
#ifndef QUILLON_GOTMPL_AST_H_
#define QUILLON_GOTMPL_AST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gotmpl/template.h"

namespace gotmpl::internal {

enum class NodeType : uint8_t {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
  kElse,  // parse-time only
  kEnd,   // parse-time only
};

enum class Builtin : uint8_t {
  kNone,
  kAnd,
  kCall,
  kHtml,
  kIndex,
  kSlice,
  kJs,
  kLen,
  kNot,
  kOr,
  kPrint,
  kPrintf,
  kPrintln,
  kUrlquery,
  kEq,
  kGe,
  kGt,
  kLe,
  kLt,
  kNe,
};

struct Tree;

// One node; which members are used depends on `type`. Nodes live in the
// arena of their template set and point at each other with plain pointers.
// The small members come first, packed: a template may hold many thousands
// of nodes (Limits::max_nodes counts them).
struct Node {
  NodeType type = NodeType::kText;
  Builtin builtin = Builtin::kNone;  // kIdentifier
  bool is_assign = false;            // kPipe
  bool truth = false;                // kBool
  bool overflows_int = false;        // kNumber: see `constant`
  int pos = 0;                       // byte offset in the template text
  int line = 0;                      // for nodes that carry one (pipelines, control nodes)

  // kText: the text; kString: the quoted form; kNumber: the literal;
  // kIdentifier: the name (all views into the template text);
  // kTemplate: the template name (a view into `constant`).
  std::string_view text;
  // kField, kVariable (first is "$..."), kChain: the field names.
  std::vector<std::string_view> ident;
  // kList: items; kCommand: args; kPipe: commands.
  std::vector<Node*> nodes;
  // kPipe: declared variables.
  std::vector<Node*> decl;
  Node* pipe = nullptr;  // kAction, kIf, kRange, kWith, kTemplate
  Node* list = nullptr;  // kIf, kRange, kWith
  Node* else_list = nullptr;
  Node* chain = nullptr;         // kChain: the node the fields apply to
  const Tree* target = nullptr;  // kTemplate: resolved after parsing

  // kNumber: the constant an untyped use of the literal yields, unless it
  // `overflows_int`; kString: the unquoted text; kTemplate: the name.
  Value constant;
};

// Go's Node.String(): the node as template source.
std::string NodeString(const Node* n);
void AppendNodeString(std::string& out, const Node* n);

struct Tree {
  std::string name;
  Node* root = nullptr;
};

// Nodes allocated in large chunks: a manifest has thousands of them, and
// one allocation each would dominate parsing.
class NodeArena {
 public:
  Node* New() {
    if (used_ == kChunk) {
      chunks_.push_back(std::make_unique<Node[]>(kChunk));
      used_ = 0;
    }
    ++size_;
    return &chunks_.back()[used_++];
  }
  size_t size() const { return size_; }
  template <typename F>
  void ForEach(F f) {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      size_t n = c + 1 == chunks_.size() ? used_ : kChunk;
      for (size_t i = 0; i < n; ++i) f(chunks_[c][i]);
    }
  }

 private:
  static constexpr size_t kChunk = 128;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t used_ = kChunk;
  size_t size_ = 0;
};

struct TemplateSet {
  std::string name;  // the root template (also the parse name of all trees)
  std::string text;
  NodeArena arena;
  size_t max_nodes = SIZE_MAX;  // Limits::max_nodes, while parsing
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;

  const Tree* Lookup(std::string_view n) const {
    auto it = trees.find(n);
    return it == trees.end() ? nullptr : it->second.get();
  }
};

// Parses `text` into a set whose root template is `name`, with at most
// `max_nodes` nodes.
base::Result<std::shared_ptr<TemplateSet>> ParseSet(std::string name, std::string_view text,
                                                    size_t max_nodes = SIZE_MAX);

// Whether the set holds no template (or only white space and comments)
// under this name: Go lets a later non-empty definition replace such a one.
bool IsEmptyTree(const Node* n);

}  // namespace gotmpl::internal

#endif  // QUILLON_GOTMPL_AST_H_
