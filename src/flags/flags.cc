/*
 * Parses command-line arguments into variables the caller owns and prints usage text in pflag's
 * layout. A typed definition stores the default in the variable, wraps its pointer in a Value and
 * registers a Flag, so definitions must come before Parse. Parse walks the arguments: a long flag
 * goes through Lookup and Set to Value::Set, which converts the text and writes the variable,
 * while positional arguments collect in args_. Each Flag is shared between formal_, for lookup by
 * name, and ordered_, for definition order. Syntax and value errors pass through the member Fail,
 * and handling_ decides whether they end the process.
 */
#include "flags/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strconv.h"

namespace flags {
namespace {

// The pointer is borrowed, here and in the value classes below: the variable must outlive the
// value and any FlagSet that shares its flag.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Result<void> Set(std::string_view text) override {
    *p_ = std::string(text);
    return base::Ok();
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Result<void> Set(std::string_view text) override {
    auto v = base::ParseBool(text);
    // The variable is written only once the text has parsed, so a refused argument leaves the
    // earlier value standing. The duration and float classes keep the same order.
    if (!v) return base::Fail(v.error());
    *p_ = *v;
    return base::Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  base::Result<void> Set(std::string_view text) override {
    auto v = base::ParseDuration(text);
    if (!v) return base::Fail(v.error());
    *p_ = *v;
    return base::Ok();
  }
  std::string String() const override { return base::FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  base::Duration* p_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  base::Result<void> Set(std::string_view text) override {
    auto v = base::ParseFloat(text);
    if (!v) return base::Fail(v.error());
    *p_ = *v;
    return base::Ok();
  }
  std::string String() const override { return base::FormatFloat(*p_); }
  std::string Type() const override { return "float64"; }

 private:
  double* p_;
};

// Whether the usage listing leaves the default out, as pflag decides it.
bool DefaultIsZero(const Flag& flag) {
  // For the types named here the test reads def_value, the text taken at definition, so a value
  // set later does not change what the listing shows.
  const std::string type = flag.value->Type();
  if (type == "bool") return flag.def_value == "false";
  if (type == "duration") return flag.def_value == "0" || flag.def_value == "0s";
  if (type == "float64") return flag.def_value == "0";
  if (type == "string") return flag.def_value.empty();
  // pflag looks at the current value of other kinds.
  const std::string now = flag.value->String();
  return now == "false" || now == "<nil>" || now.empty() || now == "0";
}

// pflag's UnquoteUsage: a `name` in back quotes names the value, else the
// type word does.
void UnquoteUsage(const Flag& flag, std::string& name, std::string& usage) {
  usage = flag.usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    // With the usage "write to `FILE` now", name becomes FILE and usage "write to FILE now". Only
    // the first pair of back quotes is treated this way.
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return;
    }
  }
  // Also reached when a back quote is never closed; it then stays in the help text.
  name = flag.value->Type();
  // An empty name makes FlagUsages print the flag without a value word, as a bool can be given
  // bare.
  if (name == "bool") {
    name.clear();
  } else if (name == "float64") {
    name = "float";
  } else if (name == "int64") {
    name = "int";
  } else if (name == "uint64") {
    name = "uint";
  }
}

}  // namespace

std::string QuoteRune(char32_t r) { return base::GoQuoteRune(r); }

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::ostream& FlagSet::err() const { return err_ ? *err_ : std::cerr; }

