/*
 * Renders log entries as JSON or text lines and writes them to a stream. Log drops an entry less
 * severe than the logger's level, stamps the others with the clock, has the formatter make a full
 * line and passes that to Output, whose mutex keeps lines from loggers sharing it whole. The
 * printf-style methods and LineWriter end in Log too. Both formatters first move fields that clash
 * with the fixed keys. Derived loggers copy the fields but share output and formatter.
 */
#include "log/logger.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/quote.h"
#include "base/strconv.h"

namespace logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FormatTime(base::Time t) {
  // Rounds down rather than towards zero, so a moment half a second before the epoch gives -1, not
  // 0.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = '+';
  if (off < 0) {
    sign = '-';
    off = -off;
  }
  // An offset of -12600 seconds has become 12600 with sign '-' here: 12600 / 3600 is 3 and 210 %
  // 60 is 30, giving "-03:30". Dropping the sign first keeps both parts positive.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

namespace {

// Go's encoding/json string form, HTML-safe, invalid UTF-8 replaced.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    // Size 1 tells a byte that failed to decode from a genuine U+FFFD, which takes three bytes and
    // is copied as it stands.
    if (r.rune == 0xFFFD && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// encoding/json's float64 form: plain decimals, exponent form outside
// [1e-6, 1e21) with "e-07" shortened to "e-7".
std::string JSONFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  const double abs = std::fabs(v);
  char buf[64];
  // Zero is below 1e-6 too, but is excluded so that it prints as "0".
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr - buf);
  const size_t n = out.size();
  // 1e-7 is printed as "1e-07", five characters: out[1] is 'e', out[2] is '-', out[3] is '0', and
  // erasing index 3 leaves "1e-7". Endings such as "e-10" and "e+21" fail the test and stay.
  if (exp && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

// Recurses into objects and arrays, so nested text and floats get the same escaping and number
// form as top-level ones, which dump() on the whole value would not give.
void AppendJSON(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendJSON(out, e);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += JSONFloat(v.get<double>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      out += v.dump();
      return;
    default:
      out += "null";
      return;
  }
}

// The text form of a field value, as Go's fmt.Sprint shows it.
std::string SprintValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    default: {
      std::string out;
      AppendJSON(out, v);
      return out;
    }
  }
}

// The entry's fields with the keys that clash with the fixed ones moved
// under "fields.<key>".
Fields ResolveClashes(const Fields& fields) {
  // A field "msg" becomes "fields.msg" and survives beside the entry's own message. Without a
  // clash the map is copied unchanged.
  if (!fields.contains("level") && !fields.contains("msg") && !fields.contains("time")) {
    return fields;
  }
  Fields out;
  for (const auto& [k, v] : fields) {
    if (k == "level" || k == "msg" || k == "time") {
      out["fields." + k] = v;
    } else {
      out.emplace(k, v);
    }
  }
  return out;
}

// Go's %-44s: pads to 44 runes.
void AppendPadded(std::string& out, std::string_view s, size_t width) {
  // Counts runes, not bytes: "é" is two bytes but one rune, so a width of 44 adds 43 blanks.
  // Longer text is never cut.
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    i += static_cast<size_t>(base::DecodeRune(s.substr(i)).size);
    ++runes;
  }
  out.append(s);
  if (runes < width) out.append(width - runes, ' ');
}

}  // namespace

std::string QuoteTextValue(std::string_view value) {
  // One character outside the bare set gets the whole value quoted. The colons from FormatTime do
  // this, so the uncoloured form shows its time in quotes.
  for (char c : value) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                      c == '+';
    if (!bare) return base::GoQuote(value);
  }
  return std::string(value);
}

std::string JSONFormatter::Format(const Entry& entry) const {
  Fields data = ResolveClashes(entry.fields);
  // Assigning these before the clashes are moved would destroy the caller's values. The map sorts
  // them in with the fields, so "app" comes before "level".
  data["level"] = std::string(LevelName(entry.level));
  data["msg"] = entry.message;
  data["time"] = FormatTime(entry.time);
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    AppendJSON(out, v);
  }
  out += "}\n";
  return out;
}

TextFormatter::TextFormatter(Options options)
    : options_(options), start_(std::chrono::system_clock::now()) {}

