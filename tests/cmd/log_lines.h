// The log lines a run of the program wrote on standard output, read back.
#ifndef QUILLON_TESTS_CMD_LOG_LINES_H_
#define QUILLON_TESTS_CMD_LOG_LINES_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace cmd_testing {

// The log entries of a run, parsed; every line must be one JSON object.
inline std::vector<nlohmann::json> Entries(const std::string& out) {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(entry.is_object()) << line;
    if (entry.is_object()) entries.push_back(entry);
  }
  return entries;
}

// The messages of the run's error-level entries, in order.
inline std::vector<std::string> ErrorMessages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const auto& e : Entries(out)) {
    if (e["level"] == "error") msgs.push_back(e["msg"].get<std::string>());
  }
  return msgs;
}

}  // namespace cmd_testing

#endif  // QUILLON_TESTS_CMD_LOG_LINES_H_
