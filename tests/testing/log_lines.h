// Log lines in the JSON format, read back: a run's standard output or a
// captured logger's text.
#ifndef QUILLON_TESTING_LOG_LINES_H_
#define QUILLON_TESTING_LOG_LINES_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The log entries of `out`, parsed; every line must be one JSON object.
inline std::vector<nlohmann::json> LogEntries(const std::string& out) {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(entry.is_object()) << line;
    if (entry.is_object()) entries.push_back(entry);
  }
  return entries;
}

// The messages of the error-level entries of `out`, in order.
inline std::vector<std::string> ErrorMessages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const auto& e : LogEntries(out)) {
    if (e["level"] == "error") msgs.push_back(e["msg"].get<std::string>());
  }
  return msgs;
}

}  // namespace testing_support

#endif  // QUILLON_TESTING_LOG_LINES_H_
