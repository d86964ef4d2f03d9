/*
 * Checks that a sink set with SetLogOutput gets one call per line, without line endings, from both
 * LogLine and HandleError, and gets nothing more once the output is reset to nullptr.
 */
#include "kube/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kube {
namespace {

using ::testing::ElementsAre;

TEST(LogOutput, EachLineReachesTheSinkOnItsOwn) {
  std::vector<std::string> lines;
  SetLogOutput([&](std::string_view line) { lines.emplace_back(line); });
  LogLine("one");
  LogLine("two\nthree\r\n");
  HandleError(base::Wrap(base::Error("refused"), "reloading discovery"));
  SetLogOutput(nullptr);
  LogLine("to standard error, not the sink");
  EXPECT_THAT(lines, ElementsAre("one", "two", "three", "reloading discovery: refused"));
}

}  // namespace
}  // namespace kube
