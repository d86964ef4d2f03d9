/*
 * Checks how textual log settings become a logger: the level and format values parse names in any
 * letter case, Config binds both to command-line flags, and Config::Logger builds a logger from
 * the record as it stands at that moment. Whether the auto format gives JSON or colored text hangs
 * on the global isTerminal hook, which the fixture saves and restores around each test.
 */
#include "log/logconfig.h"

#include <gtest/gtest.h>

#include <sstream>

namespace logging {
namespace {

class LogConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { isTerminal = saved_; }
  // Copied when the fixture is constructed, before a test body can replace the hook. Without the
  // restore in TearDown, a later test could call a leftover lambda whose captured reference has
  // gone out of scope.
  std::function<bool()> saved_ = isTerminal;
};

TEST_F(LogConfigTest, LevelNames) {
  struct Case {
    const char* in;
    uint32_t code;
    const char* shown;
  };
  const Case cases[] = {{"panic", 0, "panic"},  {"FATAL", 1, "fatal"},     {"Error", 2, "error"},
                        {"WARN", 3, "warning"}, {"warning", 3, "warning"}, {"info", 4, "info"},
                        {"debug", 5, "debug"},  {"TrAcE", 6, "trace"}};
  for (const Case& c : cases) {
    levelVal v;
    ASSERT_TRUE(v.Set(c.in)) << c.in;
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.String(), c.shown);
  }
  levelVal v;
  v.code = 5;
  auto bad = v.Set("verbose");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"verbose\""), std::string::npos);
  EXPECT_EQ(v.code, 5u);  // unchanged
  v.code = 99;
  EXPECT_EQ(v.String(), "unknown");
  EXPECT_EQ(v.Type(), "level");
}

TEST_F(LogConfigTest, FormatNames) {
  formatVal v;
  EXPECT_EQ(v.String(), "auto");
  for (const char* in : {"Text", "JSON", "auto"}) ASSERT_TRUE(v.Set(in)) << in;
  EXPECT_EQ(v.String(), "auto");
  ASSERT_TRUE(v.Set("Text"));
  EXPECT_EQ(v.String(), "text");
  for (const char* in : {"xml", "yaml", "", "jsonx"}) {
    auto bad = v.Set(in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "must be \"json\" or \"text\"");
  }
  EXPECT_EQ(v.String(), "text");
  EXPECT_EQ(v.Type(), "format");
}

TEST_F(LogConfigTest, FormatChoiceFollowsTerminal) {
  struct Case {
    const char* format;
    bool terminal;
    const char* starts_with;
  };
  const Case cases[] = {
      {"auto", false, "{\"level\":\"info\""}, {"auto", true, "\x1b[36mINFO\x1b[0m["},
      {"json", true, "{\"level\":\"info\""},  {"text", false, "time=\""},
      {"text", true, "\x1b[36mINFO\x1b[0m["},
  };
  for (const Case& c : cases) {
    isTerminal = [&] { return c.terminal; };
    Config config;
    // Flags resets the record to its defaults, so it has to run before format.Set; the other way
    // round the chosen format would fall back to auto.
    auto set = config.Flags();
    ASSERT_TRUE(config.format.Set(c.format));
    std::ostringstream out;
    config.Logger(out).Info("hello");
    // rfind with position 0 can match only at the start: 0 means the prefix is there, npos that it
    // is not.
    EXPECT_EQ(out.str().rfind(c.starts_with, 0), 0u)
        << c.format << " " << c.terminal << ": " << out.str();
    if (!c.terminal) {
      EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
    }
  }
}

TEST_F(LogConfigTest, FlagsBindTheRecordAndEachLoggerTakesItsSnapshot) {
  isTerminal = [] { return false; };
  Config config;
  config.level.code = 0;
  flags::FlagSet set = config.Flags();
  EXPECT_EQ(config.level.code, 4u);  // Flags resets to the defaults
  EXPECT_EQ(set.name(), "log");
  EXPECT_EQ(set.FlagUsages(),
            "      --log-format format   Log format (\"json\", \"text\", or \"auto\"). "
            "(default auto)\n"
            "      --log-level level     Log level (\"debug\", \"info\", \"warn\", or "
            "\"error\"). (default info)\n");
  std::ostringstream before_out, after_out;
  // Built before Parse, so it stays at info although the record then moves to debug.
  const Logger before = config.Logger(before_out);
  ASSERT_TRUE(set.Parse({"--log-level=debug", "--log-format=text"}));
  const Logger after = config.Logger(after_out);
  before.Debug("hidden");
  after.Debug("shown");
  EXPECT_EQ(before_out.str(), "");
  EXPECT_EQ(after_out.str().rfind("time=", 0), 0u);
  EXPECT_EQ(before.level(), Level::kInfo);
  EXPECT_EQ(after.level(), Level::kDebug);
}

}  // namespace
}  // namespace logging
