/*
 * Compares what loggers write with expected text, which works because the fixture fixes both the
 * clock and the time zone and sends every logger's output to one string stream. An entry runs from
 * a Logger, through its level check and added fields, to a JSON or text formatter and on to that
 * stream; LineWriter sits in front and cuts raw writes into entries. Because the stream is shared,
 * the table tests have to empty it before each case.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "testing/scoped_env.h"

namespace logging {
namespace {

// Time stamps are local time; the tests pin the zone so lines are exact.
class LoggerTest : public ::testing::Test {
 protected:
  testing_support::ScopedTimeZone zone_{"UTC0"};

  Logger Make(std::shared_ptr<const Formatter> formatter, Level level = Level::kInfo) {
    // Each call wraps the same out_ in a new Output and passes a pointer to the fixture's clock,
    // so loggers made here must not outlive the fixture.
    return Logger(std::make_shared<Output>(out_), level, std::move(formatter), &clock_);
  }

  std::ostringstream out_;
  // 2023-11-14T22:13:20Z
  base::FakeClock clock_;
};

TEST_F(LoggerTest, JSONLines) {
  struct Case {
    Fields fields;
    std::string message;
    std::string want;
  };
  // Keys are sorted after clashes are renamed, with the fixed ones merged in: b and a give a, b,
  // level, msg, time, while a field called level becomes fields.level and so lands before level.
  // Nested objects are sorted too.
  const Case cases[] = {
      {{}, "hello", R"({"level":"info","msg":"hello","time":"2023-11-14T22:13:20Z"})"},
      {{{"b", 1}, {"a", 2}},
       "m",
       R"({"a":2,"b":1,"level":"info","msg":"m","time":"2023-11-14T22:13:20Z"})"},
      // Fields named like the fixed keys move under "fields.".
      {{{"level", "x"}, {"msg", "y"}, {"time", "z"}, {"zz", true}},
       "m",
       R"({"fields.level":"x","fields.msg":"y","fields.time":"z","level":"info","msg":"m","time":"2023-11-14T22:13:20Z","zz":true})"},
      // Go's HTML-safe escaping and invalid UTF-8 replacement.
      {{{"k", "<a&b>\n\x01"}},
       "bad \xff byte \xe2\x80\xa8",
       R"({"k":"\u003ca\u0026b\u003e\n\u0001","level":"info","msg":"bad \ufffd byte \u2028","time":"2023-11-14T22:13:20Z"})"},
      {{{"f", 1.5}, {"g", 1e21}, {"n", nullptr}, {"o", {{"y", 1}, {"x", "s"}}}},
       "",
       R"({"f":1.5,"g":1e+21,"level":"info","msg":"","n":null,"o":{"x":"s","y":1},"time":"2023-11-14T22:13:20Z"})"},
  };
  for (const Case& c : cases) {
    out_.str("");
    Make(std::make_shared<JSONFormatter>()).WithFields(c.fields).Info(c.message);
    EXPECT_EQ(out_.str(), c.want + "\n");
  }
}

TEST_F(LoggerTest, TextLines) {
  struct Case {
    Fields fields;
    std::string message;
    std::string want;
  };
  // Here time, level and msg come first and the sorted fields follow. Letters, digits and marks
  // such as - . _ / @ ^ + leave a value bare, as does an empty field; a blank, a quote, a colon,
  // angle brackets or a non-ASCII byte put it in quotes.
  const Case cases[] = {
      {{{"b", "1"}, {"a", "2"}},
       "hello world",
       R"(time="2023-11-14T22:13:20Z" level=info msg="hello world" a=2 b=1)"},
      {{{"path", "a-b.c_d/e@f^g+h"}, {"empty", ""}, {"sp", "a b"}, {"q", "x\"y"}},
       "ok",
       R"(time="2023-11-14T22:13:20Z" level=info msg=ok empty= path=a-b.c_d/e@f^g+h q="x\"y" sp="a b")"},
      // No msg pair for an empty message; clash prefix; non-string values.
      {{{"msg", "m"}, {"n", 3}, {"f", 0.5}, {"t", true}, {"z", nullptr}},
       "",
       R"(time="2023-11-14T22:13:20Z" level=info f=0.5 fields.msg=m n=3 t=true z="<nil>")"},
      {{{"u", "caf\xc3\xa9"}},
       "\xff",
       R"(time="2023-11-14T22:13:20Z" level=info msg="\xff" u="café")"},
  };
  for (const Case& c : cases) {
    out_.str("");
    Make(std::make_shared<TextFormatter>(TextFormatter::Options{.full_timestamp = true}))
        .WithFields(c.fields)
        .Info(c.message);
    EXPECT_EQ(out_.str(), c.want + "\n");
  }
}

TEST_F(LoggerTest, TerminalLines) {
  auto logger = Make(std::make_shared<TextFormatter>(
                         TextFormatter::Options{.full_timestamp = true, .colored = true}),
                     Level::kDebug);
  // Added as b then a, printed as a then b. The level is shown as four capitals, so error gives
  // ERRO and debug DEBU.
  logger.WithField("b", "x y").WithField("a", 1).Warn("careful");
  logger.Error("bad");
  logger.Debug("fine");
  // The message padded to 44 characters, then one blank before each field
  // and nothing after the last.
  EXPECT_EQ(out_.str(), "\x1b[33mWARN\x1b[0m[2023-11-14T22:13:20Z] careful" + std::string(37, ' ') +
                            " \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"x y\"\n"
                            "\x1b[31mERRO\x1b[0m[2023-11-14T22:13:20Z] bad" +
                            std::string(41, ' ') +
                            "\n"
                            "\x1b[37mDEBU\x1b[0m[2023-11-14T22:13:20Z] fine" +
                            std::string(40, ' ') + "\n");
}

TEST_F(LoggerTest, LevelFiltering) {
  auto logger = Make(std::make_shared<JSONFormatter>(), Level::kInfo);
  logger.Trace("t");
  logger.Debug("d");
  logger.Debugf("%d", 1);
  EXPECT_EQ(out_.str(), "");
  logger.Info("i");
  logger.Warn("w");
  logger.Errorf("e %s %d", "x", 2);
  EXPECT_NE(out_.str().find(R"("level":"info","msg":"i")"), std::string::npos);
  EXPECT_NE(out_.str().find(R"("level":"warning","msg":"w")"), std::string::npos);
  EXPECT_NE(out_.str().find(R"("level":"error","msg":"e x 2")"), std::string::npos);
}

TEST_F(LoggerTest, WithErrorAndDerivationDoNotLeak) {
  auto base_logger = Make(std::make_shared<JSONFormatter>());
  // WithField and WithError return new loggers, so base_logger must still write its line without
  // component or error.
  auto derived = base_logger.WithField("component", "c")
                     .WithError(base::Wrap(base::Error("boom"), "get thing"));
  derived.Info("x");
  base_logger.Info("y");
  EXPECT_EQ(
      out_.str(),
      R"({"component":"c","error":"get thing: boom","level":"info","msg":"x","time":"2023-11-14T22:13:20Z"})"
      "\n"
      R"({"level":"info","msg":"y","time":"2023-11-14T22:13:20Z"})"
      "\n");
}

TEST_F(LoggerTest, TimeStampsCarryTheLocalOffset) {
  // Asia/Kolkata and America/New_York as POSIX rules.
  zone_.Set("IST-5:30");
  // POSIX zone offsets count westward, so -5:30 lies east of UTC: 22:13:20 plus 5:30 is 03:43:20
  // on the next day.
  const std::string kolkata = FormatTime(clock_.Now());
  // Daylight time ends on the first Sunday of November in this rule, so 14 November has the
  // standard offset: 22:13:20 less five hours.
  zone_.Set("EST5EDT,M3.2.0,M11.1.0");
  const std::string new_york = FormatTime(clock_.Now());
  EXPECT_EQ(kolkata, "2023-11-15T03:43:20+05:30");
  EXPECT_EQ(new_york, "2023-11-14T17:13:20-05:00");
}

TEST_F(LoggerTest, LineWriterTurnsLinesIntoEntries) {
  auto logger = Make(std::make_shared<JSONFormatter>()).WithField("component", "kubeclient");
  {
    // The writes cut lines at odd places: sec waits for ond and becomes second without its
    // carriage return, the bare newline after it gives an entry with an empty message, and the
    // 100000 characters stay one entry. With third, logged on closing, that makes five.
    LineWriter writer(logger);
    writer.Write("first line\nsec");
    writer.Write("ond\r\n\n");
    writer.Write(std::string(100000, 'x') + "\nthird");
    EXPECT_EQ(out_.str().find("third"), std::string::npos);
  }  // closing logs the held partial line
  std::istringstream lines(out_.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(
      got[0],
      R"({"component":"kubeclient","level":"info","msg":"first line","time":"2023-11-14T22:13:20Z"})");
  EXPECT_NE(got[1].find(R"("msg":"second")"), std::string::npos);
  EXPECT_NE(got[2].find(R"("msg":"")"), std::string::npos);
  EXPECT_NE(got[3].find(std::string(100000, 'x')), std::string::npos);
  EXPECT_NE(got[4].find(R"("msg":"third")"), std::string::npos);
}

TEST_F(LoggerTest, ClosedLineWriterDropsWrites) {
  LineWriter writer(Make(std::make_shared<JSONFormatter>()));
  writer.Close();
  writer.Write("late\n");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace logging
