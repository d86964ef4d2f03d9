// The structured, levelled logger. One entry is one line on the logger's
// output; entries carry fields, written sorted by key. Loggers are cheap
// values: deriving one with an added field copies a small map and shares the
// output and formatter.
#ifndef QUILLON_LOG_LOGGER_H_
#define QUILLON_LOG_LOGGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace logging {

// Level codes, most severe first: a logger at level L writes entries of level
// E when E <= L.
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};
// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// for any other code.
std::string_view LevelName(Level level);

// Field values are JSON values: text, numbers, booleans, or structured.
using Fields = std::map<std::string, nlohmann::json, std::less<>>;

struct Entry {
  base::Time time;
  Level level;
  std::string message;
  Fields fields;
};

// Turns an entry into one line, with its line end.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// One JSON object per line: "level", "msg", "time" and the fields, members
// sorted by key. Text is escaped the way Go's encoding/json escapes it (HTML
// characters included), so lines read the same as those of Go services that
// share a log pipeline with us.
class JSONFormatter : public Formatter {
 public:
  std::string Format(const Entry& entry) const override;
};

// key=value pairs: time, level, msg, then the fields sorted by key. With
// `colored`, the form meant for people at a terminal: a coloured four-letter
// level, the time in brackets and the message padded to 44 characters.
class TextFormatter : public Formatter {
 public:
  struct Options {
    // Whole time stamps; without them the terminal form shows the seconds
    // since the formatter was made.
    bool full_timestamp = false;
    bool colored = false;
  };
  TextFormatter() : TextFormatter(Options{}) {}
  explicit TextFormatter(Options options);
  std::string Format(const Entry& entry) const override;

 private:
  Options options_;
  base::Time start_;
};

// RFC 3339 with whole seconds in local time, "Z" for a zero offset.
std::string FormatTime(base::Time t);
// The text form's value quoting: bare when only ASCII letters, digits and
// -._/@^+ (or empty), else Go-quoted.
std::string QuoteTextValue(std::string_view value);

// Where lines go. Writes of whole lines are serialised.
class Output {
 public:
  explicit Output(std::ostream& stream) : stream_(stream) {}
  void Write(std::string_view line);

 private:
  std::mutex mu_;
  std::ostream& stream_;
};

class Logger {
 public:
  Logger(std::shared_ptr<Output> output, Level level, std::shared_ptr<const Formatter> formatter,
         const base::Clock* clock = nullptr);

  Logger WithField(std::string key, nlohmann::json value) const;
  Logger WithFields(const Fields& fields) const;
  // The error's message under the field "error".
  Logger WithError(const base::Error& err) const;

  bool Enabled(Level level) const { return level <= level_; }
  void Log(Level level, std::string_view message) const;
  void Error(std::string_view message) const { Log(Level::kError, message); }
  void Warn(std::string_view message) const { Log(Level::kWarning, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, message); }
  void Debug(std::string_view message) const { Log(Level::kDebug, message); }
  void Trace(std::string_view message) const { Log(Level::kTrace, message); }

  // printf-style variants; the text is only built when the level is enabled.
  void Logf(Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void Errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  Level level() const { return level_; }
  const Fields& fields() const { return fields_; }

 private:
  std::shared_ptr<Output> output_;
  Level level_;
  std::shared_ptr<const Formatter> formatter_;
  const base::Clock* clock_;
  Fields fields_;
};

// Turns written text into log entries, one entry per line (a line without
// its end is held until the end arrives or the writer is closed). A trailing
// carriage return is dropped with the line end.
class LineWriter {
 public:
  LineWriter(Logger logger, Level level = Level::kInfo)
      : logger_(std::move(logger)), level_(level) {}
  ~LineWriter() { Close(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  void Write(std::string_view text);
  // Logs a held partial line; later writes are dropped.
  void Close();

 private:
  void Emit(std::string_view line);
  std::mutex mu_;
  Logger logger_;
  Level level_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace logging

#endif  // QUILLON_LOG_LOGGER_H_
