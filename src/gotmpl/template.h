// A text template engine with the semantics of Go's text/template.
//
// Extension manifests are written for Go's engine, so a template that works
// there must produce the same text here: the same actions, built-in
// functions, truth rules, fmt-style printing of values and the same error
// texts ("template: NAME:LINE: ..." for parse errors, "template:
// NAME:LINE:COL: executing "NAME" at <...>: ..." for execution errors).
//
// A template is parsed once and may be executed many times, from several
// threads at once (execution does not change the parsed template).
#ifndef QUILLON_GOTMPL_TEMPLATE_H_
#define QUILLON_GOTMPL_TEMPLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gotmpl {

class Value;

// A function that templates can reach through `call`. An error result stops
// execution with "error calling call: <message>".
using Function = std::function<base::Result<Value>(std::span<const Value> args)>;

// The data model: what a Go program would hand to the engine through
// interface{} values. Copying a Value is cheap (scalars by value, everything
// else shared and immutable).
class Value {
 public:
  enum class Kind {
    kInvalid,  // no value at all (a missing map key): prints "<no value>"
    kNil,      // a nil interface
    kBool,
    kInt,    // Go int
    kUint,   // Go uint
    kFloat,  // Go float64
    kString,
    kList,    // []interface{}
    kMap,     // map[string]interface{}, iterated in key order
    kStruct,  // a named struct type with ordered, exported fields
    kFunc,
    kComplex,  // Go complex128 (only from literals such as 2i)
  };
  struct StructData {
    std::string type_name;  // as Go prints it, e.g. "main.renderData"
    std::vector<std::pair<std::string, Value>> fields;
  };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // kInvalid
  static Value Nil();
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value String(std::string s);
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  static Value Struct(std::string type_name, std::vector<std::pair<std::string, Value>> fields);
  static Value Func(Function fn);
  static Value Complex(double real, double imag);

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }  // kFloat; the real part of kComplex
  double AsImag() const;                 // kComplex only
  // Valid for kString only; other kinds give an empty string.
  const std::string& AsString() const;
  const List& AsList() const;          // kList only
  const Map& AsMap() const;            // kMap only
  const StructData& AsStruct() const;  // kStruct only
  const Function& AsFunc() const;      // kFunc only
  // A struct field or map entry by name, or nullptr.
  const Value* Field(std::string_view name) const;

 private:
  Kind kind_ = Kind::kInvalid;
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
  std::shared_ptr<const void> ref_;
};

// Shorthands for building data records.
Value StructValue(std::string type_name, std::vector<std::pair<std::string, Value>> fields);
Value StringValue(std::string s);
// JSON to Value the way Go's encoding/json fills an interface{}, except that
// integral numbers become int (so that templates compare them with integer
// literals): objects become maps, arrays lists, null nil.
Value FromJson(const nlohmann::json& j);

// Bounds on what parsing and executing one template may use, for templates
// written by someone the caller does not trust: Go's engine bounds only the
// depth of template calls, and a few lines of nested range actions or
// self-calls can make it take any amount of memory or time. Each bound ends
// the parse or the execution in an error that names it. The defaults bound
// nothing but the machine stack of nested calls (about 768 MB), as before.
struct Limits {
  // Parse: nodes in the parse trees (each takes about 200 bytes with its
  // lists). Over it: "template: NAME:LINE: the template exceeds the limit
  // of N nodes".
  size_t max_nodes = SIZE_MAX;
  // Bytes that one execution writes to its output, checked before each
  // write so that the output never grows past it. Over it, like a failing
  // writer in Go (no position): "template output exceeds the limit of N
  // bytes".
  size_t max_output = SIZE_MAX;
  // Bytes of text that the functions make (print, printf, println, html,
  // js, urlquery, slice, call), counted over the whole execution: values
  // held in variables and passed on to template calls never reach the
  // output, so its bound alone does not bound them. The printing functions
  // stop as soon as their text would pass it. Over it: "... error calling
  // printf: the text made by functions exceeds the limit of N bytes".
  size_t max_function_bytes = SIZE_MAX;
  // Memory held by nested template calls and the control structures inside
  // them: the machine stack they use plus their variables. A call that ends
  // the called template's body takes that template's place and holds
  // nothing, so a template that calls itself last runs to Go's depth limit
  // (100,000 calls) whatever this bound. Over it: "... templates nest too
  // deeply: their calls hold more than the limit of N bytes of stack".
  size_t max_stack = SIZE_MAX;
  // Steps of execution, counted so that no step takes long: nodes walked
  // (every range iteration walks its body), commands and field names
  // evaluated, one per 64 bytes of text handed to a function and one per 16
  // variables passed over in a look-up. Bounds the time of loops that write
  // nothing. Over it: "... execution exceeds the limit of N steps".
  uint64_t max_steps = UINT64_MAX;
};

class Template {
 public:
  // Parses `text` as the template named `name` (define and block add
  // associated templates), within limits.max_nodes. Parse errors read
  // "template: NAME:LINE: message".
  static base::Result<Template> Parse(std::string name, std::string_view text,
                                      const Limits& limits = {});

  // Executes the root template against `data`, within `limits`.
  base::Result<std::string> Execute(const Value& data, const Limits& limits = {}) const;
  // The same, appending to `out` (on error `out` holds what was written).
  base::Result<void> ExecuteTo(const Value& data, std::string& out,
                               const Limits& limits = {}) const;

  const std::string& Name() const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace gotmpl

#endif  // QUILLON_GOTMPL_TEMPLATE_H_
