// Execution of parsed templates, following Go's text/template exec.go step
// by step so that output and error texts match, including which node an
// error is reported at.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "base/quote.h"
#include "gotmpl/ast.h"
#include "gotmpl/format.h"
#include "gotmpl/template.h"

namespace gotmpl {

// Runs a parsed template set against a data value and appends the resulting text to a string.
// ExecuteTo finds the root tree and gives it to a State that lives for one execution; its Walk
// methods follow control nodes and text, its Eval methods turn pipelines into values, and EvalCall
// passes the builtins to free functions such as Eq, IndexFn and HtmlEscape. Builtins report
// failure through base::Result, which EvalCall turns into a thrown ExecError carrying the template
// position; ExecuteTo catches it and returns it as an ordinary error. State also keeps the
// variable stack, the node that errors name, and the counters for steps, output, function text and
// stack that the limits are checked against.
struct Template::Impl {
  std::shared_ptr<const internal::TemplateSet> set;
};

namespace internal {
namespace {

// Go's maxExecDepth: how deep {{template}} calls may nest. Fuzzing builds
// lower it, since sanitizers make each level many times larger.
#ifndef QUILLON_GOTMPL_MAX_EXEC_DEPTH
#define QUILLON_GOTMPL_MAX_EXEC_DEPTH 100000
#endif
constexpr int kMaxExecDepth = QUILLON_GOTMPL_MAX_EXEC_DEPTH;
// Stack a template-call chain may use on the caller's thread before it
// continues on a thread of its own, and the size of such threads' stacks.
// Go lets a goroutine stack grow to 1 GB and then crashes the process; here
// the chain may use at most kMaxSegments segments and then ends in an error.
// Segments stay at 64 MB, the most the address sanitizer handles when an
// error unwinds the stack.
constexpr size_t kCallerStackBudget = 256 * 1024;
// Bytes given to pthread_attr_setstacksize for each continuation thread.
constexpr size_t kSegmentStackSize = 64u * 1024 * 1024;
// Lower than the segment's size on purpose: the stack is measured only in WalkCalled, when a
// template is entered. The remaining 16 MB must hold what one body uses before the next check,
// such as nested ifs, ranges and parenthesised pipelines.
constexpr size_t kSegmentStackBudget = 48u * 1024 * 1024;
// With 48 MB used on each of 16 threads, a chain gets to roughly 768 MB before this bound ends it,
// unless Limits::max_stack stops it earlier.
constexpr int kMaxSegments = 16;

// Thrown from any depth of State and caught in ExecuteTo. The message is already complete,
// position included where there is one, so nothing may be added on the way up.
struct ExecError {
  std::string message;
};

// A value during evaluation. `iface` marks a value whose static Go type is
// interface{} (an element of a list or map): Go names that type, not the
// dynamic one, in some error messages.
struct Ev {
  Value v;
  bool iface = false;
};

// What a walked node asks of the nodes around it. Lists and ifs hand kBreak and kContinue upward
// unchanged until OneIteration turns them into a decision about the loop.
enum class Flow { kNormal, kBreak, kContinue };

// Truth by kind: zero numbers, empty strings, lists and maps, nil and missing values are false.
// Structs and functions are true whatever they hold, and a complex number is true when either part
// is non-zero.
bool IsTrue(const Value& v, bool* ok) {
  *ok = true;
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kInvalid:
    case K::kNil:
      return false;
    case K::kBool:
      return v.AsBool();
    case K::kInt:
      return v.AsInt() != 0;
    case K::kUint:
      return v.AsUint() != 0;
    case K::kFloat:
      return v.AsFloat() != 0;
    case K::kString:
      return !v.AsString().empty();
    case K::kList:
      return !v.AsList().empty();
    case K::kMap:
      return !v.AsMap().empty();
    case K::kStruct:
      return true;
    case K::kFunc:
      return true;
    case K::kComplex:
      return v.AsFloat() != 0 || v.AsImag() != 0;
  }
  return false;
}

bool Truth(const Value& v) {
  bool ok;
  return IsTrue(v, &ok);
}

// Go's indirectInterface: a nil interface becomes the invalid value.
Value Indirect(const Value& v) {
  if (v.kind() == Value::Kind::kNil) return Value();
  return v;
}

// The type name for error texts. A string taken from a list is reported as "interface {}", because
// its static type is that of the element, while a string literal is reported by its own type name.
std::string StaticType(const Ev& e) {
  if (e.iface || e.v.kind() == Value::Kind::kNil) return "interface {}";
  return TypeName(e.v);
}

std::string Sprint1(const Value& v) {
  std::string s;
  PrintV(s, v);
  return s;
}

enum class BasicKind { kInvalid, kBool, kInt, kUint, kFloat, kComplex, kString };

// Sorts values into the kinds that can be compared directly. Lists, maps, structs and functions
// share kInvalid with missing values, so a caller that sees kInvalid must still tell those cases
// apart, as Eq does.
BasicKind KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return BasicKind::kBool;
    case Value::Kind::kInt:
      return BasicKind::kInt;
    case Value::Kind::kUint:
      return BasicKind::kUint;
    case Value::Kind::kFloat:
      return BasicKind::kFloat;
    case Value::Kind::kString:
      return BasicKind::kString;
    case Value::Kind::kComplex:
      return BasicKind::kComplex;
    default:
      return BasicKind::kInvalid;
  }
}

const char kBadComparison[] = "incompatible types for comparison";
const char kBadComparisonType[] = "invalid type for comparison";

// Go's == on two non-basic values (structs compare field by field).
bool DeepEqual(const Value& a, const Value& b) {
  // Kinds must match exactly here; the mixed signed and unsigned comparison that Eq allows at the
  // top level does not apply to struct fields.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kInvalid:
    case Value::Kind::kNil:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kUint:
      return a.AsUint() == b.AsUint();
    case Value::Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::kComplex:
      return a.AsFloat() == b.AsFloat() && a.AsImag() == b.AsImag();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kStruct: {
      const auto& x = a.AsStruct();
      const auto& y = b.AsStruct();
      // Comparing the field counts first keeps the index into y.fields in range in the loop below.
      if (x.type_name != y.type_name || x.fields.size() != y.fields.size()) return false;
      for (size_t i = 0; i < x.fields.size(); ++i) {
        if (!DeepEqual(x.fields[i].second, y.fields[i].second)) return false;
      }
      return true;
    }
    // Lists, maps and functions are unequal even to themselves. Eq tests Comparable first, so at
    // the top level they give an error rather than this false.
    default:
      return false;
  }
}

// A struct is comparable only if its fields are, checked recursively: one list deep inside makes
// the whole struct non-comparable.
bool Comparable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kFunc:
      return false;
    case Value::Kind::kStruct:
      for (const auto& f : v.AsStruct().fields) {
        if (!Comparable(f.second)) return false;
      }
      return true;
    default:
      return true;
  }
}

