// Logging settings of the command line ("log-level", "log-format") and the
// loggers built from them.
#ifndef QUILLON_LOG_LOGCONFIG_H_
#define QUILLON_LOG_LOGCONFIG_H_

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "flags/flags.h"
#include "log/logger.h"

namespace logging {

// The "log-level" value: a level code, set by name in any letter case
// ("warn" and "warning" both give 3).
class levelVal : public flags::Value {
 public:
  uint32_t code = static_cast<uint32_t>(Level::kInfo);

  base::Result<void> Set(std::string_view text) override;
  // The level's name ("warning" for 3), "unknown" for other codes.
  std::string String() const override;
  std::string Type() const override { return "level"; }
};

// The "log-format" value: "auto", "json" or "text" (stored in lower case).
class formatVal : public flags::Value {
 public:
  std::string value = "auto";

  base::Result<void> Set(std::string_view text) override;
  std::string String() const override { return value; }
  std::string Type() const override { return "format"; }
  // JSON, or text with full time stamps. "auto" asks isTerminal on every
  // call: text at a terminal, JSON otherwise. Text at a terminal is coloured.
  std::shared_ptr<const logging::Formatter> Formatter() const;
};

// Whether standard output is a terminal; replaceable for tests.
extern std::function<bool()> isTerminal;

struct Config {
  levelVal level;
  formatVal format;

  // Resets both settings to their defaults (info, auto) and returns the flag
  // set "log" bound to them. The record must outlive the flag set.
  flags::FlagSet Flags();
  // A new logger from the settings as they stand now, writing to `out`.
  logging::Logger Logger(std::ostream& out = std::cout) const;
};

}  // namespace logging

#endif  // QUILLON_LOG_LOGCONFIG_H_
