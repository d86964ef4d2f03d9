// Command-line flag sets with the behaviour of Go's spf13/pflag, which the
// program's users and deployments know: long flags (--name=value or
// --name value), booleans with an optional value, flags between other
// arguments, "--" to end flags, deprecation notices, and pflag's usage
// listing and error messages, word for word.
#ifndef QUILLON_FLAGS_FLAGS_H_
#define QUILLON_FLAGS_FLAGS_H_

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace flags {

// A flag's value: parses text into its destination and shows it again.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The type word of the usage listing ("string", "duration", ...).
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<Value> value;
  // The value's text when the flag was defined.
  std::string def_value;
  // The value used when the flag is given without "=value" (booleans: "true").
  std::string no_opt_def_value;
  // Non-empty: the flag is deprecated and this says what to do instead.
  std::string deprecated;
  bool hidden = false;
  bool changed = false;
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // report, then call the exit function with status 2
};

// pflag's error for --help / -h.
inline constexpr std::string_view kHelpRequested = "pflag: help requested";

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  const std::string& name() const { return name_; }

  // Whether flags may follow non-flag arguments (default true).
  void SetInterspersed(bool interspersed) { interspersed_ = interspersed; }
  // Whether the usage listing is sorted by name (default true); otherwise it
  // follows definition order.
  void SetSortFlags(bool sort) { sort_flags_ = sort; }
  // Messages and usage (default std::cerr).
  void SetOutput(std::ostream* out) { err_ = out; }
  // Where exit-on-error repeats the message (default std::cout).
  void SetStdout(std::ostream* out) { out_ = out; }
  // Called with status 2 in exit-on-error mode (default std::exit). When it
  // returns, Parse returns the error.
  void SetExitFunc(std::function<void(int)> exit) { exit_ = std::move(exit); }
  // Replaces the "Usage of <name>:" listing written on errors and --help.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Definitions. The destination must outlive the flag set; it is set to
  // `value` now. Defining a name twice keeps the first definition.
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void DurationVar(base::Duration* p, std::string name, base::Duration value, std::string usage);
  void Float64Var(double* p, std::string name, double value, std::string usage);
  // A custom value; the flag set shares ownership.
  void Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  // A custom value owned by the caller, which must outlive the flag set.
  void Var(Value* value, std::string name, std::string usage);
  // Adds an already made flag (shared, not copied). False when the name is
  // taken.
  bool AddFlag(std::shared_ptr<Flag> flag);
  // Adds every flag of `other` whose name is still free; the flags are
  // shared, so values parsed here land in other's destinations.
  void AddFlagSet(const FlagSet& other);

  // Hides the flag from the usage listing and makes each use of it write
  // "Flag --<name> has been deprecated, <message>".
  base::Result<void> MarkDeprecated(std::string_view name, std::string message);
  base::Result<void> MarkHidden(std::string_view name);

  Flag* Lookup(std::string_view name) const;
  // Sets a flag as the command line would (with the deprecation notice).
  base::Result<void> Set(std::string_view name, std::string_view value);

  // Parses the arguments after the program name.
  base::Result<void> Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }
  // The non-flag arguments.
  const std::vector<std::string>& Args() const { return args_; }

  // Flags sorted by name (or in definition order), hidden ones included.
  std::vector<const Flag*> Flags() const;
  // One line per visible flag, pflag's FlagUsages layout.
  std::string FlagUsages() const;
  // "Usage of <name>:" and the listing, on the output stream.
  void PrintUsage() const;

 private:
  base::Result<void> ParseArgs(const std::vector<std::string>& arguments);
  base::Result<size_t> ParseLongArg(const std::vector<std::string>& args, size_t i);
  base::Result<void> ParseShortArg(std::string_view arg);
  base::Error Fail(std::string message);
  void Define(std::shared_ptr<Value> value, std::string name, std::string usage);
  std::ostream& err() const;

  std::string name_;
  ErrorHandling handling_;
  bool interspersed_ = true;
  bool sort_flags_ = true;
  bool parsed_ = false;
  std::ostream* err_ = nullptr;
  std::ostream* out_ = nullptr;
  std::function<void(int)> exit_;
  std::function<void()> usage_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> formal_;
  std::vector<std::shared_ptr<Flag>> ordered_;
  std::vector<std::string> args_;
};

// Go's %q of a single byte taken as a rune ('x', '\n', 'Ã').
std::string QuoteRune(char32_t r);

}  // namespace flags

#endif  // QUILLON_FLAGS_FLAGS_H_