std::string TextFormatter::Format(const Entry& entry) const {
  const Fields data = ResolveClashes(entry.fields);
  std::string out;
  if (!options_.colored) {
    out += "time=" + QuoteTextValue(FormatTime(entry.time));
    out += " level=" + QuoteTextValue(LevelName(entry.level));
    if (!entry.message.empty()) out += " msg=" + QuoteTextValue(entry.message);
    for (const auto& [k, v] : data) {
      out += ' ';
      out += k;
      out += '=';
      out += QuoteTextValue(SprintValue(v));
    }
    out += '\n';
    return out;
  }

  int color = 36;  // info: blue
  switch (entry.level) {
    case Level::kDebug:
    case Level::kTrace:
      color = 37;
      break;
    case Level::kWarning:
      color = 33;
      break;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      color = 31;
      break;
    default:
      break;
  }
  std::string level_text(LevelName(entry.level));
  for (char& c : level_text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Cuts as well as pads: "WARNING" becomes "WARN" and "ERROR" becomes "ERRO", so the brackets
  // that follow line up.
  level_text.resize(4, ' ');
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::string color_on = "\x1b[" + std::to_string(color) + "m";
  out += color_on + level_text + "\x1b[0m[";
  if (options_.full_timestamp) {
    out += FormatTime(entry.time);
  } else {
    char buf[32];
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.time - start_).count();
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(secs));
    out += buf;
  }
  out += "] ";
  // One blank before each field, none after the message when there are none.
  AppendPadded(out, message, 44);
  for (const auto& [k, v] : data) {
    out += ' ' + color_on + k + "\x1b[0m=";
    out += QuoteTextValue(SprintValue(v));
  }
  out += '\n';
  return out;
}

void Output::Write(std::string_view line) {
  // The lock covers the flush too, so a line is handed on completely before another thread's line
  // starts.
  std::lock_guard<std::mutex> lock(mu_);
  stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream_.flush();
}

// The clock is kept as a bare pointer and must outlive the logger and its copies; null means the
// real clock.
Logger::Logger(std::shared_ptr<Output> output, Level level,
               std::shared_ptr<const Formatter> formatter, const base::Clock* clock)
    : output_(std::move(output)), level_(level), formatter_(std::move(formatter)), clock_(clock) {}

Logger Logger::WithField(std::string key, nlohmann::json value) const {
  Logger copy = *this;
  copy.fields_.insert_or_assign(std::move(key), std::move(value));
  return copy;
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger copy = *this;
  for (const auto& [k, v] : fields) copy.fields_.insert_or_assign(k, v);
  return copy;
}

Logger Logger::WithError(const base::Error& err) const { return WithField("error", err.Message()); }

void Logger::Log(Level level, std::string_view message) const {
  if (!Enabled(level) || !output_ || !formatter_) return;
  Entry entry{clock_ ? clock_->Now() : base::RealClock().Now(), level, std::string(message),
              fields_};
  output_->Write(formatter_->Format(entry));
}

namespace {

std::string VFormat(const char* format, va_list args) {
  // vsnprintf uses up the list it is given, so the first pass runs on a copy and args stays fresh
  // for the second.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the closing NUL: 255 characters fit the 256-byte buffer, while 256 need the
  // second pass, into a 257-byte string cut back to 256 afterwards.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Checks the level first, so a disabled call formats nothing. The steps form a macro because
// va_start must run inside the variadic function itself and name its last fixed parameter, format.
#define QUILLON_LOGF(level)                    \
  if (!Enabled(level)) return;                 \
  va_list args;                                \
  va_start(args, format);                      \
  std::string message = VFormat(format, args); \
  va_end(args);                                \
  Log(level, message);

void Logger::Logf(Level level, const char* format, ...) const { QUILLON_LOGF(level) }
void Logger::Errorf(const char* format, ...) const { QUILLON_LOGF(Level::kError) }
void Logger::Warnf(const char* format, ...) const { QUILLON_LOGF(Level::kWarning) }
void Logger::Infof(const char* format, ...) const { QUILLON_LOGF(Level::kInfo) }
void Logger::Debugf(const char* format, ...) const { QUILLON_LOGF(Level::kDebug) }

#undef QUILLON_LOGF

// Expects the caller to hold mu_. Removing the '\r' here also catches one held from an earlier
// write whose '\n' came later.
void LineWriter::Emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  logger_.Log(level_, line);
}

void LineWriter::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    // Writing "a\nb" logs "a" and holds "b"; writing "c\n" next joins them and logs "bc". The held
    // text is cleared only after Emit, which receives a view into it.
    std::string_view piece = text.substr(start, nl - start);
    if (pending_.empty()) {
      Emit(piece);
    } else {
      pending_.append(piece);
      Emit(pending_);
      pending_.clear();
    }
    start = nl + 1;
  }
  pending_.append(text.substr(start));
}

void LineWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The destructor calls this again after an explicit Close; returning here keeps the held line
  // from being logged twice.
  if (closed_) return;
  closed_ = true;
  if (!pending_.empty()) Emit(pending_);
  pending_.clear();
}

}  // namespace logging