// True when the first value equals at least one of the rest, tested left to right and stopping at
// the first match. The order matters for errors: eq 1 1 "a" is true without looking at "a", but eq
// 1 "a" 1 fails at "a" before it reaches the matching 1.
base::Result<bool> Eq(const Value& a1, std::span<const Value> rest) {
  Value arg1 = Indirect(a1);
  if (rest.empty()) return base::Fail("missing argument for comparison");
  BasicKind k1 = KindOf(arg1);
  for (const Value& r : rest) {
    Value arg = Indirect(r);
    BasicKind k2 = KindOf(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        // The sign is tested before the cast, since -1 cast to uint64_t becomes
        // 18446744073709551615 and would equal that unsigned value.
        truth = arg1.AsInt() >= 0 && static_cast<uint64_t>(arg1.AsInt()) == arg.AsUint();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = arg.AsInt() >= 0 && arg1.AsUint() == static_cast<uint64_t>(arg.AsInt());
      } else if (arg1.IsValid() && arg.IsValid()) {
        return base::Fail(kBadComparison);
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = arg1.AsBool() == arg.AsBool();
          break;
        case BasicKind::kFloat:
          truth = arg1.AsFloat() == arg.AsFloat();
          break;
        case BasicKind::kComplex:
          truth = arg1.AsFloat() == arg.AsFloat() && arg1.AsImag() == arg.AsImag();
          break;
        case BasicKind::kInt:
          truth = arg1.AsInt() == arg.AsInt();
          break;
        case BasicKind::kString:
          truth = arg1.AsString() == arg.AsString();
          break;
        case BasicKind::kUint:
          truth = arg1.AsUint() == arg.AsUint();
          break;
        // Neither value is basic: each is missing or a list, map, struct or function. Two missing
        // values are equal and one missing value is unequal to anything else; the remaining pairs
        // must have the same type and be comparable before DeepEqual is asked.
        case BasicKind::kInvalid: {
          bool nil1 = !arg1.IsValid();
          bool nil2 = !arg.IsValid();
          if (nil1 || nil2) {
            truth = nil1 == nil2;
          } else if (arg1.kind() != arg.kind() ||
                     (arg1.kind() == Value::Kind::kStruct &&
                      arg1.AsStruct().type_name != arg.AsStruct().type_name)) {
            std::string s;
            Value args[] = {arg1, Value::String(TypeName(arg1)), Value::String(TypeName(arg)), arg};
            Sprintf(s, "non-comparable types %s: %v, %s: %v", args);
            return base::Fail(s);
          } else if (!Comparable(arg)) {
            std::string s;
            Value args[] = {arg};
            Sprintf(s, "%s", args);
            return base::Fail("non-comparable type " + s + ": " + TypeName(arg));
          } else {
            truth = DeepEqual(arg1, arg);
          }
          break;
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

// Strict order for integers, floats and strings. Missing values, booleans, complex numbers and the
// non-basic kinds are refused, and among mixed kinds only signed with unsigned is accepted.
base::Result<bool> Lt(const Value& a1, const Value& a2) {
  Value arg1 = Indirect(a1);
  BasicKind k1 = KindOf(arg1);
  if (k1 == BasicKind::kInvalid) return base::Fail(kBadComparisonType);
  Value arg2 = Indirect(a2);
  BasicKind k2 = KindOf(arg2);
  if (k2 == BasicKind::kInvalid) return base::Fail(kBadComparisonType);
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative signed number is below any unsigned one, so the cast is reached only for values
      // it keeps unchanged.
      return arg1.AsInt() < 0 || static_cast<uint64_t>(arg1.AsInt()) < arg2.AsUint();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      // The mirror case: 5 as unsigned against -1 gives false at the sign test, where a bare cast
      // would have made -1 the largest number.
      return arg2.AsInt() >= 0 && arg1.AsUint() < static_cast<uint64_t>(arg2.AsInt());
    }
    return base::Fail(kBadComparison);
  }
  switch (k1) {
    case BasicKind::kBool:
    case BasicKind::kComplex:
      return base::Fail(kBadComparisonType);
    case BasicKind::kFloat:
      return arg1.AsFloat() < arg2.AsFloat();
    case BasicKind::kInt:
      return arg1.AsInt() < arg2.AsInt();
    case BasicKind::kString:
      return arg1.AsString() < arg2.AsString();
    case BasicKind::kUint:
      return arg1.AsUint() < arg2.AsUint();
    default:
      return base::Fail(kBadComparisonType);
  }
}

base::Result<bool> Le(const Value& a, const Value& b) {
  auto lt = Lt(a, b);
  // A failure of Lt is returned as it is, so unordered types are refused before Eq sees them.
  // Pairs that Lt accepts are also accepted by Eq, which leaves only equality to decide.
  if (!lt || *lt) return lt;
  Value rest[] = {b};
  return Eq(a, rest);
}

// Go's evalArgs for html, js and urlquery: one string as it is, anything
// else printed as print would, with a missing value as "<no value>".
// Nothing when the text would be longer than `room`. The escaping functions
// below stop early once their result is longer than `room`: the caller
// refuses such a result.
std::optional<std::string> EvalArgs(std::span<const Value> args, size_t room) {
  // A single string is returned without a check against room. The escaping functions never make
  // text shorter, so an oversized string still gives an oversized result, which EvalCall refuses.
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].AsString();
  std::vector<Value> printable(args.begin(), args.end());
  for (Value& v : printable) {
    // The copy exists for this replacement: nil and missing arguments become text before Sprint
    // sees them.
    if (!v.IsValid() || v.kind() == Value::Kind::kNil) v = Value::String("<no value>");
  }
  std::string s;
  if (!Sprint(s, printable, room)) return std::nullopt;
  return s;
}

// Stops one character after the limit is passed, leaving a result that is too long on purpose.
// With room 3 and "a<b", the text grows to 1 and then 5 bytes, the loop ends before "b", and
// EvalCall rejects the 5 bytes. A result of exactly room bytes is complete and accepted.
std::string HtmlEscape(std::string_view s, size_t room) {
  std::string out;
  out.reserve(std::min(s.size(), room));
  for (char c : s) {
    if (out.size() > room) break;
    switch (c) {
      case '\0':
        out += "\uFFFD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsEscape(std::string_view s, size_t room) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(s.size(), room));
  for (size_t i = 0; i < s.size() && out.size() <= room; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, size] = base::DecodeRune(s.substr(i));
      if (base::IsPrint(r)) {
        out.append(s.substr(i, static_cast<size_t>(size)));
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
        out += buf;
      }
      // The loop's own ++i covers the last byte of the rune, so only size - 1 is added. For a
      // three-byte rune i moves by 2 here and by 1 in the loop header.
      i += static_cast<size_t>(size) - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (c < ' ') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Works on bytes, not runes, so a character of two UTF-8 bytes becomes two percent groups. A space
// becomes a plus sign: "a b&" gives "a+b%26".
std::string QueryEscape(std::string_view s, size_t room) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    if (out.size() > room) break;
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Checks one index and returns it as a signed number. The bound is inclusive, x == cap passes,
// because a slice may end at the length; IndexFn needs a strict bound and adds that test itself.
base::Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x;
  switch (index.kind()) {
    case Value::Kind::kInt:
      x = index.AsInt();
      break;
    case Value::Kind::kUint:
      // Unsigned values above the int64_t range turn negative in this cast, so the x < 0 test
      // below refuses them.
      x = static_cast<int64_t>(index.AsUint());
      break;
    case Value::Kind::kInvalid:
    case Value::Kind::kNil:
      return base::Fail("cannot index slice/array with nil");
    default:
      return base::Fail("cannot index slice/array with type " + TypeName(index));
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    return base::Fail("index out of range: " + std::to_string(x));
  }
  return x;
}

// Applies the indexes one after another, each to the result of the one before, so index x 1 2
// reads element 2 of element 1. Without indexes the item itself comes back.
base::Result<Value> IndexFn(const Value& item0, std::span<const Value> indexes) {
  Value item = Indirect(item0);
  if (!item.IsValid()) return base::Fail("index of untyped nil");
  for (const Value& idx0 : indexes) {
    Value index = Indirect(idx0);
    if (item.kind() == Value::Kind::kNil) return base::Fail("index of nil pointer");
    switch (item.kind()) {
      case Value::Kind::kList: {
        const auto& l = item.AsList();
        auto x = IndexArg(index, l.size());
        if (!x) return base::Fail(x.error());
        // IndexArg lets the length through. For a list of three elements index 3 passes there and
        // must be stopped here, before the access below.
        if (static_cast<size_t>(*x) == l.size()) {
          return base::Fail("index out of range: " + std::to_string(*x));
        }
        item = l[static_cast<size_t>(*x)];
        break;
      }
      case Value::Kind::kString: {
        const auto& s = item.AsString();
        auto x = IndexArg(index, s.size());
        if (!x) return base::Fail(x.error());
        if (static_cast<size_t>(*x) == s.size()) {
          return base::Fail("index out of range: " + std::to_string(*x));
        }
        // Indexing a string gives the byte as an unsigned number, not a one-letter string: index
        // "abc" 1 is 98.
        item = Value::Uint(static_cast<unsigned char>(s[static_cast<size_t>(*x)]));
        break;
      }
      case Value::Kind::kMap: {
        if (!index.IsValid()) return base::Fail("value is nil; should be of type string");
        if (index.kind() != Value::Kind::kString) {
          return base::Fail("value has type " + TypeName(index) + "; should be string");
        }
        const Value* found = item.Field(index.AsString());
        // A key that is not in the map gives nil instead of an error. A further index into that
        // nil fails at the top of the loop with "index of nil pointer".
        item = found != nullptr ? *found : Value::Nil();
        break;
      }
      default:
        return base::Fail("can't index item of type " + TypeName(item));
    }
  }
  return item;
}

// `iface` has bit i set when indexes[i] is an interface value, which Go's
// slice rejects as an index (unlike index, it does not look inside).
base::Result<Value> SliceFn(const Value& item0, std::span<const Value> indexes, uint64_t iface) {
  Value item = Indirect(item0);
  if (!item.IsValid()) return base::Fail("slice of untyped nil");
  if (indexes.size() > 3) {
    return base::Fail("too many slice indexes: " + std::to_string(indexes.size()));
  }
  size_t len;
  if (item.kind() == Value::Kind::kString) {
    if (indexes.size() == 3) return base::Fail("cannot 3-index slice a string");
    len = item.AsString().size();
  } else if (item.kind() == Value::Kind::kList) {
    len = item.AsList().size();
  } else {
    return base::Fail("can't slice item of type " + TypeName(item));
  }
  // The defaults cover the bounds left out: start at 0 and end at the length. With "hello" and the
  // indexes 1 and 3, idx becomes {1, 3, 0} and the result is the two bytes "el".
  int64_t idx[3] = {0, static_cast<int64_t>(len), 0};
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (i < 64 && (iface >> i) & 1)
      return base::Fail("cannot index slice/array with type interface {}");
    auto x = IndexArg(indexes[i], len);
    if (!x) return base::Fail(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) {
    return base::Fail("invalid slice index: " + std::to_string(idx[0]) + " > " +
                      std::to_string(idx[1]));
  }
  // The third index takes part only in the checks: it must not exceed the length or lie below the
  // second. The result is built from the first two.
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return base::Fail("invalid slice index: " + std::to_string(idx[1]) + " > " +
                      std::to_string(idx[2]));
  }
  auto from = static_cast<size_t>(idx[0]);
  auto to = static_cast<size_t>(idx[1]);
  if (item.kind() == Value::Kind::kString) {
    return Value::String(item.AsString().substr(from, to - from));
  }
  const auto& l = item.AsList();
  // The selected elements are copied into a new list, which is why EvalCall counts a slice's
  // result against the function limit.
  return Value::MakeList(Value::List(l.begin() + static_cast<ptrdiff_t>(from),
                                     l.begin() + static_cast<ptrdiff_t>(to)));
}

// Nil and missing values are not merged here as they are in IndexFn, since each has its own error
// text. A string's length is in bytes.
base::Result<Value> LenFn(const Value& item) {
  switch (item.kind()) {
    case Value::Kind::kInvalid:
      return base::Fail("reflect: call of reflect.Value.Type on zero Value");
    case Value::Kind::kNil:
      return base::Fail("len of nil pointer");
    case Value::Kind::kString:
      return Value::Int(static_cast<int64_t>(item.AsString().size()));
    case Value::Kind::kList:
      return Value::Int(static_cast<int64_t>(item.AsList().size()));
    case Value::Kind::kMap:
      return Value::Int(static_cast<int64_t>(item.AsMap().size()));
    default:
      return base::Fail("len of type " + TypeName(item));
  }
}

// Hands the arguments to the function value without checking their number or types. An error it
// returns reaches the user wrapped by EvalCall as "error calling call: ...".
base::Result<Value> CallFn(const Value& fn0, std::span<const Value> args) {
  Value fn = Indirect(fn0);
  if (!fn.IsValid()) return base::Fail("call of nil");
  if (fn.kind() != Value::Kind::kFunc) return base::Fail("non-function of type " + TypeName(fn));
  return fn.AsFunc()(args);
}

// What an argument position accepts: kValue takes anything, kString only a string.
enum class ParamKind { kValue, kString };

// The argument rules that EvalCall enforces before a builtin runs. When variadic is true, fixed is
// a minimum; otherwise it is the exact count.
struct Signature {
  int fixed;  // number of fixed parameters
  bool variadic;
  bool first_is_string;  // printf's format
};

// Call indexes its arguments without testing their number and relies on this table, so the two
// must be changed together: a builtin that reads a[1] needs fixed to be at least 2.
Signature SignatureOf(Builtin b) {
  switch (b) {
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kIndex:
    case Builtin::kSlice:
    case Builtin::kCall:
    case Builtin::kEq:
      return {1, true, false};
    case Builtin::kNot:
    case Builtin::kLen:
      return {1, false, false};
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery:
      return {0, true, false};
    case Builtin::kPrintf:
      return {1, true, true};
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return {2, false, false};
    case Builtin::kNone:
      break;
  }
  // A builtin without an entry accepts any arguments here, and Call then answers "unknown
  // function".
  return {0, true, false};
}

class State;

// The current frame's address (not that of a local, which a sanitizer may
// place on a heap-allocated fake stack).
[[gnu::noinline]] const char* StackPointer() {
  return static_cast<const char*>(__builtin_frame_address(0));
}

// Runs `fn` on a thread with a large stack of its own, passing exceptions
// back: deep chains of template calls continue there instead of exhausting
// the caller's stack.
void RunOnLargeStack(const std::function<void()>& fn) {
  // Lives on the calling thread's stack. The new thread may use it because this function does not
  // return before the join.
  struct Ctx {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } ctx{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSegmentStackSize);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* c = static_cast<Ctx*>(p);
    try {
      (*c->fn)();
    } catch (...) {
      // An exception that left a thread's start function would terminate the process, so it is
      // stored here and thrown again on the waiting thread.
      c->error = std::current_exception();
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &ctx);
  pthread_attr_destroy(&attr);
  // No thread exists when creation fails, so this must leave before the join.
  if (rc != 0)
    throw ExecError{"template: cannot start execution thread: " + std::string(std::strerror(rc))};
  // The caller is blocked until the thread ends, so only one thread at a time touches the State
  // and it needs no locks. ctx.error may be read only after this.
  pthread_join(thread, nullptr);
  if (ctx.error) std::rethrow_exception(ctx.error);
}

// What counts as a step of execution besides walking a node or evaluating a
// command, so that no step takes long: text handed to a function (comparing
// or copying long strings), variables passed over when one is looked up.
constexpr size_t kBytesPerStep = 64;
constexpr size_t kVarsPerStep = 16;

// The state of one execution. An error leaves by exception without restoring frames, depth or
// stack bookkeeping, so a State must not be used again after a throw.
class State {
 public:
  State(const TemplateSet& set, std::string& out, const Limits& limits)
      : set_(set), out_(out), limits_(limits) {}

  // The root template runs at depth 0 with the data as both dot and "$". tmpl->root must not be
  // null, which ExecuteTo checks before it calls this.
  void Run(const Tree* tmpl, const Value& data) {
    tmpl_ = tmpl;
    stack_base_ = StackPointer();
    stack_budget_ = kCallerStackBudget;
    Ev dot{data, false};
    vars_.push_back({"$", dot});
    Walk(dot, tmpl->root);
  }

 private:
  // Names are views, mostly into the template text held by the set, so the set must outlive the
  // variables.
  struct Var {
    std::string_view name;
    Ev value;
  };

  // Sets the node that the next error will name. Evaluating a child moves it, so code that can
  // fail after evaluating something must call this again first.
  void At(const Node* n) { node_ = n; }

  // The bounded writer: output past the limit is refused before it is
  // written. Like an error of Go's writer, the error names no position.
  void Write(std::string_view s) {
    // written_ never exceeds max_output, so the subtraction cannot wrap, as adding the sizes first
    // might. With a limit of 10 and 8 bytes written, a 2-byte text fits and a 3-byte one is
    // refused whole.
    if (s.size() > limits_.max_output - written_) {
      throw ExecError{"template output exceeds the limit of " + std::to_string(limits_.max_output) +
                      " bytes"};
    }
    out_.append(s);
    written_ += s.size();
  }

  void Step(uint64_t n = 1) {
    steps_ += n;
    if (steps_ > limits_.max_steps) {
      Errorf("execution exceeds the limit of " + std::to_string(limits_.max_steps) + " steps");
    }
  }

  [[noreturn]] void Errorf(const std::string& msg) {
    std::string text = "template: ";
    if (node_ == nullptr) {
      text += tmpl_->name + ": " + msg;
    } else {
      int pos = node_->pos;
      std::string_view before = std::string_view(set_.text).substr(0, static_cast<size_t>(pos));
      size_t nl = before.rfind('\n');
      // The column is a zero-based byte offset within the line, while lines count from 1. For a
      // node at offset 5 in a text with a newline at offset 2, this gives 5 - 2 - 1 = 2, and the
      // line is 2.
      int col = nl == std::string_view::npos ? pos : pos - static_cast<int>(nl) - 1;
      int line = 1;
      for (char c : before) line += c == '\n';
      // Two names appear: the set's name with the position, since all trees come from one text,
      // and then the template that was running.
      text += set_.name + ":" + std::to_string(line) + ":" + std::to_string(col) + ": executing " +
              base::GoQuote(tmpl_->name) + " at <" + NodeString(node_) + ">: " + msg;
    }
    throw ExecError{std::move(text)};
  }

  // Mark and Pop bracket a scope: what is declared after the mark is dropped by Pop. Scopes must
  // close in reverse order, because Pop simply cuts the vector.
  size_t Mark() const { return vars_.size(); }
  void Pop(size_t mark) { vars_.resize(mark); }

  void SetVar(std::string_view name, const Ev& v) {
    // Searches from the newest variable down to frame_, so an inner declaration hides an outer one
    // of the same name, and a called template cannot reach its caller's variables. With five
    // variables and frame_ at 2, the indexes tried are 4, 3 and 2.
    for (size_t i = vars_.size(); i-- > frame_;) {
      if (vars_[i].name == name) {
        // Long searches cost extra steps. Finding index 7 among 40 variables passes 33 entries and
        // adds 33 / 16 = 2 steps; a hit near the top adds none.
        Step((vars_.size() - i) / kVarsPerStep);
        vars_[i].value = v;
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // The reference points into vars_ and becomes invalid when a later declaration makes the vector
  // grow, so callers must copy the value before they evaluate anything else.
  const Ev& VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > frame_;) {
      if (vars_[i].name == name) {
        Step((vars_.size() - i) / kVarsPerStep);
        return vars_[i].value;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  Flow Walk(const Ev& dot, const Node* node) {
    Step();  // before At: a loop is reported at the range, not at its body
    At(node);
    switch (node->type) {
      case NodeType::kAction: {
        Ev val = EvalPipeline(dot, node->pipe);
        // An action that declares or assigns variables prints nothing; its value has already been
        // stored by EvalPipeline.
        if (node->pipe->decl.empty()) PrintValue(node, val.v);
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kComment:
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(node->type, dot, node);
      case NodeType::kList:
        return WalkList(dot, node->nodes.data(), node->nodes.size());
      case NodeType::kRange:
        return WalkRange(dot, node);
      case NodeType::kTemplate:
        WalkTemplate(dot, node);
        return Flow::kNormal;
      case NodeType::kText:
        Write(node->text);
        return Flow::kNormal;
      default:
        Errorf("unknown node: " + NodeString(node));
    }
  }

  Flow WalkList(const Ev& dot, const Node* const* nodes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Text is written directly, without a step and without becoming the current node. Write's
      // own error names no position, so nothing is lost by that.
      if (nodes[i]->type == NodeType::kText) {
        Write(nodes[i]->text);
        continue;
      }
      Flow f = Walk(dot, nodes[i]);
      // Break and continue skip the rest of the list and go to the caller, which is how a break
      // inside an if reaches the loop around it.
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Flow WalkIfOrWith(NodeType type, const Ev& dot, const Node* node) {
    // Taken before the pipeline runs, so that a variable declared in the condition lives through
    // both branches and goes with the final Pop.
    size_t mark = Mark();
    Ev val = EvalPipeline(dot, node->pipe);
    bool ok;
    bool truth = IsTrue(Indirect(val.v), &ok);
    if (!ok) Errorf("if/with can't use " + Sprint1(val.v));
    Flow f = Flow::kNormal;
    if (truth) {
      // Only the main branch of a with gets the new dot. Its else branch keeps the old one, since
      // there the value was false.
      f = Walk(type == NodeType::kWith ? val : dot, node->list);
    } else if (node->else_list != nullptr) {
      f = Walk(dot, node->else_list);
    }
    Pop(mark);
    return f;
  }

  // Runs the body once; returns false when the loop is to stop.
  bool OneIteration(const Node* r, size_t mark, const Ev& index, const Ev& elem) {
    // With two variables, as in $i, $e, EvalPipeline has pushed $i first, so the element belongs
    // in the last slot and the index in the one before. A single variable receives the element.
    // This relies on the stack being exactly at mark when the iteration begins.
    if (!r->pipe->decl.empty()) vars_[vars_.size() - 1].value = elem;
    if (r->pipe->decl.size() > 1) vars_[vars_.size() - 2].value = index;
    At(r);  // where a loop that runs out of steps is reported
    Flow f = Walk(elem, r->list);
    // Drops what the body declared but keeps the loop variables, which lie below mark.
    Pop(mark);
    // Only a break ends the loop; continue has already left the body early and counts as a normal
    // end here.
    return f != Flow::kBreak;
  }

  Flow WalkRange(const Ev& dot, const Node* r) {
    At(r);
    // Two marks are needed: outer lies below the loop variables and removes them after the loop,
    // while mark lies above them and is restored after each iteration.
    size_t outer = Mark();
    Ev val = EvalPipeline(dot, r->pipe);
    size_t mark = Mark();
    bool ran = false;
    switch (val.v.kind()) {
      case Value::Kind::kList: {
        const Value list = val.v;
        const auto& l = list.AsList();
        for (size_t i = 0; i < l.size(); ++i) {
          ran = true;
          // Elements are marked as interface values, which changes the type named in errors and
          // makes slice refuse them as indexes. The indexes themselves are plain integers.
          if (!OneIteration(r, mark, Ev{Value::Int(static_cast<int64_t>(i))}, Ev{l[i], true})) {
            break;
          }
        }
        break;
      }
      case Value::Kind::kMap: {
        const Value map = val.v;
        for (const auto& [k, v] : map.AsMap()) {
          ran = true;
          if (!OneIteration(r, mark, Ev{Value::String(k)}, Ev{v, true})) break;
        }
        break;
      }
      case Value::Kind::kInt:
      case Value::Kind::kUint: {
        // An integer range yields just one value per turn, so a second variable is refused before
        // the loop, and the empty index passed below is never stored.
        if (r->pipe->decl.size() > 1) {
          Errorf("can't use " + Sprint1(val.v) + " to iterate over more than one variable");
        }
        bool is_int = val.v.kind() == Value::Kind::kInt;
        // A negative count becomes 0, so ranging over -3 runs no iteration and goes to the else
        // branch. A huge count needs no check of its own: each iteration walks the body, which
        // takes a step, so max_steps ends it.
        uint64_t n = is_int ? (val.v.AsInt() < 0 ? 0 : static_cast<uint64_t>(val.v.AsInt()))
                            : val.v.AsUint();
        for (uint64_t i = 0; i < n; ++i) {
          ran = true;
          Value v = is_int ? Value::Int(static_cast<int64_t>(i)) : Value::Uint(i);
          if (!OneIteration(r, mark, Ev{}, Ev{v})) break;
        }
        break;
      }
      // Nil and missing values both arrive here, because EvalPipeline has turned nil into the
      // invalid value. They count as empty and lead to the else branch.
      case Value::Kind::kInvalid:
        break;
      default:
        Errorf("range can't iterate over " + Sprint1(val.v));
    }
    if (!ran && r->else_list != nullptr) Walk(dot, r->else_list);
    Pop(outer);
    // A break has done its work once the loop ends, so it is not passed on; otherwise it would
    // also stop an enclosing range.
    return Flow::kNormal;
  }

  // Go's walkTemplate, with two changes that bound the memory of deep
  // chains of calls. A call that ends the body of a called template (a tail
  // call: nothing of that template runs after it) replaces that template's
  // frame instead of nesting inside it, so a template that calls itself
  // last runs in constant memory up to Go's depth limit, with Go's error.
  // Other chains hold their stack and variables, which count against
  // Limits::max_stack.
  void WalkTemplate(const Ev& dot, const Node* t) {
    // The argument is evaluated before tmpl_ and frame_ change, so it sees the caller's variables
    // and its errors name the caller.
    Ev new_dot = EnterTemplate(dot, t);
    const Tree* tmpl = t->target;
    const Tree* saved_tmpl = tmpl_;
    size_t saved_frame = frame_;
    int saved_depth = depth_;
    size_t mark = Mark();
    while (true) {
      ++depth_;
      tmpl_ = tmpl;
      // The new frame starts at the current top, which hides the caller's variables. The "$"
      // pushed next is the frame's first entry, so "$" means this call's argument and no longer
      // the root data.
      frame_ = vars_.size();
      vars_.push_back({"$", new_dot});
      const Node* tail = WalkCalled(t, new_dot, tmpl->root);
      if (tail == nullptr) break;
      // The tail call's pipeline sees this template's variables; then they
      // go, as they would when it returned.
      Ev next_dot = EnterTemplate(new_dot, tail);
      Pop(mark);
      new_dot = std::move(next_dot);
      t = tail;
      tmpl = tail->target;
    }
    // Undoes the whole run of tail calls at once. A call made at depth 3 whose template makes one
    // tail call, which makes another, goes through depths 4, 5 and 6 and returns to 3.
    depth_ = saved_depth;
    tmpl_ = saved_tmpl;
    frame_ = saved_frame;
    Pop(mark);
  }

  // The checks of a template call and its argument, as Go makes them
  // before it enters the template.
  Ev EnterTemplate(const Ev& dot, const Node* t) {
    At(t);
    if (t->target == nullptr) Errorf("template " + base::GoQuote(t->text) + " not defined");
    // Tested before depth_ is raised, so kMaxExecDepth nested calls succeed and the next one
    // fails.
    if (depth_ == kMaxExecDepth) {
      Errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    }
    // A call without an argument has a null pipe, which gives the invalid value: inside the called
    // template dot is then missing, not inherited from the caller.
    return EvalPipeline(dot, t->pipe);
  }

  // Walks the body of a called template, on a stack of its own when the
  // current one is used up; a {{template}} call that ends the body is not
  // walked but returned.
  const Node* WalkCalled(const Node* t, const Ev& dot, const Node* root) {
    // A root that is not a list is treated as a list of one item, so the rest of the function
    // handles a single form.
    const Node* const* nodes = &root;
    size_t n = 1;
    if (root->type == NodeType::kList) {
      // Stands in for the step Walk would take on the list node, since the items are walked here
      // without passing through Walk.
      Step();
      nodes = root->nodes.data();
      n = root->nodes.size();
    }
    const Node* tail = nullptr;
    // Only a call that is itself the last item counts. One followed by text, even a newline, or
    // one inside an if, is walked normally and nests.
    if (n > 0 && nodes[n - 1]->type == NodeType::kTemplate) tail = nodes[--n];
    // The stack grows downward, so base minus current address is the amount in use. It is
    // meaningful only while stack_base_ belongs to the running thread.
    size_t used = static_cast<size_t>(stack_base_ - StackPointer());
    // Variables count with the stack: a body that declares many of them
    // before it calls itself holds them at every level.
    size_t held = stack_outer_ + used + vars_.capacity() * sizeof(Var);
    if (held > limits_.max_stack) {
      At(t);
      Errorf("templates nest too deeply: their calls hold more than the limit of " +
             std::to_string(limits_.max_stack) + " bytes of stack");
    }
    if (used > stack_budget_) {
      At(t);
      if (segments_ == kMaxSegments) Errorf("templates nest too deeply: stack limit reached");
      ++segments_;
      // These three describe the current thread's stack. They are saved for the time after the
      // join, when execution goes on here.
      const char* saved_base = stack_base_;
      size_t saved_budget = stack_budget_;
      size_t saved_outer = stack_outer_;
      stack_outer_ += used;
      RunOnLargeStack([&] {
        // Must come first on the new thread: distances measured from the old thread's base would
        // be meaningless.
        stack_base_ = StackPointer();
        stack_budget_ = kSegmentStackBudget;
        WalkList(dot, nodes, n);
      });
      stack_base_ = saved_base;
      stack_budget_ = saved_budget;
      stack_outer_ = saved_outer;
      --segments_;
    } else {
      WalkList(dot, nodes, n);
    }
    return tail;
  }

  Ev EvalPipeline(const Ev& dot, const Node* pipe) {
    if (pipe == nullptr) return Ev{};
    At(pipe);
    Ev value;
    bool have_value = false;
    for (const Node* cmd : pipe->nodes) {
      // The previous command's value is passed as the final argument of the next. The first
      // command gets a null pointer, which differs from a value that is missing: the latter still
      // counts as an argument.
      value = EvalCommand(dot, cmd, have_value ? &value : nullptr);
      have_value = true;
      // An interface value is replaced by what it holds; a nil one by nothing.
      value.iface = false;
      // Turning nil into the invalid value here gives later code one form of nothing to handle for
      // pipeline results: it prints as "<no value>", is false in an if and is empty in a range.
      if (value.v.kind() == Value::Kind::kNil) value.v = Value();
    }
    // Declared variables all receive the pipeline's value. In a range that is only a placeholder,
    // overwritten by OneIteration before the body runs.
    for (const Node* var : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(var->ident[0], value);
      } else {
        vars_.push_back({var->ident[0], value});
      }
    }
    return value;
  }

  // args includes the command word itself, so one entry means no arguments. A piped value counts
  // as an argument, which makes 1 | 2 an error.
  void NotAFunction(const std::vector<Node*>& args, const Ev* final) {
    if (args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + NodeString(args[0]));
    }
  }

  Ev EvalCommand(const Ev& dot, const Node* cmd, const Ev* final) {
    Step();
    const Node* first = cmd->nodes[0];
    // Fields, chains, functions, parenthesised pipelines and variables set the error position
    // themselves. The constants handled after this switch share one At call and one check that
    // they got no arguments.
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, first, cmd->nodes, final);
      case NodeType::kChain:
        return EvalChainNode(dot, first, cmd->nodes, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, first, cmd, cmd->nodes, final);
      case NodeType::kPipe:
        NotAFunction(cmd->nodes, final);
        return EvalPipeline(dot, first);
      case NodeType::kVariable:
        return EvalVariableNode(dot, first, cmd->nodes, final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd->nodes, final);
    switch (first->type) {
      case NodeType::kBool:
        return Ev{Value::Bool(first->truth)};
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Errorf("nil is not a command");
      case NodeType::kNumber:
        return Ev{IdealConstant(first)};
      case NodeType::kString:
        return Ev{first->constant};
      default:
        break;
    }
    Errorf("can't evaluate command " + base::GoQuote(NodeString(first)));
  }

  Value IdealConstant(const Node* n) {
    At(n);
    // The literal is refused when it is used, not when it is parsed, so a number too large for int
    // in a branch that never runs does no harm.
    if (n->overflows_int) Errorf(std::string(n->text) + " overflows int");
    return n->constant;
  }

  Ev EvalFieldNode(const Ev& dot, const Node* field, const std::vector<Node*>& args,
                   const Ev* final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  Ev EvalChainNode(const Ev& dot, const Node* chain, const std::vector<Node*>& args,
                   const Ev* final) {
    At(chain);
    if (chain->chain->type == NodeType::kNil) {
      Errorf("indirection through explicit nil in " + NodeString(chain));
    }
    // Evaluates the part before the fields, such as the parentheses in (index .l 0).name, and then
    // applies the field names to its result.
    Ev pipe = EvalArg(dot, ParamKind::kValue, chain->chain);
    return EvalFieldChain(dot, pipe, chain, chain->ident, 0, args, final);
  }

  Ev EvalVariableNode(const Ev& dot, const Node* var, const std::vector<Node*>& args,
                      const Ev* final) {
    At(var);
    const Ev& value = VarValue(var->ident[0]);
    if (var->ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    Ev receiver = value;
    // ident[0] is the variable itself, so the fields start at 1. For $x.a.b the names are $x, a
    // and b, and the chain looks up a and then b.
    return EvalFieldChain(dot, receiver, var, var->ident, 1, args, final);
  }

  Ev EvalFieldChain(const Ev& dot, Ev receiver, const Node* node,
                    const std::vector<std::string_view>& ident, size_t from,
                    const std::vector<Node*>& args, const Ev* final) {
    size_t n = ident.size();
    Step(n - from);
    // Only the last name may take arguments or a piped value; the names before it are looked up
    // without any. At least one name must remain from `from` on, since ident[n - 1] is read
    // afterwards.
    for (size_t i = from; i + 1 < n; ++i) {
      receiver = EvalField(dot, ident[i], node, nullptr, nullptr, receiver);
    }
    return EvalField(dot, ident[n - 1], node, &args, final, receiver);
  }

  Ev EvalField(const Ev&, std::string_view name, const Node*, const std::vector<Node*>* args,
               const Ev* final, const Ev& receiver) {
    // A missing receiver stays missing without an error, while nil is an error. For .a.b, a map
    // without the key a gives "<no value>", but a map holding nil under a fails with "nil pointer
    // evaluating interface {}.b".
    if (!receiver.v.IsValid()) return Ev{};
    if (receiver.v.kind() == Value::Kind::kNil) {
      Errorf("nil pointer evaluating " + StaticType(receiver) + "." + std::string(name));
    }
    bool has_args = (args != nullptr && args->size() > 1) || final != nullptr;
    // A struct without the field leaves this loop and reaches the error at the end, unlike a map,
    // where an absent key is simply a missing value.
    if (receiver.v.kind() == Value::Kind::kStruct) {
      for (const auto& [field, value] : receiver.v.AsStruct().fields) {
        if (field == name) {
          if (has_args) {
            Errorf(std::string(name) + " has arguments but cannot be invoked as function");
          }
          return Ev{value, value.kind() == Value::Kind::kNil};
        }
      }
    } else if (receiver.v.kind() == Value::Kind::kMap) {
      if (has_args) Errorf(std::string(name) + " is not a method but has arguments");
      const auto& m = receiver.v.AsMap();
      auto it = m.find(name);
      if (it == m.end()) return Ev{};
      return Ev{it->second, true};
    }
    Errorf("can't evaluate field " + std::string(name) + " in type " + StaticType(receiver));
  }

  // Evaluates an argument of a builtin. Parameters of Go type reflect.Value
  // or interface{} take any value; printf's format must be a string.
  Ev EvalArg(const Ev& dot, ParamKind kind, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot:
        return ValidateType(dot, kind);
      case NodeType::kNil:
        if (kind == ParamKind::kString) Errorf("cannot assign nil to string");
        return Ev{};
      case NodeType::kField: {
        // Stands for a command word without arguments. The field functions look only at the size,
        // so the null entry is never followed.
        static const std::vector<Node*> kOneArg(1, nullptr);
        return ValidateType(EvalFieldNode(dot, n, kOneArg, nullptr), kind);
      }
      case NodeType::kVariable:
        return ValidateType(EvalVariableNode(dot, n, {}, nullptr), kind);
      case NodeType::kPipe:
        return ValidateType(EvalPipeline(dot, n), kind);
      case NodeType::kIdentifier:
        return ValidateType(EvalFunction(dot, n, n, {}, nullptr), kind);
      case NodeType::kChain:
        return ValidateType(EvalChainNode(dot, n, {}, nullptr), kind);
      default:
        break;
    }
    // What is left are constants. A string parameter accepts only a string literal, so a number or
    // boolean is refused here instead of being converted.
    if (kind == ParamKind::kString) {
      if (n->type == NodeType::kString) return Ev{n->constant};
      Errorf("expected string; found " + NodeString(n));
    }
    switch (n->type) {
      case NodeType::kBool:
        return Ev{Value::Bool(n->truth)};
      case NodeType::kNumber:
        return Ev{IdealConstant(n)};
      case NodeType::kString:
        return Ev{n->constant};
      default:
        Errorf("can't handle assignment of " + NodeString(n) + " to empty interface argument");
    }
  }

  Ev ValidateType(const Ev& value, ParamKind kind) {
    if (kind == ParamKind::kString) {
      if (!value.v.IsValid()) Errorf("invalid value; expected string");
      if (value.v.kind() != Value::Kind::kString) {
        // Go looks inside a non-nil interface before it gives up.
        Errorf("wrong type for value; expected string; got " +
               (value.v.kind() == Value::Kind::kNil ? "interface {}" : TypeName(value.v)));
      }
    }
    return value;
  }

  Ev EvalFunction(const Ev& dot, const Node* ident, const Node* cmd, const std::vector<Node*>& args,
                  const Ev* final) {
    At(ident);
    return EvalCall(dot, ident->builtin, cmd, ident->text, args, final);
  }

  Ev EvalCall(const Ev& dot, Builtin fn, const Node* node, std::string_view name_view,
              const std::vector<Node*>& all_args, const Ev* final) {
    const std::string name(name_view);
    std::span<Node* const> args;
    // Entry 0 is the function name. The list is empty when a function is named as an argument of
    // another command, and it is then called without arguments.
    if (!all_args.empty()) args = std::span<Node* const>(all_args).subspan(1);
    Signature sig = SignatureOf(fn);
    // The piped value counts as the last argument: 1 | lt 2 has two arguments and computes 2 < 1,
    // which is false.
    size_t num_in = args.size() + (final != nullptr ? 1 : 0);
    size_t num_fixed = args.size();
    if (sig.variadic) {
      num_fixed = static_cast<size_t>(sig.fixed);
      if (num_in < num_fixed) {
        Errorf("wrong number of args for " + name + ": want at least " + std::to_string(sig.fixed) +
               " got " + std::to_string(args.size()));
      }
    } else if (num_in != static_cast<size_t>(sig.fixed)) {
      Errorf("wrong number of args for " + name + ": want " + std::to_string(sig.fixed) + " got " +
             std::to_string(num_in));
    }

    // Handled before the arguments are collected, so that evaluation can stop early. and 1 0 2
    // returns 0 without evaluating 2, and or 0 "" 5 returns 5. When nothing decides, the result is
    // the piped value if there is one, else the last argument; it is that value itself, not a
    // boolean.
    if (fn == Builtin::kAnd || fn == Builtin::kOr) {
      Ev v;
      for (const Node* arg : args) {
        v = EvalArg(dot, ParamKind::kValue, arg);
        if (Truth(Indirect(v.v)) == (fn == Builtin::kOr)) return v;
      }
      if (final != nullptr) v = *final;
      return v;
    }

    std::vector<Value> argv;
    argv.reserve(num_in);
    // Which arguments are interface values: slice does not look inside them.
    uint64_t iface = 0;
    auto push = [&](const Ev& e) {
      if (e.iface && argv.size() < 64) iface |= uint64_t{1} << argv.size();
      argv.push_back(e.v);
    };
    size_t i = 0;
    for (; i < num_fixed && i < args.size(); ++i) {
      ParamKind k = (i == 0 && sig.first_is_string) ? ParamKind::kString : ParamKind::kValue;
      push(EvalArg(dot, k, args[i]));
    }
    for (; i < args.size(); ++i) push(EvalArg(dot, ParamKind::kValue, args[i]));
    if (final != nullptr) {
      ParamKind k = ParamKind::kValue;
      // The piped value is the format only when no argument precedes it. For 3 | printf, num_in -
      // 1 is 0, below the one fixed parameter, so 3 is refused as not a string; for 3 | printf
      // "%d" it is 1, and any value is accepted.
      if (sig.first_is_string && num_in - 1 < num_fixed) k = ParamKind::kString;
      push(ValidateType(*final, k));
    }

    // Functions take time in proportion to the text they are handed.
    size_t handed = 0;
    for (const Value& v : argv) {
      if (v.kind() == Value::Kind::kString) handed += v.AsString().size();
    }
    // Charged before the call, so a text too long for the remaining steps is refused before any
    // work on it. A 640-byte string costs 10 steps.
    Step(handed / kBytesPerStep);
    // Cannot wrap: a result larger than room ends the execution below, so function_bytes_ stays
    // within the limit for as long as execution goes on.
    const size_t room = limits_.max_function_bytes - function_bytes_;
    base::Result<Value> result = Call(fn, argv, iface, room);
    if (result) {
      size_t made = 0;
      if (result->kind() == Value::Kind::kString) made = result->AsString().size();
      if (result->kind() == Value::Kind::kList) made = result->AsList().size() * sizeof(Value);
      // What index and len return already existed.
      if (fn == Builtin::kIndex || fn == Builtin::kLen) made = 0;
      // Covers results that do not stop by themselves, such as slices and called functions, and
      // the escaping functions, which stop just past the limit. Replacing the result sends it
      // through the common error path below.
      if (made > room) result = base::Fail(FunctionBytesError());
      function_bytes_ += made;
    }
    if (!result) {
      // Evaluating the arguments has moved the current node, so it is set back for the error to
      // show the call and not its last argument.
      At(node);
      Errorf("error calling " + name + ": " + result.error().Message());
    }
    return Ev{std::move(*result)};
  }

  std::string FunctionBytesError() const {
    return "the text made by functions exceeds the limit of " +
           std::to_string(limits_.max_function_bytes) + " bytes";
  }

  // `room`: how long a text a function may still make; the printing and
  // escaping functions stop early past it.
  base::Result<Value> Call(Builtin fn, std::span<const Value> a, uint64_t iface, size_t room) {
    auto boolean = [](base::Result<bool> r) -> base::Result<Value> {
      if (!r) return base::Fail(r.error());
      return Value::Bool(*r);
    };
    switch (fn) {
      case Builtin::kNot:
        return Value::Bool(!Truth(Indirect(a[0])));
      case Builtin::kLen:
        return LenFn(a[0]);
      case Builtin::kIndex:
        return IndexFn(a[0], a.subspan(1));
      case Builtin::kSlice:
        // Bit 0 belongs to the item being sliced, so the shift lines the bits up with the indexes.
        // In slice .s .n with .n from a map, bit 1 is set and the index is refused; written as
        // (.n) it passes, because EvalPipeline clears the mark.
        return SliceFn(a[0], a.subspan(1), iface >> 1);
      case Builtin::kCall:
        return CallFn(a[0], a.subspan(1));
      case Builtin::kPrint:
      case Builtin::kPrintln:
      case Builtin::kPrintf: {
        std::string s;
        bool whole = fn == Builtin::kPrint     ? Sprint(s, a, room)
                     : fn == Builtin::kPrintln ? Sprintln(s, a, room)
                                               : Sprintf(s, a[0].AsString(), a.subspan(1), room);
        if (!whole) return base::Fail(FunctionBytesError());
        return Value::String(std::move(s));
      }
      case Builtin::kHtml:
      case Builtin::kJs:
      case Builtin::kUrlquery: {
        std::optional<std::string> text = EvalArgs(a, room);
        if (!text) return base::Fail(FunctionBytesError());
        if (fn == Builtin::kHtml) return Value::String(HtmlEscape(*text, room));
        if (fn == Builtin::kJs) return Value::String(JsEscape(*text, room));
        return Value::String(QueryEscape(*text, room));
      }
      case Builtin::kEq:
        return boolean(Eq(a[0], a.subspan(1)));
      // SignatureOf fixes ne at two arguments, so negating Eq means "different from the other
      // value"; Eq's rule of matching one of many does not come into play.
      case Builtin::kNe: {
        auto r = Eq(a[0], a.subspan(1));
        if (!r) return base::Fail(r.error());
        return Value::Bool(!*r);
      }
      case Builtin::kLt:
        return boolean(Lt(a[0], a[1]));
      case Builtin::kLe:
        return boolean(Le(a[0], a[1]));
      // Greater-than is the negation of Le and greater-or-equal that of Lt, so both refuse the
      // same types with the same messages.
      case Builtin::kGt: {
        auto r = Le(a[0], a[1]);
        if (!r) return base::Fail(r.error());
        return Value::Bool(!*r);
      }
      case Builtin::kGe: {
        auto r = Lt(a[0], a[1]);
        if (!r) return base::Fail(r.error());
        return Value::Bool(!*r);
      }
      default:
        return base::Fail("unknown function");
    }
  }

  void PrintValue(const Node* n, const Value& v) {
    // The pipeline has moved the current node; an error here belongs to the whole action.
    At(n);
    switch (v.kind()) {
      case Value::Kind::kInvalid:
      case Value::Kind::kNil:
        Write("<no value>");
        return;
      case Value::Kind::kFunc:
        Errorf("can't print " + NodeString(n) + " of type " + TypeName(v));
      // Strings go straight to the output without a copy. Other kinds are formatted into scratch_,
      // whose memory is kept from one value to the next.
      case Value::Kind::kString:
        Write(v.AsString());
        return;
      default:
        scratch_.clear();
        PrintV(scratch_, v);
        Write(scratch_);
    }
  }

  // These three are references, so the set, the output string and the limits must outlive the
  // State.
  const TemplateSet& set_;
  std::string& out_;
  const Limits& limits_;
  size_t written_ = 0;         // bytes written to out_ by this execution
  size_t function_bytes_ = 0;  // text made by functions so far
  uint64_t steps_ = 0;
  std::string scratch_;  // a value printed, before it is written
  const Tree* tmpl_ = nullptr;
  const Node* node_ = nullptr;
  std::vector<Var> vars_;
  size_t frame_ = 0;  // first variable of the running template
  int depth_ = 0;
  const char* stack_base_ = nullptr;
  size_t stack_budget_ = 0;
  size_t stack_outer_ = 0;  // stack used on the threads the current one continues
  int segments_ = 0;  // threads the running chain of template calls is on
};

}  // namespace
}  // namespace internal

base::Result<Template> Template::Parse(std::string name, std::string_view text,
                                       const Limits& limits) {
  auto set = internal::ParseSet(std::move(name), text, limits.max_nodes);
  if (!set) return base::Fail(set.error());
  auto impl = std::make_shared<Impl>();
  // The parsed set is held as const and shared, so executions only read it; what changes while a
  // template runs is kept in the State.
  impl->set = std::move(*set);
  return Template(std::move(impl));
}

const std::string& Template::Name() const { return impl_->set->name; }

base::Result<void> Template::ExecuteTo(const Value& data, std::string& out,
                                       const Limits& limits) const {
  const internal::TemplateSet& set = *impl_->set;
  const internal::Tree* root = set.Lookup(set.name);
  // Two cases give the same error: no template under the root name, or one whose tree has no
  // nodes.
  if (root == nullptr || root->root == nullptr) {
    return base::Fail("template: " + base::GoQuote(set.name) +
                      " is an incomplete or empty template");
  }
  internal::State state(set, out, limits);
  try {
    state.Run(root, data);
  } catch (const internal::ExecError& e) {
    return base::Fail(e.message);
  }
  return base::Ok();
}

base::Result<std::string> Template::Execute(const Value& data, const Limits& limits) const {
  std::string out;
  auto r = ExecuteTo(data, out, limits);
  // On failure the partial text is dropped with the local string. A caller that wants to keep it
  // must use ExecuteTo.
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace gotmpl