void FlagSet::Define(std::shared_ptr<Value> value, std::string name, std::string usage) {
  auto flag = std::make_shared<Flag>();
  // The default's text is read back through the Value, so the variable must already hold the
  // default here. That is why the typed definitions assign *p before they call Define.
  flag->def_value = value->String();
  flag->value = std::move(value);
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  // Lets ParseLongArg accept a bare --name as true without taking the next argument.
  if (flag->value->Type() == "bool") flag->no_opt_def_value = "true";
  if (!AddFlag(flag)) {
    // A programming error; the first definition stays in force.
    err() << name_ << " flag redefined: " << flag->name << "\n";
  }
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Define(std::make_shared<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::make_shared<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(base::Duration* p, std::string name, base::Duration value,
                          std::string usage) {
  *p = value;
  Define(std::make_shared<DurationValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Float64Var(double* p, std::string name, double value, std::string usage) {
  *p = value;
  Define(std::make_shared<Float64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// The empty deleter leaves ownership with the caller, who must keep the value alive as long as any
// set holds the flag.
void FlagSet::Var(Value* value, std::string name, std::string usage) {
  Define(std::shared_ptr<Value>(value, [](Value*) {}), std::move(name), std::move(usage));
}

bool FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  // Refusing a duplicate before touching either container keeps formal_ and ordered_ holding the
  // same flags.
  if (formal_.contains(flag->name)) return false;
  ordered_.push_back(flag);
  formal_.emplace(flag->name, std::move(flag));
  return true;
}

// Flags are shared, not copied: a value, a changed mark or a hidden mark set through one set shows
// in the other. A name already defined here is skipped silently and keeps its own flag.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& flag : other.ordered_) AddFlag(flag);
}

base::Result<void> FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    return base::Fail("flag " + base::GoQuote(name) + " does not exist");
  }
  // An empty deprecated text means "not deprecated" to Set and FlagUsages, so it cannot serve as a
  // message.
  if (message.empty()) {
    return base::Fail("deprecated message for flag " + base::GoQuote(name) + " must be set");
  }
  flag->deprecated = std::move(message);
  // Hiding only drops the flag from the listing; it still parses, and Set prints the message on
  // each successful use.
  flag->hidden = true;
  return base::Ok();
}

base::Result<void> FlagSet::MarkHidden(std::string_view name) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    return base::Fail("flag " + base::GoQuote(name) + " does not exist");
  }
  flag->hidden = true;
  return base::Ok();
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

base::Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return base::Fail("no such flag -" + std::string(name));
  // A refused value returns before changed is set and before any deprecation notice.
  if (auto set = flag->value->Set(value); !set) {
    return base::Fail("invalid argument " + base::GoQuote(value) + " for " +
                      base::GoQuote("--" + flag->name) + " flag: " + set.error().Message());
  }
  flag->changed = true;
  if (!flag->deprecated.empty()) {
    err() << "Flag --" << flag->name << " has been deprecated, " << flag->deprecated << "\n";
  }
  return base::Ok();
}

std::vector<const Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  out.reserve(ordered_.size());
  // Sorted output relies on formal_'s iteration order; otherwise flags come in the order they were
  // added.
  if (sort_flags_) {
    for (const auto& [name, flag] : formal_) out.push_back(flag.get());
  } else {
    for (const auto& flag : ordered_) out.push_back(flag.get());
  }
  return out;
}

std::string FlagSet::FlagUsages() const {
  // Each line is "      --name type" then, aligned past the longest such
  // head, the help text; the marker position is filled in once the widest
  // head is known.
  struct Line {
    std::string head;
    std::string tail;
  };
  std::vector<Line> lines;
  size_t max_len = 0;
  for (const Flag* flag : Flags()) {
    // Skipped before max_len is updated, so a hidden flag does not widen the column.
    if (flag->hidden) continue;
    Line line;
    line.head = "      --" + flag->name;
    std::string varname, usage;
    UnquoteUsage(*flag, varname, usage);
    if (!varname.empty()) line.head += " " + varname;
    if (!flag->no_opt_def_value.empty()) {
      const std::string type = flag->value->Type();
      if (type == "string") {
        line.head += "[=\"" + flag->no_opt_def_value + "\"]";
      } else if (type == "bool") {
        if (flag->no_opt_def_value != "true") line.head += "[=" + flag->no_opt_def_value + "]";
      } else {
        line.head += "[=" + flag->no_opt_def_value + "]";
      }
    }
    // Heads "      --v" (9 characters) and "      --file string" (19) give max_len 20. Both help
    // texts then start after max_len + 2 = 22 characters, the width of indent: 9 + 1 + 11 + 1 and
    // 19 + 1 + 1 + 1.
    max_len = std::max(max_len, line.head.size() + 1);
    line.tail = usage;
    if (!DefaultIsZero(*flag)) {
      if (flag->value->Type() == "string") {
        line.tail += " (default " + base::GoQuote(flag->def_value) + ")";
      } else {
        line.tail += " (default " + flag->def_value + ")";
      }
    }
    if (!flag->deprecated.empty()) line.tail += " (DEPRECATED: " + flag->deprecated + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  const std::string indent(max_len + 2, ' ');
  for (const Line& line : lines) {
    out += line.head;
    out += ' ';
    out.append(max_len - line.head.size(), ' ');
    out += ' ';
    // Continuation lines of a help text line up under its first line.
    for (char c : line.tail) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

void FlagSet::PrintUsage() const {
  // A custom usage function replaces the whole text, heading included.
  if (usage_) {
    usage_();
    return;
  }
  err() << "Usage of " << name_ << ":\n" << FlagUsages();
}

// Inside the class, plain Fail is this member, which may print; base::Fail only turns an error
// into a result. Hence the nested calls in the parsing methods.
base::Error FlagSet::Fail(std::string message) {
  base::Error error(std::move(message));
  if (handling_ != ErrorHandling::kContinueOnError) {
    err() << error.Message() << "\n";
    PrintUsage();
  }
  return error;
}

base::Result<void> FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  // Only the positional arguments start afresh; flag values and changed marks from an earlier
  // Parse remain.
  args_.clear();
  auto result = ParseArgs(arguments);
  // A help request is an error result too, so under any other handling it takes the same exit path
  // as a bad flag.
  if (result || handling_ == ErrorHandling::kContinueOnError) return result;
  (out_ ? *out_ : std::cout) << result.error().Message() << std::endl;
  err().flush();
  // exit_ stands in for std::exit and may return; the caller then still receives the error.
  if (exit_) {
    exit_(2);
  } else {
    std::exit(2);
  }
  return result;
}

base::Result<void> FlagSet::ParseArgs(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size();) {
    const std::string& s = arguments[i++];
    // A lone "-" and an empty argument count as positional.
    if (s.size() < 2 || s[0] != '-') {
      if (!interspersed_) {
        // i has already moved past s, hence the - 1: s and everything after it, flags included,
        // become positional.
        args_.insert(args_.end(), arguments.begin() + static_cast<long>(i) - 1, arguments.end());
        return base::Ok();
      }
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        args_.insert(args_.end(), arguments.begin() + static_cast<long>(i), arguments.end());
        return base::Ok();
      }
      // The returned index tells how much was consumed. For {"--file", "a", "b"} with a string
      // flag, index 0 goes in and 2 comes back, leaving "b" as positional.
      auto next = ParseLongArg(arguments, i - 1);
      if (!next) return base::Fail(next.error());
      i = *next;
    } else {
      if (auto r = ParseShortArg(s); !r) return r;
    }
  }
  return base::Ok();
}

