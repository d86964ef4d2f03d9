/*
 * Parses the log level and format given as flags and builds loggers from them. Flags sets the
 * defaults and binds both values, so it runs before parsing; Logger then reads whatever the values
 * hold. A rejected name leaves the earlier setting in place.
 */
#include "log/logconfig.h"

#include <unistd.h>

#include "base/quote.h"

namespace logging {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace

std::function<bool()> isTerminal = StdoutIsTerminal;

base::Result<void> levelVal::Set(std::string_view text) {
  const std::string name = Lower(text);
  Level level;
  if (name == "panic") {
    level = Level::kPanic;
  } else if (name == "fatal") {
    level = Level::kFatal;
  } else if (name == "error") {
    level = Level::kError;
  } else if (name == "warn" || name == "warning") {
    level = Level::kWarning;
  } else if (name == "info") {
    level = Level::kInfo;
  } else if (name == "debug") {
    level = Level::kDebug;
  } else if (name == "trace") {
    level = Level::kTrace;
  } else {
    return base::Fail("not a valid log level: " + base::GoQuote(text));
  }
  code = static_cast<uint32_t>(level);
  return base::Ok();
}

std::string levelVal::String() const {
  if (code > static_cast<uint32_t>(Level::kTrace)) return "unknown";
  return std::string(LevelName(static_cast<Level>(code)));
}

base::Result<void> formatVal::Set(std::string_view text) {
  std::string name = Lower(text);
  if (name != "auto" && name != "json" && name != "text") {
    return base::Fail("must be \"json\" or \"text\"");
  }
  value = std::move(name);
  return base::Ok();
}

std::shared_ptr<const logging::Formatter> formatVal::Formatter() const {
  std::string chosen = value;
  // With "auto" and output piped to a file, isTerminal gives false and JSON is chosen; an explicit
  // "text" there still gives text, without colour.
  if (chosen == "auto") chosen = isTerminal() ? "text" : "json";
  if (chosen == "json") return std::make_shared<JSONFormatter>();
  return std::make_shared<TextFormatter>(
      TextFormatter::Options{.full_timestamp = true, .colored = isTerminal()});
}

flags::FlagSet Config::Flags() {
  // Settings parsed earlier are lost on a second call, since both are written before the flags are
  // bound.
  level.code = static_cast<uint32_t>(Level::kInfo);
  format.value = "auto";
  flags::FlagSet set("log", flags::ErrorHandling::kExitOnError);
  set.Var(&level, "log-level", "Log level (\"debug\", \"info\", \"warn\", or \"error\").");
  set.Var(&format, "log-format", "Log format (\"json\", \"text\", or \"auto\").");
  return set;
}

logging::Logger Config::Logger(std::ostream& out) const {
  // Each call makes a new Output holding a reference to the stream, so the stream must outlive the
  // logger and the copies derived from it, which share that Output and its lock.
  return logging::Logger(std::make_shared<Output>(out), static_cast<Level>(level.code),
                         format.Formatter());
}

}  // namespace logging
