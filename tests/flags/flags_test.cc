/*
 * Defines flags of several kinds on a flag set, parses argument lists with it and compares the
 * bound variables, the leftover arguments, both output streams and the exit code with what is
 * expected. Most tests start from a fresh Fixture, whose constructor redirects the streams and the
 * exit function before it defines the flags, so a parse that would end the program only records
 * its code. Tests of merging, listing and the quiet error mode build their own flag sets instead.
 * The error tests compare whole texts, so a change of wording or column width in the parser shows
 * up here.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/duration.h"

namespace flags {
namespace {

using std::chrono::seconds;

// A custom value, to see Type() in the listing and Set errors reported.
class ColorValue : public Value {
 public:
  // The check comes before the assignment, so a refused text leaves the earlier color in place.
  // The parser puts its own prefix before this message: "green" gives `invalid argument "green"
  // for "--color" flag: must be red or blue`.
  base::Result<void> Set(std::string_view text) override {
    if (text != "red" && text != "blue") return base::Fail("must be red or blue");
    color = std::string(text);
    return base::Ok();
  }
  // Read for the default in the listing, which shows `(default red)` without the quotes that a
  // string flag gets.
  std::string String() const override { return color; }
  std::string Type() const override { return "color"; }
  std::string color = "red";
};

// The flag set keeps the addresses of the members below and the exit function captures `this`, so
// a Fixture must stay where it was built and not be copied or moved.
struct Fixture {
  Fixture() : set("app-flags", ErrorHandling::kExitOnError) {
    set.SetOutput(&err);
    set.SetStdout(&out);
    // With kExitOnError the parser calls this on a failure. As it returns instead of exiting,
    // Parse goes on to return its error, which the tests then read.
    set.SetExitFunc([this](int code) { exit_code = code; });
    set.StringVar(&server, "server", "127.0.0.1:7710", "The endpoint of the service.");
    set.StringVar(&name, "server-name", "", "The expected name.");
    set.BoolVar(&unsafe, "unsafe-log-payloads", false, "Log payloads.");
    set.DurationVar(&poll, "poll-interval", seconds(5), "Poll interval.");
    set.Float64Var(&jitter, "poll-jitter", 1.1, "Jitter.");
    set.Var(&color, "color", "Pick a color.");
    set.StringVar(&old, "cluster-id", "", "Resource-RID of the cluster.");
    EXPECT_TRUE(set.MarkDeprecated("cluster-id", "use uid"));
  }
  base::Result<void> Parse(std::vector<std::string> args) { return set.Parse(args); }

  FlagSet set;
  std::ostringstream err, out;
  // Stays -1 unless the exit function ran.
  int exit_code = -1;
  std::string server, name, old;
  // Starts as the opposite of the flag's default, so a false value after construction proves that
  // BoolVar wrote it.
  bool unsafe = true;
  base::Duration poll{};
  double jitter = 0;
  ColorValue color;
};

// Sorted by name, not by definition. The deprecated cluster-id is left out, a boolean has no type
// word, and empty or false defaults are not shown. Descriptions start three spaces after the
// longest left part, `--poll-interval duration`.
const char kListing[] =
    "Usage of app-flags:\n"
    "      --color color              Pick a color. (default red)\n"
    "      --poll-interval duration   Poll interval. (default 5s)\n"
    "      --poll-jitter float        Jitter. (default 1.1)\n"
    "      --server string            The endpoint of the service. (default \"127.0.0.1:7710\")\n"
    "      --server-name string       The expected name.\n"
    "      --unsafe-log-payloads      Log payloads.\n";

TEST(FlagSetTest, DefaultsAreSetAtDefinition) {
  Fixture f;
  EXPECT_EQ(f.server, "127.0.0.1:7710");
  EXPECT_FALSE(f.unsafe);
  EXPECT_EQ(f.poll, seconds(5));
  EXPECT_DOUBLE_EQ(f.jitter, 1.1);
  EXPECT_EQ(f.set.Lookup("poll-interval")->def_value, "5s");
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);
}

TEST(FlagSetTest, ParsesValuesAndArguments) {
  Fixture f;
  // "-test.v" is dropped without an error and is not kept as an argument. After "--" everything is
  // an argument, so "--server=c" does not set the flag and "-x" is not an unknown shorthand.
  ASSERT_TRUE(f.Parse({"pos1", "--server=a:1", "--server-name", "x", "--unsafe-log-payloads",
                       "--poll-interval", "1m30s", "pos2", "--poll-jitter=2.5", "--color", "blue",
                       "--server", "b:2", "-test.v", "--", "--server=c", "-x"}));
  EXPECT_EQ(f.server, "b:2");  // the last one wins
  EXPECT_EQ(f.name, "x");
  EXPECT_TRUE(f.unsafe);
  EXPECT_EQ(f.poll, seconds(90));
  EXPECT_DOUBLE_EQ(f.jitter, 2.5);
  EXPECT_EQ(f.color.color, "blue");
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"pos1", "pos2", "--server=c", "-x"}));
  // `changed` tells a flag given on the command line from one that merely holds its default.
  EXPECT_TRUE(f.set.Lookup("server")->changed);
  EXPECT_FALSE(f.set.Lookup("cluster-id")->changed);
  EXPECT_EQ(f.exit_code, -1);
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSetTest, BooleanValueIsOptional) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"--unsafe-log-payloads"}, true, {}},
      {{"--unsafe-log-payloads=false"}, false, {}},
      {{"--unsafe-log-payloads=T"}, true, {}},
      {{"--unsafe-log-payloads=0"}, false, {}},
      // A separate word is never taken as the value.
      {{"--unsafe-log-payloads", "false"}, true, {"false"}},
  };
  for (const Case& c : cases) {
    // A new Fixture for each case, since both the flag's value and the argument list would carry
    // over.
    Fixture f;
    ASSERT_TRUE(f.Parse(c.args));
    EXPECT_EQ(f.unsafe, c.want) << c.args[0];
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagSetTest, ErrorsReportUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--server"}, "flag needs an argument: --server"},
      {{"--poll-interval=90"},
       "invalid argument \"90\" for \"--poll-interval\" flag: time: missing unit in "
       "duration \"90\""},
      {{"--poll-interval", "x"},
       "invalid argument \"x\" for \"--poll-interval\" flag: time: invalid duration \"x\""},
      {{"--poll-jitter=abc"},
       "invalid argument \"abc\" for \"--poll-jitter\" flag: strconv.ParseFloat: parsing "
       "\"abc\": invalid syntax"},
      {{"--unsafe-log-payloads=maybe"},
       "invalid argument \"maybe\" for \"--unsafe-log-payloads\" flag: strconv.ParseBool: "
       "parsing \"maybe\": invalid syntax"},
      {{"--color=green"}, "invalid argument \"green\" for \"--color\" flag: must be red or blue"},
      // An empty value after "=" is a value, not a missing one.
      {{"--unsafe-log-payloads="},
       "invalid argument \"\" for \"--unsafe-log-payloads\" flag: strconv.ParseBool: parsing "
       "\"\": invalid syntax"},
      {{"--poll-interval="},
       "invalid argument \"\" for \"--poll-interval\" flag: time: invalid duration \"\""},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vh"}, "unknown shorthand flag: 'v' in -vh"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"--\xff"}, "unknown flag: --\xff"},
      {{"--server=ok", "--bad"}, "unknown flag: --bad"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = f.Parse(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(f.exit_code, 2);
    // The error stream gets the message and then the listing, the standard stream the message
    // alone. The listing shows defaults, not current values: it is the same after "--server=ok".
    EXPECT_EQ(f.err.str(), c.message + "\n" + kListing);
    EXPECT_EQ(f.out.str(), c.message + "\n");
  }
}

TEST(FlagSetTest, HelpWritesUsageAndExitsTwo) {
  for (const char* arg : {"--help", "-h", "-hx"}) {
    Fixture f;
    // Parsing ends at the help flag: "--nope" is not reported, nor is the "x" in "-hx".
    auto r = f.Parse({"--server=x", arg, "--nope"});
    ASSERT_FALSE(r);
    EXPECT_EQ(f.err.str(), kListing);
    EXPECT_EQ(f.out.str(), "pflag: help requested\n");
    EXPECT_EQ(f.exit_code, 2);
  }
}

TEST(FlagSetTest, ContinueOnErrorOnlyReturns) {
  FlagSet set("quiet", ErrorHandling::kContinueOnError);
  std::ostringstream err;
  set.SetOutput(&err);
  // Fails the test if the parser tries to exit in this mode.
  set.SetExitFunc([](int) { ADD_FAILURE() << "exit called"; });
  auto r = set.Parse({"--nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown flag: --nope");
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSetTest, DeprecatedFlagIsHiddenAndAnnounced) {
  Fixture f;
  // The notice is written once for each use, in either form, and the value is still stored.
  ASSERT_TRUE(f.Parse({"--cluster-id=abc", "--cluster-id", "def"}));
  EXPECT_EQ(f.old, "def");
  EXPECT_EQ(f.err.str(),
            "Flag --cluster-id has been deprecated, use uid\n"
            "Flag --cluster-id has been deprecated, use uid\n");
  EXPECT_EQ(f.set.FlagUsages().find("cluster-id"), std::string::npos);
  EXPECT_FALSE(f.set.MarkDeprecated("nope", "x"));
  EXPECT_FALSE(f.set.MarkDeprecated("server", ""));
}

TEST(FlagSetTest, AddFlagSetSharesFlagsAndFirstWins) {
  std::string a_value, b_value;
  FlagSet a("a", ErrorHandling::kContinueOnError);
  a.StringVar(&a_value, "name", "from-a", "first");
  FlagSet b("b", ErrorHandling::kContinueOnError);
  b.StringVar(&b_value, "name", "from-b", "second");
  bool extra = false;
  b.BoolVar(&extra, "extra", false, "extra flag");
  ASSERT_TRUE(b.MarkDeprecated("extra", "gone"));

  FlagSet merged("merged", ErrorHandling::kContinueOnError);
  std::ostringstream err;
  merged.SetOutput(&err);
  // The order decides: "name" from `a` is kept and the one from `b` is skipped, so b_value keeps
  // its default. The flags are shared, so parsing `merged` writes into a_value and `extra`, and
  // the deprecation set on `b` comes along.
  merged.AddFlagSet(a);
  merged.AddFlagSet(b);
  ASSERT_TRUE(merged.Parse({"--name=z", "--extra"}));
  EXPECT_EQ(a_value, "z");
  EXPECT_EQ(b_value, "from-b");
  EXPECT_TRUE(extra);
  EXPECT_EQ(err.str(), "Flag --extra has been deprecated, gone\n");
  EXPECT_EQ(merged.Lookup("name")->usage, "first");
}

TEST(FlagSetTest, NonInterspersedStopsAtFirstArgument) {
  Fixture f;
  // Without this call "cmd" would be set aside and "--server=b" would still be parsed.
  f.set.SetInterspersed(false);
  ASSERT_TRUE(f.Parse({"--server=a", "cmd", "--server=b"}));
  EXPECT_EQ(f.server, "a");
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"cmd", "--server=b"}));
}

TEST(FlagSetTest, ListingEdgeCases) {
  FlagSet set("x", ErrorHandling::kContinueOnError);
  std::string s;
  base::Duration zero{};
  double f = 0;
  bool on = true;
  // The word in back quotes takes the place of the type and loses its quotes in the text. A second
  // line is indented to the description column.
  set.StringVar(&s, "b-name", "", "Use `path` here.\nSecond line.");
  set.DurationVar(&zero, "a-wait", base::Duration(0), "Wait.");
  set.Float64Var(&f, "c", 0, "Zero float.");
  set.BoolVar(&on, "d", true, "On.");
  EXPECT_EQ(set.FlagUsages(),
            "      --a-wait duration   Wait.\n"
            "      --b-name path       Use path here.\n"
            "                          Second line.\n"
            "      --c float           Zero float.\n"
            "      --d                 On. (default true)\n");
  // Unsorted flags come in the order of definition, and b-name was defined first.
  set.SetSortFlags(false);
  EXPECT_EQ(set.Flags().front()->name, "b-name");
}

TEST(FlagSetTest, HugeAndOddArgumentsDoNotCrash) {
  Fixture f;
  const std::string huge(1 << 20, 'a');
  ASSERT_TRUE(f.Parse({"", "-", huge, "--server=" + huge, "--server-name=\xff\xfe"}));
  EXPECT_EQ(f.server, huge);
  EXPECT_EQ(f.name, "\xff\xfe");
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"", "-", huge}));
  Fixture g;
  EXPECT_FALSE(g.Parse({"--poll-interval=\xff" + huge}));
  // The message quotes the value, so the raw byte 0xFF appears as the four characters \xff.
  EXPECT_NE(g.out.str().find("\\xff"), std::string::npos);
  // An empty value after "=" empties the flag.
  ASSERT_TRUE(f.Parse({"--server-name="}));
  EXPECT_EQ(f.name, "");
}

TEST(QuoteRuneTest, GoForms) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
  EXPECT_EQ(QuoteRune(0x7F), "'\\x7f'");
  EXPECT_EQ(QuoteRune(0x85), "'\\u0085'");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
}

}  // namespace
}  // namespace flags