base::Result<size_t> FlagSet::ParseLongArg(const std::vector<std::string>& args, size_t i) {
  const std::string& s = args[i];
  std::string_view name = std::string_view(s).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(Fail("bad flag syntax: " + s));
  }
  const size_t eq = name.find('=');
  // Kept apart from value because "--name=" gives an explicit empty value, which must not fall
  // back to the default or the next argument.
  const bool has_value = eq != std::string_view::npos;
  std::string_view value;
  if (has_value) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // Tested only after Lookup fails, so a defined flag named help takes precedence. The usage is
    // printed here whatever handling_ says.
    if (name == "help") {
      PrintUsage();
      return base::Fail(std::string(kHelpRequested));
    }
    return base::Fail(Fail("unknown flag: --" + std::string(name)));
  }
  size_t next = i + 1;
  if (!has_value) {
    // For a bool, "--verbose false" therefore sets true and leaves "false" as positional; only
    // "--verbose=false" turns it off.
    if (!flag->no_opt_def_value.empty()) {
      value = flag->no_opt_def_value;
    } else if (next < args.size()) {
      // Taken even when it begins with a dash: "--file --x" stores "--x" in a string flag.
      value = args[next++];
    } else {
      return base::Fail(Fail("flag needs an argument: " + s));
    }
  }
  if (auto set = Set(flag->name, value); !set) {
    return base::Fail(Fail(set.error().Message()));
  }
  return next;
}

base::Result<void> FlagSet::ParseShortArg(std::string_view arg) {
  // No flag of ours has a one-letter form, so only -h (help) is known; the
  // first other letter is reported the way pflag reports it.
  const std::string_view shorthands = arg.substr(1);
  // Go test binaries pass -test.* through every flag set; pflag drops them.
  if (shorthands.starts_with("test.")) return base::Ok();
  // ParseArgs passes at least two characters, so shorthands is not empty. Only the first letter
  // counts: "-help" prints the usage, and "-file" is reported as unknown 'f'.
  const char c = shorthands[0];
  if (c == 'h') {
    PrintUsage();
    return base::Fail(std::string(kHelpRequested));
  }
  // The cast to unsigned char keeps a byte of 0x80 or above from sign-extending into a huge code
  // point where char is signed.
  return base::Fail(Fail("unknown shorthand flag: " + QuoteRune(static_cast<unsigned char>(c)) +
                         " in -" + std::string(shorthands)));
}

}  // namespace flags
