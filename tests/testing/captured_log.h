// A debug-level JSON logger writing into a string, whose entries the tests
// read back.
#ifndef QUILLON_TESTING_CAPTURED_LOG_H_
#define QUILLON_TESTING_CAPTURED_LOG_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "testing/log_lines.h"

namespace testing_support {

class CapturedLog {
 public:
  CapturedLog()
      : logger_(std::make_shared<logging::Output>(out_), logging::Level::kDebug,
                std::make_shared<logging::JSONFormatter>()) {}
  const logging::Logger& logger() const { return logger_; }
  std::vector<nlohmann::json> Entries() const { return LogEntries(out_.str()); }
  // The entries with this message.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> found;
    for (auto& e : Entries()) {
      if (e.value("msg", "") == msg) found.push_back(e);
    }
    return found;
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  logging::Logger logger_;
};

}  // namespace testing_support

#endif  // QUILLON_TESTING_CAPTURED_LOG_H_
